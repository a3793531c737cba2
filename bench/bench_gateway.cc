// Hook calls through the whole gateway: a load client posts Claude Code
// PostToolUse calls for Bash with 2 KiB of output over fresh connections,
// as Claude Code does. Reported: calls per second and p50/p99 latency at 1,
// 8 and 64 concurrent clients, the latency of one call after the server sat
// idle for a second, and, for comparison, the rate of the same inserts made
// directly on SQLite.
//
// Targets: at 8 clients at least 5,000 calls/s with p99 below 15 ms; at one
// client p50 below 0.5 ms.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/agent_log.h"
#include "core/log_db.h"
#include "core/risk_assessment.h"
#include "core/sqlite.h"
#include "gateway/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// One server for the whole run, on a free port, in a temporary home.
struct BenchServer {
  std::filesystem::path home;
  std::optional<quillfen::McpServerHandle> handle;
  std::uint16_t port = 0;
  std::string request;
  std::string unrecorded_request;  // a PreToolUse call: answered 202, stores nothing

  BenchServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-bench-XXXXXX").string();
    home = mkdtemp(pattern.data());
    unsetenv("USERPROFILE");
    setenv("HOME", home.c_str(), 1);
    auto started = quillfen::start_mcp_server(0, home / "project", false);
    if (!started.ok()) {
      fprintf(stderr, "server start failed: %s\n", started.error().c_str());
      std::abort();
    }
    handle = std::move(started.value());
    port = handle->port;

    nlohmann::json payload = {
        {"session_id", "9b1c2d3e-0000-4000-8000-1234567890ab"},
        {"transcript_path", "/home/u/.claude/projects/-home-u-proj/9b1c2d3e.jsonl"},
        {"cwd", "/home/u/proj"},
        {"hook_event_name", "PostToolUse"},
        {"tool_name", "Bash"},
        {"tool_input", {{"command", "cargo test --workspace"}, {"description", "Run tests"}}},
        {"tool_response", {{"stdout", output()}, {"stderr", ""}, {"interrupted", false}}},
    };
    request = hook_request(payload.dump());
    payload["hook_event_name"] = "PreToolUse";
    unrecorded_request = hook_request(payload.dump());
  }

  static std::string hook_request(const std::string& body) {
    return "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ~BenchServer() {
    if (handle) quillfen::stop_mcp_server(std::move(*handle));
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  // 2 KiB of test-runner output.
  static std::string output() {
    std::string text;
    for (int i = 0; text.size() < 2048; ++i) {
      text += "test module_" + std::to_string(i) + "::case_passes ... ok\n";
    }
    text.resize(2048);
    return text;
  }

  // One hook call on a fresh connection; false when it did not answer as
  // expected (201, or 202 for the unrecorded call).
  bool call(bool recorded = true) const {
    const std::string& request = recorded ? this->request : unrecorded_request;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return false;
    }
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[1024];
    std::string answer;
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer.rfind(recorded ? "HTTP/1.1 201" : "HTTP/1.1 202", 0) == 0;
  }
};

BenchServer& server() {
  static BenchServer instance;
  return instance;
}

double percentile_ms(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
  return samples[k];
}

// Each iteration: `clients` threads post 4000 calls between them.
void run_hook_calls(benchmark::State& state, bool recorded) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kCallsPerIteration = 4000;
  BenchServer& s = server();
  std::vector<double> latencies;
  std::atomic<int> failed{0};
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::mutex merge;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        std::vector<double> mine;
        while (next.fetch_add(1) < kCallsPerIteration) {
          auto start = Clock::now();
          if (!s.call(recorded)) ++failed;
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        std::lock_guard lock(merge);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
    calls += kCallsPerIteration;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
  state.counters["p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["p99_ms"] = percentile_ms(latencies, 0.99);
  state.counters["failed"] = failed.load();
}
void BM_HookCalls(benchmark::State& state) { run_hook_calls(state, true); }
BENCHMARK(BM_HookCalls)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The same traffic as PreToolUse calls, which are answered without touching
// the database: what the HTTP layer and its threads cost on their own.
void BM_UnrecordedHookCalls(benchmark::State& state) { run_hook_calls(state, false); }
BENCHMARK(BM_UnrecordedHookCalls)->Arg(1)->Arg(8)->Arg(64)->UseRealTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One call after a second without traffic.
void BM_HookCallAfterIdle(benchmark::State& state) {
  BenchServer& s = server();
  std::vector<double> latencies;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.ResumeTiming();
    auto start = Clock::now();
    benchmark::DoNotOptimize(s.call());
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile_ms(latencies, 0.50);
  state.counters["max_ms"] = *std::max_element(latencies.begin(), latencies.end());
}
BENCHMARK(BM_HookCallAfterIdle)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same row through the core alone: assessment plus insert_agent_log,
// which opens its own connection per row as the server's handlers do.
void BM_DirectInsert(benchmark::State& state) {
  BenchServer& s = server();  // its keeper connection stays open
  std::filesystem::path db = s.home / ".quillfen" / "logs.db";
  std::string output = BenchServer::output();
  for (auto _ : state) {
    auto risk = quillfen::assess_shell_execution_risk("cargo test --workspace", output,
                                                      std::string_view("/home/u/proj"));
    auto row = quillfen::insert_agent_log(db, "Claude", std::filesystem::path("/home/u/proj"),
                                          std::nullopt, std::string("cargo test --workspace"),
                                          output, risk.risk_level, "shell_execute",
                                          risk.matched_pattern);
    benchmark::DoNotOptimize(row.ok());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectInsert)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The bare SQL insert on one open connection: the floor under everything.
void BM_RawSqliteInsert(benchmark::State& state) {
  BenchServer& s = server();
  auto connection = quillfen::sqlite::Connection::open(s.home / ".quillfen" / "logs.db");
  auto statement = connection.value().prepare(
      "INSERT INTO agent_logs (agent_name, project_root, command, output, risk_level, action_type)"
      " VALUES ('Claude', '/home/u/proj', 'cargo test --workspace', ?1, 'safe', 'shell_execute')");
  std::string output = BenchServer::output();
  (void)statement.value().bind(1, output);
  for (auto _ : state) {
    (void)statement.value().run();
    statement.value().reset();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSqliteInsert)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
