// Timed single HTTP calls for the side-by-side benchmark, where a load
// generator's averages would hide what one call costs.
//
//   quillfen_bench_probe free-port
//       prints a port on 127.0.0.1 that was free a moment ago
//   quillfen_bench_probe wait PORT SECONDS
//       returns 0 once PORT accepts a connection, 1 after SECONDS
//   quillfen_bench_probe idle-hook PORT COUNT IDLE_MS
//       COUNT times: sleeps IDLE_MS, then posts one Bash hook call
//   quillfen_bench_probe get PORT TARGET COUNT MAX_SECONDS
//       GET TARGET up to COUNT times, stopping early after MAX_SECONDS
//   quillfen_bench_probe hooks PORT SECONDS
//       posts Bash hook calls one after the other for SECONDS
//
// The measuring commands print one line of key=value pairs: n (calls
// answered 2xx), failed (calls answered otherwise, or not at all within
// 10 s), p50_ms, p99_ms and max_ms of the answered calls, and bytes (of the
// last answer). A call is timed from before connect until the server has
// closed the connection. Failed calls are left out of the latencies: a
// quick refusal must not pass for a quick call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using namespace quillfen::bench;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr,
               "usage: quillfen_bench_probe free-port\n"
               "       quillfen_bench_probe wait PORT SECONDS\n"
               "       quillfen_bench_probe idle-hook PORT COUNT IDLE_MS\n"
               "       quillfen_bench_probe get PORT TARGET COUNT MAX_SECONDS\n"
               "       quillfen_bench_probe hooks PORT SECONDS\n");
  return 2;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("free-port");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  ::close(fd);
  return 0;
}

int wait_for(std::uint16_t port, double seconds) {
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 1;
}

// The calls of one measurement: latencies of the answered ones, the count
// of the others.
struct Calls {
  std::vector<double> latencies;
  long failed = 0;
  std::size_t bytes = 0;

  void add(const Exchange& answer) {
    bytes = answer.bytes;
    if (answer.status >= 200 && answer.status <= 299) {
      latencies.push_back(answer.elapsed_ms);
    } else {
      ++failed;
    }
  }
};

void report(const std::vector<double>& latencies, long failed, std::size_t bytes) {
  double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
  std::printf("n=%zu failed=%ld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f bytes=%zu\n", latencies.size(),
              failed, quantile(latencies, 0.50), quantile(latencies, 0.99), max, bytes);
}

int idle_hook(std::uint16_t port, long count, long idle_ms) {
  const std::string request = bash_hook_request();
  Calls calls;
  for (long i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    calls.add(exchange(port, request));
  }
  report(calls.latencies, calls.failed, calls.bytes);
  return 0;
}

int hooks(std::uint16_t port, double seconds) {
  const std::string request = bash_hook_request();
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  Calls calls;
  while (Clock::now() < until) calls.add(exchange(port, request));
  report(calls.latencies, calls.failed, calls.bytes);
  return 0;
}

int get(std::uint16_t port, std::string_view target, long count, double max_seconds) {
  const std::string request =
      "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto until = Clock::now() + std::chrono::duration<double>(max_seconds);
  Calls calls;
  for (long i = 0; i < count && (i == 0 || Clock::now() < until); ++i) {
    calls.add(exchange(port, request));
  }
  report(calls.latencies, calls.failed, calls.bytes);
  return 0;
}

long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*text == '\0' || *end != '\0' || value < 0) ? -1 : value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "free-port" && argc == 2) return free_port();
  if (argc < 3) return usage();
  const std::uint16_t port = parse_port(argv[2]);
  if (port == 0) return usage();
  if (command == "wait" && argc == 4) return wait_for(port, std::atof(argv[3]));
  if (command == "idle-hook" && argc == 5) {
    long count = number(argv[3]), idle_ms = number(argv[4]);
    if (count < 1 || idle_ms < 0) return usage();
    return idle_hook(port, count, idle_ms);
  }
  if (command == "hooks" && argc == 4) return hooks(port, std::atof(argv[3]));
  if (command == "get" && argc == 6) {
    long count = number(argv[4]);
    if (count < 1) return usage();
    return get(port, argv[3], count, std::atof(argv[5]));
  }
  return usage();
}
