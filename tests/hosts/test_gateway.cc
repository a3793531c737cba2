// Starts the real gateway for browser tests: on a free loopback port, with a
// data home and project root in a fresh temporary folder, allowing the page
// origin given as the only argument. Prints the port on the first line of
// standard output, then serves until SIGTERM or SIGINT, stops the gateway
// and removes the folder.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "gateway/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <allowed page origin>\n", argv[0]);
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so every thread inherits the mask and
  // only sigwait below sees the signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string pattern =
      (std::filesystem::temp_directory_path() / "quillfen-test-gateway-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path home = pattern;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");

  quillfen::ServerOptions options;
  options.allowed_origins.push_back(argv[1]);
  auto started = quillfen::start_mcp_server(0, home / "project", false, options);
  if (!started.ok()) {
    std::fprintf(stderr, "gateway start failed: %s\n", started.error().c_str());
    std::filesystem::remove_all(home);
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(started.value().port));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  quillfen::stop_mcp_server(std::move(started.value()));
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
