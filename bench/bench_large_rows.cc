// Large rows through the real gateway, one client: POST /log with a command
// of 1 MiB and of 32 MiB (assessed, masked, stored, streamed to one open
// /events client and answered whole), timed from the connect to the last
// byte of the answer. Printed as MB/s of the text beside its target:
// 150 MB/s for 1 MiB, 100 MB/s for 32 MiB.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/server.h"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

int connect_port(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The server with its data home in a temporary folder, and one /events
// client that reads everything, as the web UI would.
class Gateway {
 public:
  Gateway() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    setenv("HOME", home_.c_str(), 1);
    unsetenv("USERPROFILE");
    auto started = start_mcp_server(0, home_ / "project", false);
    if (!started.ok()) {
      std::fprintf(stderr, "start: %s\n", started.error().c_str());
      std::abort();
    }
    handle_ = std::move(started.value());
    events_ = connect_port(handle_.port);
    send_all(events_, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    reader_ = std::thread([this] {
      char buffer[1 << 16];
      while (recv(events_, buffer, sizeof buffer, 0) > 0) {
      }
    });
  }
  ~Gateway() {
    shutdown(events_, SHUT_RDWR);
    reader_.join();
    close(events_);
    stop_mcp_server(std::move(handle_));
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  std::uint16_t port() const { return handle_.port; }

 private:
  std::filesystem::path home_;
  McpServerHandle handle_;
  int events_ = -1;
  std::thread reader_;
};

// A shell-like text: lines of commands, paths and output.
std::string command_text(std::size_t size) {
  std::string text;
  text.reserve(size + 128);
  for (int i = 0; text.size() < size; ++i) {
    text += "cd /work/app/src/module" + std::to_string(i % 97) + " && make -j8 target_" +
            std::to_string(i) + " 2>&1 | tee build.log\n";
  }
  text.resize(size);
  return text;
}

constexpr std::size_t kMaxBody = 32u << 20;

// The request, and the size of the text it carries: cut, when asked for
// more, to what fits in the largest body the server takes.
std::string log_request(std::size_t size, bool as_command, std::size_t& text_size) {
  nlohmann::json row = {
      {"agent_name", "Codex"}, {"action_type", "shell_execute"}, {"cwd", "/work/app"}};
  std::string text = command_text(size);
  std::string body;
  for (;;) {
    if (as_command) {
      row["command"] = text;
    } else {
      row["command"] = "make -j8 all";
      row["output"] = text;
    }
    body = row.dump();
    if (body.size() <= kMaxBody) break;
    text.resize(text.size() - (body.size() - kMaxBody) - 64);
  }
  text_size = text.size();
  return "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the request, reads the answer to its end; the status code.
int exchange(std::uint16_t port, const std::string& request) {
  int fd = connect_port(port);
  if (fd < 0) return 0;
  send_all(fd, request);
  std::string head;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(n, 16)));
  }
  close(fd);
  return head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
}

void BM_LogText(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const double target = state.range(1);
  static Gateway* gateway = new Gateway;  // one server for the whole run
  std::size_t text_size = 0;
  const std::string request = log_request(size, state.range(2) != 0, text_size);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int status = exchange(gateway->port(), request);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (status != 201) {
      state.SkipWithError("the row was not stored");
      return;
    }
    seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double mb_per_s = static_cast<double>(text_size) * state.iterations() / seconds / 1e6;
  state.counters["text_MiB"] = static_cast<double>(text_size) / (1 << 20);
  state.counters["MB_per_s"] = mb_per_s;
  state.counters["target_MB_per_s"] = target;
  state.counters["met"] = mb_per_s >= target ? 1 : 0;
}

BENCHMARK(BM_LogText)
    ->ArgNames({"bytes", "target", "field"})
    ->Args({1 << 20, 150, 0})
    ->Args({32 << 20, 100, 0})  // cut to what a 32 MiB body holds
    ->Args({1 << 20, 150, 1})
    ->Args({32 << 20, 100, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
