// Small client-side helpers shared by the benchmark's load tools: a
// connection to a port on 127.0.0.1, one HTTP exchange on it, and the
// percentiles of a set of latencies.
#ifndef QUILLFEN_BENCH_TOOLS_LOOPBACK_H
#define QUILLFEN_BENCH_TOOLS_LOOPBACK_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::bench {

// A connected socket to 127.0.0.1:port, or -1. With `nonblocking` the
// connect may still be in progress when this returns.
int connect_loopback(std::uint16_t port, bool nonblocking = false);

// Parses a port argument; 0 when it is not a number from 1 to 65535.
std::uint16_t parse_port(std::string_view text);

struct Exchange {
  int status = 0;         // status code of the answer, 0 when none came
  std::size_t bytes = 0;  // bytes of the answer, head included
  double elapsed_ms = 0;  // from before connect until the server closed
};

// Connects, sends `request` whole and reads the answer until the server
// closes the connection (every request here says "Connection: close").
// A server that stays silent for `patience_seconds` gets no more time:
// status 0.
Exchange exchange(std::uint16_t port, std::string_view request, int patience_seconds = 10);

// The p-th quantile (0..1) of `samples`, nearest rank; 0 when empty.
double quantile(std::vector<double> samples, double p);

// The hook call that the load script posts: a Claude Code PostToolUse call
// for Bash with 2 KiB of output, as a whole request with "Connection: close".
std::string bash_hook_request();

}  // namespace quillfen::bench

#endif  // QUILLFEN_BENCH_TOOLS_LOOPBACK_H
