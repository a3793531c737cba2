// A year of agent activity: how the program does with a large logs.db.
//
// Builds (once; it is kept in scale-cache/ beside the benchmark binaries)
// a database of realistic rows (QUILLFEN_BENCH_SCALE_ROWS, default
// 1,000,000; several agents and projects, commands of 50 to 300 bytes,
// outputs up to 4,000 characters, a tenth archived), then prints, each
// beside its target:
//   - the gateway's start on that file until GET /health answers;
//   - the header counts, agent and project lists and storage figures;
//   - a search that matches nothing, the last page, a rare agent's page;
//   - a clean-up of every row (on a copy): the write-ahead log's peak and
//     the p99 of hook calls from 8 clients meanwhile;
//   - what the search index costs: its share of the file, and the time of
//     storing one row with and without it.
// Not a Google Benchmark; arguments other than --scale_rows=N are ignored.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway/server.h"
#include "internal/log_search.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"
#include "store/log_queries.h"
#include "store/log_store.h"
#include "tools/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace quillfen;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double quantile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(rank, v.size() - 1)];
}

void row(const char* what, double value, const char* unit, const char* target) {
  std::printf("  %-46s %10.1f %-4s (target %s)\n", what, value, unit, target);
  std::fflush(stdout);
}

bool must(const Status& s, const char* what) {
  if (!s.ok()) std::fprintf(stderr, "%s: %s\n", what, s.error().c_str());
  return s.ok();
}

// ---- the database ----

std::string text_of(std::mt19937_64& rng, std::size_t length) {
  static const char kWords[][10] = {"build", "src/", "main.cc", "ok ", "test ", "error: ",
                                    "--release", "git ", "npm ", "cargo ", "lib", "\n"};
  std::string out;
  while (out.size() < length) out += kWords[rng() % 12];
  out.resize(length);
  return out;
}

bool build_database(const fs::path& path, std::int64_t rows) {
  if (!must(ensure_log_schema(path), "schema")) return false;
  auto connection = sqlite::Connection::open(path);
  if (!connection.ok()) return false;
  sqlite::Connection& db = connection.value();
  if (!must(db.exec("BEGIN"), "begin")) return false;
  auto insert = db.prepare(
      "INSERT INTO agent_logs (timestamp, agent_name, project_root, note, command, output, "
      "risk_level, action_type, matched_pattern, archived_at) VALUES "
      "(strftime('%Y-%m-%dT%H:%M:%fZ', '2025-01-01', '+' || (?1 * 31536.0 / ?2) || ' seconds'), "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!insert.ok()) return false;
  std::mt19937_64 rng(42);
  const char* agents[] = {"Claude Code", "Codex CLI", "Claude Code", "Claude Code", "Gemini"};
  for (std::int64_t i = 0; i < rows; ++i) {
    auto& st = insert.value();
    st.reset();
    const int kind = static_cast<int>(rng() % 100);
    const std::string level = kind < 2 ? "critical" : kind < 10 ? "warning" : kind < 40 ? "info" : "safe";
    // Outputs: a third empty, the rest mostly short, some up to 4,000.
    std::optional<std::string> output;
    if (rng() % 3 != 0) {
      double u = static_cast<double>(rng() % 10000) / 10000.0;
      output = text_of(rng, 20 + static_cast<std::size_t>(u * u * u * 3980));
    }
    (void)st.bind(1, i * 1000);
    (void)st.bind(2, rows);
    // One agent in 10,000 rows is rare.
    (void)st.bind(3, i % 10000 == 7 ? std::string("Rare Agent") : std::string(agents[rng() % 5]));
    (void)st.bind(4, "/home/dev/work/project-" + std::to_string(rng() % 40));
    (void)st.bind(5, rng() % 20 == 0 ? std::optional<std::string>("note " + text_of(rng, 60))
                                     : std::nullopt);
    (void)st.bind(6, text_of(rng, 50 + rng() % 250));
    (void)st.bind(7, output);
    (void)st.bind(8, level);
    (void)st.bind(9, rng() % 4 == 0 ? "read_file" : "shell_execute");
    (void)st.bind(10, kind < 10 ? std::optional<std::string>("manual risk override") : std::nullopt);
    (void)st.bind(11, rng() % 10 == 0 ? std::optional<std::string>("2025-06-01T00:00:00.000Z")
                                      : std::nullopt);
    if (!must(st.run(), "insert")) return false;
  }
  if (!must(db.exec("COMMIT"), "commit")) return false;
  // What the writer does while idle, all at once: the cached file starts
  // with every row in the search index.
  const auto start = Clock::now();
  for (;;) {
    Result<bool> done = keep_search_index(db, 4u << 20);
    if (!done.ok()) return must(fail(done.error()), "search index");
    if (done.value()) break;
  }
  std::printf("search index built in %.0f s\n", ms_since(start) / 1000);
  return true;
}

