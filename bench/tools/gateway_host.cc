// The real gateway as a process of its own, for the side-by-side and attack
// benchmarks: started exactly as the program starts it (production
// options, loopback only, or every address with --lan as LAN access has
// it), with the home folder given on the command line, so that logs.db and
// its write-ahead log land where the benchmark can weigh and count them.
//
// Usage: quillfen_bench_gateway HOME [PORT] [--lan]
// Prints the bound port on the first line of standard output once the
// server accepts connections, then serves until SIGTERM or SIGINT and stops
// the gateway. HOME is left in place: the caller owns it.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "gateway/server.h"

int main(int argc, char** argv) {
  bool lan = argc > 2 && std::string_view(argv[argc - 1]) == "--lan";
  if (lan) --argc;
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s HOME [PORT] [--lan]\n", argv[0]);
    return 2;
  }
  unsigned long port = 0;
  if (argc == 3) {
    char* end = nullptr;
    port = std::strtoul(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || port > 65535) {
      std::fprintf(stderr, "bad port: %s\n", argv[2]);
      return 2;
    }
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::error_code made;
  const std::filesystem::path home = std::filesystem::absolute(argv[1]);
  std::filesystem::create_directories(home, made);
  if (made) {
    std::fprintf(stderr, "cannot create %s: %s\n", home.c_str(), made.message().c_str());
    return 1;
  }
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");

  auto started =
      quillfen::start_mcp_server(static_cast<std::uint16_t>(port), home / "project", lan);
  if (!started.ok()) {
    std::fprintf(stderr, "gateway start failed: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(started.value().port));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  quillfen::stop_mcp_server(std::move(started.value()));
  return 0;
}
