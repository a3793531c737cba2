// The gateway as the attack benchmark's LAN shapes need it: started as the
// program starts it with LAN access on (listening on every address), with
// the home folder given on the command line.
//
// Usage: quillfen_bench_lan_host HOME
// Prints the bound port on the first line of standard output once the
// server accepts connections, then serves until SIGTERM or SIGINT and stops
// the gateway.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "gateway/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s HOME\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::filesystem::path home = std::filesystem::absolute(argv[1]);
  std::error_code made;
  std::filesystem::create_directories(home, made);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  auto started = quillfen::start_mcp_server(0, home / "project", /*lan_access=*/true);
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