// ---- HTTP ----

// The shared client, with more patience than its default: at a million rows
// some answers are slow, and a clean-up of them all slower still.
bench::Exchange http(std::uint16_t port, const std::string& request, int patience_seconds = 30) {
  return bench::exchange(port, request, patience_seconds);
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// ---- the measurements ----

template <class F>
double median_ms(int rounds, F f) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    f();
    samples.push_back(ms_since(start));
  }
  return median(samples);
}

void handler_figures(const fs::path& db, std::int64_t rows) {
  std::printf("answers (median of 5, in the handler):\n");
  row("GET /logs/metrics", median_ms(5, [&] { handle_log_metrics(db, {}); }), "ms", "< 20 ms");
  row("GET /logs/metrics?include_archived=1",
      median_ms(5, [&] { handle_log_metrics(db, {{"include_archived", "1"}}); }), "ms", "< 20 ms");
  row("GET /logs/agents", median_ms(5, [&] { handle_list_agents(db); }), "ms", "< 20 ms");
  row("GET /logs/projects", median_ms(5, [&] { handle_list_projects(db); }), "ms", "< 20 ms");
  row("GET /logs/storage-stats", median_ms(5, [&] { handle_storage_stats(db); }), "ms", "< 20 ms");
  row("search with no match", median_ms(5, [&] {
        handle_list_logs(db, {{"search", "zqxj no such text"}, {"include_archived", "1"}});
      }), "ms", "< 100 ms");
  row("search, 2 letters, no match (old path)", median_ms(3, [&] {
        handle_list_logs(db, {{"search", "Qz"}});
      }), "ms", "-");
  row("search, common term, first page", median_ms(5, [&] {
        handle_list_logs(db, {{"search", "cargo"}});
      }), "ms", "-");
  const std::string last = std::to_string(rows - 200);
  row("last page (all rows, offset n-200)", median_ms(5, [&] {
        handle_list_logs(db, {{"include_archived", "1"}, {"offset", last}});
      }), "ms", "< 50 ms");
  row("last page (active, offset 0.85n)", median_ms(5, [&] {
        handle_list_logs(db, {{"offset", std::to_string(rows * 85 / 100)}});
      }), "ms", "< 50 ms");
  row("critical+warning, deep page (offset 0.08n)", median_ms(5, [&] {
        handle_list_logs(db, {{"risk_level", "critical,warning"}, {"offset", std::to_string(rows / 13)}});
      }), "ms", "< 50 ms");
  row("rare agent, first page", median_ms(5, [&] {
        handle_list_logs(db, {{"agent_name", "rare agent"}});
      }), "ms", "-");
  row("first page (default filter)", median_ms(5, [&] {
        handle_list_logs(db, {{"risk_level", "critical,warning"}});
      }), "ms", "-");
}

// Starts the gateway with HOME at `home` and waits for /health.
std::optional<McpServerHandle> start_and_health(const fs::path& home, double& ms) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  const auto start = Clock::now();
  auto started = start_mcp_server(0, home / "project", false);
  if (!started.ok()) {
    std::fprintf(stderr, "gateway start failed: %s\n", started.error().c_str());
    return std::nullopt;
  }
  bench::Exchange health = http(started.value().port, get("/health"));
  ms = ms_since(start);
  if (health.status != 200) std::fprintf(stderr, "/health answered %d\n", health.status);
  return std::move(started.value());
}

// Hook calls from 8 clients, each every 20 ms, while `work` runs; their
// latencies and how many were not answered 2xx.
template <class Work>
std::vector<double> hooks_during(std::uint16_t port, int& failed_count, Work work) {
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(8);
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  const std::string hook = bench::bash_hook_request();
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      while (!done) {
        bench::Exchange a = http(port, hook);
        if (a.status / 100 != 2) ++failed;
        latencies[c].push_back(a.elapsed_ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  work();
  done = true;
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  failed_count = failed;
  return all;
}

// 16 page loads at once, each the five requests the log page sends.
void page_load_figures(std::uint16_t port) {
  int failed = 0;
  double alone_p99 = 0;
  {
    std::vector<double> alone =
        hooks_during(port, failed, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); });
    alone_p99 = quantile(alone, 0.99);
  }
  std::vector<double> loads;
  std::mutex loads_mutex;
  std::vector<double> during = hooks_during(port, failed, [&] {
    std::vector<std::thread> pages;
    for (int p = 0; p < 16; ++p) {
      pages.emplace_back([&] {
        const auto start = Clock::now();
        for (const char* target :
             {"/logs/metrics", "/logs/agents", "/logs/projects",
              "/logs?risk_level=critical,warning&limit=200", "/logs/storage-stats"}) {
          http(port, get(target));
        }
        std::lock_guard<std::mutex> lock(loads_mutex);
        loads.push_back(ms_since(start));
      });
    }
    for (auto& t : pages) t.join();
  });
  std::printf("16 page loads at once (metrics, agents, projects, first page, storage):\n");
  row("page load, slowest", quantile(loads, 1.0), "ms", "-");
  row("hook calls meanwhile, p99 (8 clients)", quantile(during, 0.99), "ms", "< 50 ms");
  row("hook calls alone, p99 (8 clients)", alone_p99, "ms", "-");
  std::printf("  hook calls meanwhile: %zu, not 2xx: %d\n", during.size(), failed);
}

// The one-time work of a file written before the summaries and the folded
// and unlabelled-row indexes: done by the first start, before it listens.
void first_open_figures(const fs::path& db) {
  const fs::path copy = db.parent_path().parent_path().parent_path() / "first-open.db";
  fs::remove(copy);
  fs::copy_file(db, copy);
  {
    auto connection = sqlite::Connection::open(copy);
    (void)connection.value().exec(
        "DROP TRIGGER agent_logs_summary_insert; DROP TRIGGER agent_logs_summary_delete;"
        "DROP TRIGGER agent_logs_summary_update; DROP TABLE agent_logs_counts;"
        "DROP TABLE agent_logs_agents; DROP TABLE agent_logs_projects;"
        "DROP INDEX idx_agent_folded; DROP INDEX idx_unlabelled_risk");
  }
  const auto start = Clock::now();
  Status ensured = ensure_log_schema(copy);
  std::printf("first open of a file without the summaries (once per file):\n");
  row("ensure_log_schema", ms_since(start) / 1000, "s", ensured.ok() ? "-" : "FAILED");
  fs::remove(copy);
  fs::remove(copy.string() + "-wal");
  fs::remove(copy.string() + "-shm");
}

void cleanup_figures(const fs::path& cached_home) {
  const fs::path home = cached_home.parent_path() / "cleanup-home";
  fs::remove_all(home);
  fs::create_directories(home / ".quillfen");
  fs::copy_file(cached_home / ".quillfen" / "logs.db", home / ".quillfen" / "logs.db");
  double start_ms = 0;
  auto server = start_and_health(home, start_ms);
  if (!server) return;
  const std::uint16_t port = server->port;
  const fs::path wal = home / ".quillfen" / "logs.db-wal";

  std::atomic<bool> watching{true};
  std::atomic<std::uintmax_t> wal_peak{0};
  std::thread watcher([&] {
    while (watching) {
      std::error_code e;
      std::uintmax_t size = fs::file_size(wal, e);
      if (!e && size > wal_peak) wal_peak = size;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int failed = 0;
  bench::Exchange cleanup;
  std::vector<double> all = hooks_during(port, failed, [&] {
    cleanup = http(port, "DELETE /logs/cleanup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nConnection: close\r\n"
                         "Content-Length: 2\r\n\r\n{}", 3600);
  });
  watching = false;
  watcher.join();
  std::printf("clean-up of every row (on a copy, DELETE /logs/cleanup {}), status %d:\n",
              cleanup.status);
  row("clean-up time", cleanup.elapsed_ms / 1000, "s", "-");
  row("write-ahead log peak", static_cast<double>(wal_peak) / (1 << 20), "MiB", "< 64 MiB");
  row("hook calls meanwhile, p99 (8 clients)", quantile(all, 0.99), "ms", "< 50 ms");
  row("hook calls meanwhile, p50", quantile(all, 0.5), "ms", "-");
  std::printf("  hook calls meanwhile: %zu, not 2xx: %d\n", all.size(), failed);
  stop_mcp_server(std::move(*server));
  fs::remove_all(home);
}

// The process's resident memory: the gateway and the handlers run in it.
double resident_mib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib / 1024;
}

void index_cost(const fs::path& db) {
  auto connection = sqlite::Connection::open(db);
  if (!connection.ok()) return;
  auto sizes = connection.value().prepare(
      "SELECT CAST(SUM(pgsize) AS TEXT) AS total, "
      "CAST(SUM(CASE WHEN name LIKE 'agent_logs_search%' THEN pgsize ELSE 0 END) AS TEXT) AS fts "
      "FROM dbstat");
  if (sizes.ok() && sizes.value().step_row().ok()) {
    double total = std::stod(sizes.value().column_text("total").value());
    double fts = std::stod(sizes.value().column_text("fts").value());
    std::printf("search index: %.0f MiB of a %.0f MiB file (%.0f%%)\n", fts / (1 << 20),
                total / (1 << 20), 100 * fts / total);
  }
}

// One row per transaction into a fresh file, with and without the search
// index (whose only work on an insert is to list a large row), and what
// adding the rows to the index costs the writer later, while it is idle.
void insert_cost(const fs::path& dir) {
  for (bool with_index : {true, false}) {
    const fs::path path = dir / (with_index ? "insert-with.db" : "insert-without.db");
    fs::remove(path);
    if (!ensure_log_schema(path).ok()) return;
    auto connection = sqlite::Connection::open(path);
    if (!with_index) {
      (void)connection.value().exec(
          "DROP TRIGGER agent_logs_search_insert; DROP TRIGGER agent_logs_search_delete;"
          "DROP TRIGGER agent_logs_search_update; DROP TABLE agent_logs_search;"
          "DROP TABLE agent_logs_search_large; DROP TABLE agent_logs_search_marks");
    }
    auto insert = connection.value().prepare(
        "INSERT INTO agent_logs (agent_name, project_root, command, output, risk_level, "
        "action_type) VALUES ('Claude Code', '/home/dev/p', ?1, ?2, 'safe', 'shell_execute')");
    std::mt19937_64 rng(7);
    const int n = 4000;
    std::vector<std::string> commands, outputs;
    for (int i = 0; i < n; ++i) {
      commands.push_back(text_of(rng, 150));
      outputs.push_back(text_of(rng, 2048));
    }
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto& st = insert.value();
      st.reset();
      (void)st.bind(1, commands[i]);
      (void)st.bind(2, outputs[i]);
      (void)st.run();
    }
    const double us = ms_since(start) * 1000 / n;
    std::printf("  store of one 2 KiB row %-16s %8.1f us\n",
                with_index ? "with the index:" : "without it:", us);
    if (with_index) {
      start = Clock::now();
      int steps = 0;
      for (;;) {
        Result<bool> done = keep_search_index(connection.value(), 32u << 10);
        if (!done.ok() || done.value()) break;
        ++steps;
      }
      std::printf("  adding it to the index later:  %8.1f us (steps of 32 KiB: %.2f ms each)\n",
                  ms_since(start) * 1000 / n, ms_since(start) / std::max(steps, 1));
    }
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t rows = 1000000;
  if (const char* env = std::getenv("QUILLFEN_BENCH_SCALE_ROWS")) rows = std::atoll(env);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--scale_rows=", 0) == 0) rows = std::atoll(arg.c_str() + 13);
  }
  const fs::path cache =
      fs::absolute(fs::path(argv[0])).parent_path().parent_path() / "scale-cache";
  const fs::path home = cache / std::to_string(rows);
  const fs::path db = home / ".quillfen" / "logs.db";
  std::printf("%lld rows, cached in %s\n", static_cast<long long>(rows), home.c_str());
  if (!fs::exists(home / "complete")) {
    fs::remove_all(home);
    fs::create_directories(home / ".quillfen");
    const auto start = Clock::now();
    if (!build_database(db, rows)) return 1;
    std::printf("built in %.0f s (%.0f rows/s, search index included)\n",
                ms_since(start) / 1000, static_cast<double>(rows) * 1000 / ms_since(start));
    std::FILE* mark = std::fopen((home / "complete").c_str(), "w");
    if (mark) std::fclose(mark);
  }

  if (std::getenv("QUILLFEN_BENCH_SCALE_CLEANUP_ONLY")) {
    cleanup_figures(home);
    return 0;
  }
  double start_ms = 0;
  auto server = start_and_health(home, start_ms);
  if (!server) return 1;
  std::printf("start:\n");
  row("start to GET /health answered", start_ms, "ms", "< 1000 ms (at 5M)");
  // Over HTTP once, as the page asks.
  std::printf("answers over HTTP (one each):\n");
  for (const char* target : {"/logs/metrics", "/logs/agents", "/logs/projects",
                             "/logs?search=zqxj%20no%20such%20text"}) {
    bench::Exchange a = http(server->port, get(target));
    std::printf("  %-46s %10.1f ms  (status %d)\n", target, a.elapsed_ms, a.status);
  }
  page_load_figures(server->port);
  row("resident memory after the page loads", resident_mib(), "MiB", "< 400 MiB");
  stop_mcp_server(std::move(*server));

  handler_figures(db, rows);
  row("resident memory after the queries", resident_mib(), "MiB", "< 400 MiB");
  first_open_figures(db);
  index_cost(db);
  insert_cost(cache);
  cleanup_figures(home);
  return 0;
}
