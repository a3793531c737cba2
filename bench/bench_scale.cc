// A year of agent activity: how the program does with a large logs.db.
//
// Builds (once; it is kept in QUILLFEN_BENCH_SCALE_CACHE, else in
// scale-cache/ beside the benchmark binaries) a database of realistic rows:
// QUILLFEN_BENCH_SCALE_ROWS or --scale_rows=N, else 5,000,000 where the disk has room for it and
// 2,000,000 where it has not (said so when it happens). Several agents and projects, commands of 50
// to 300 bytes naming test modules, outputs up to 4,000 characters, one row in 10,000 with 1 MiB of
// output, a tenth archived, timestamps a year apart in id order as the program stores them. Then
// prints, each beside its target:
//   - start until GET /health answers, on the file and on a copy written
//     without the summaries and indexes (as an earlier version has it),
//     with the file's pages dropped from the system's cache first; on the
//     copy, how long each step of the store's upkeep then takes, what hook
//     calls meanwhile see, and a stop while it makes an index
//     (QUILLFEN_BENCH_SCALE_START_ONLY runs only these);
//   - searches: no match, a rare term whose three-letter pieces are common,
//     two letters, no match while the index is filled after such a start
//     and after a 10 s burst of hook calls (with the rows left unindexed);
//     how soon a search stops once its client is gone;
//   - deep pages with and without a level filter;
//   - the page's list request and hook calls while 16 page loads and 8
//     hook clients run, after the cold start and again once its pages are
//     read;
//   - the header counts, agent and project lists and storage figures;
//   - what the indexes cost the file, and a delete with deleted texts
//     overwritten (secure_delete) against one without;
//   - a clean-up of every row (on a copy): the write-ahead log's peak, the
//     file's size after it and the p99 of hook calls meanwhile.
// QUILLFEN_BENCH_SCALE_QUERIES_ONLY runs only the searches and pages (with
// QUILLFEN_BENCH_SCALE_PAGES_ONLY too, only the pages),
// QUILLFEN_BENCH_SCALE_LOAD_ONLY only the start and the page loads, and
// QUILLFEN_BENCH_SCALE_CLEANUP_ONLY only the clean-up.
// Not a Google Benchmark; arguments other than --scale_rows=N are ignored.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

#include "base/stop_signal.h"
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
  static const char kWords[][10] = {"build",     "src/", "main.cc", "ok ",    "test ", "error: ",
                                    "--release", "git ", "npm ",    "cargo ", "lib",   "\n"};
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
    const std::string level = kind < 2    ? "critical"
                              : kind < 10 ? "warning"
                              : kind < 40 ? "info"
                                          : "safe";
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
    (void)st.bind(
        5, rng() % 20 == 0 ? std::optional<std::string>("note " + text_of(rng, 60)) : std::nullopt);
    // Test modules numbered up to a million: a term such as
    // module_777777:: is rare, though each of its three-letter pieces is
    // in nearly every row.
    (void)st.bind(6, "cargo test module_" + std::to_string(rng() % 1000000) + "::case_" +
                         std::to_string(rng() % 100) + " " + text_of(rng, 30 + rng() % 250));
    if (i % 10000 == 5000) output = text_of(rng, 1u << 20);
    (void)st.bind(7, output);
    (void)st.bind(8, level);
    (void)st.bind(9, rng() % 4 == 0 ? "read_file" : "shell_execute");
    (void)st.bind(10,
                  kind < 10 ? std::optional<std::string>("manual risk override") : std::nullopt);
    (void)st.bind(11, rng() % 10 == 0 ? std::optional<std::string>("2025-06-01T00:00:00.000Z")
                                      : std::nullopt);
    if (!must(st.run(), "insert")) return false;
    // Commits of a bounded size: one transaction of every row would put the
    // whole file into the write-ahead log first, twice its size on disk.
    if (i % 50000 == 49999) {
      if (!must(db.exec("COMMIT"), "commit")) return false;
      (void)db.checkpoint(sqlite::Connection::CheckpointMode::kTruncate);
      if (!must(db.exec("BEGIN"), "begin")) return false;
    }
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

std::int64_t level_count(LogStore& db, const char* level) {
  ApiReply counts = handle_log_metrics(db, {});
  if (std::string(level) == "total") return counts.envelope()["data"]["total"].get<std::int64_t>();
  auto connection = sqlite::Connection::open(db.path());
  auto n = connection.value().prepare(
      "SELECT COALESCE(SUM(n), 0) AS n FROM agent_logs_counts WHERE archived = 0 AND level = ?1");
  (void)n.value().bind(1, level);
  (void)n.value().step_row();
  return n.value().column_int64("n").value();
}

std::size_t answered_rows(const ApiReply& reply) {
  const nlohmann::json envelope = reply.envelope();
  return envelope["data"].is_array() ? envelope["data"].size() : 0;
}

// Drops the file's pages from the system's cache (only this file's: the
// machine may be shared), so that a start reads it as after a reboot.
void drop_from_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void search_row(LogStore& db, const char* what, const char* term, const char* target,
                int rounds = 5) {
  std::size_t rows = 0;
  double ms = median_ms(rounds, [&] {
    rows = answered_rows(handle_list_logs(db, {{"search", term}, {"include_archived", "1"}}));
  });
  char label[96];
  std::snprintf(label, sizeof label, "%s (%zu rows)", what, rows);
  row(label, ms, "ms", target);
}

void search_figures(LogStore& db);
void page_figures(LogStore& db, std::int64_t active, std::int64_t safe, std::int64_t warning);

void handler_figures(LogStore& db) {
  const std::int64_t active = level_count(db, "total");
  const std::int64_t safe = level_count(db, "safe");
  const std::int64_t warning = level_count(db, "warning");
  if (!std::getenv("QUILLFEN_BENCH_SCALE_PAGES_ONLY")) search_figures(db);
  page_figures(db, active, safe, warning);
}

void search_figures(LogStore& db) {
  std::printf("searches (median of 5, in the handler):\n");
  {
    // The first search after a start reads the index's pages from disk.
    drop_from_cache(db.path());
    const auto start = Clock::now();
    handle_list_logs(db, {{"search", "zqxj first call"}, {"include_archived", "1"}});
    row("no match, first call (cold cache)", ms_since(start), "ms", "< 100 ms");
  }
  search_row(db, "no match, index current", "zqxj no such text", "< 100 ms");
  search_row(db, "rare term, common pieces: module_777777::", "module_777777::", "< 200 ms");
  search_row(db, "module_5::case", "module_5::case", "< 200 ms");
  search_row(db, "common term, first page: cargo", "cargo", "-");
  search_row(db, "two letters, no match: Qz", "Qz", "-", 3);
}

void page_figures(LogStore& db, std::int64_t active, std::int64_t safe, std::int64_t warning) {
  std::printf("pages (median of 5, in the handler):\n");
  row("GET /logs/metrics", median_ms(5, [&] { handle_log_metrics(db, {}); }), "ms", "< 20 ms");
  row("GET /logs/agents", median_ms(5, [&] { handle_list_agents(db); }), "ms", "< 20 ms");
  row("GET /logs/projects", median_ms(5, [&] { handle_list_projects(db); }), "ms", "< 20 ms");
  row("GET /logs/storage-stats", median_ms(5, [&] { handle_storage_stats(db); }), "ms", "< 20 ms");
  row("offset 0.5n (active rows)",
      median_ms(5,
                [&] {
                  handle_list_logs(db, {{"offset", std::to_string(active / 2)}});
                }),
      "ms", "< 50 ms");
  row("offset 0.95n (active rows)",
      median_ms(5,
                [&] {
                  handle_list_logs(db, {{"offset", std::to_string(active * 95 / 100)}});
                }),
      "ms", "< 50 ms");
  row("risk_level=safe, offset 0.5 of them",
      median_ms(
          5,
          [&] {
            handle_list_logs(db, {{"risk_level", "safe"}, {"offset", std::to_string(safe / 2)}});
          }),
      "ms", "< 50 ms");
  row("risk_level=warning, offset 0.5 of them",
      median_ms(5,
                [&] {
                  handle_list_logs(
                      db, {{"risk_level", "warning"}, {"offset", std::to_string(warning / 2)}});
                }),
      "ms", "< 50 ms");
  row("the page's list request (critical,warning)",
      median_ms(5,
                [&] {
                  handle_list_logs(db, {{"risk_level", "critical,warning"}});
                }),
      "ms", "< 50 ms");
  row("rare agent, first page",
      median_ms(5,
                [&] {
                  handle_list_logs(db, {{"agent_name", "rare agent"}});
                }),
      "ms", "-");

  // A search that reads every row (two letters, no match), stopped as the
  // gateway stops it when the client goes: the time from the signal to
  // the handler's answer.
  std::vector<double> stops;
  for (int round = 0; round < 3; ++round) {
    StopSignal signal;
    std::atomic<bool> started{false};
    Clock::time_point raised;
    int status = 0;
    std::thread search([&] {
      StopScope scope(&signal);
      started = true;
      status = handle_list_logs(db, {{"search", "Qz"}, {"include_archived", "1"}}).status;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raised = Clock::now();
    signal.raise();
    search.join();
    stops.push_back(ms_since(raised));
    if (status != 503) std::printf("  (the search ended before the signal: %d)\n", status);
  }
  row("a search stopped: signal to answer", median(stops), "ms", "< 1000 ms");
}

// Starts the gateway with HOME at `home` and waits for /health.
std::optional<McpServerHandle> start_and_health(const fs::path& home, double& ms,
                                                const ServerOptions& options = {}) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("USERPROFILE");
  const auto start = Clock::now();
  auto started = start_mcp_server(0, home / "project", false, options);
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
std::vector<double> hooks_during(std::uint16_t port, int& failed_count, Work work,
                                 double* calls_per_second = nullptr) {
  std::atomic<bool> done{false};
  std::vector<std::vector<double>> latencies(8);
  std::atomic<int> failed{0};
  std::mutex counted;
  std::vector<std::thread> clients;
  const std::string hook = bench::bash_hook_request();
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      while (!done) {
        bench::Exchange a = http(port, hook);
        if (a.status / 100 != 2) ++failed;
        {
          std::lock_guard lock(counted);
          latencies[c].push_back(a.elapsed_ms);
        }
        // Outside the lock: under it, the clients took turns, and all 8
        // together made at most one call per pause (50 calls/s).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::size_t before = 0;
  const auto work_start = Clock::now();
  {
    std::lock_guard lock(counted);
    for (auto& l : latencies) before += l.size();
  }
  work();
  std::size_t after = 0;
  const double work_ms = ms_since(work_start);
  {
    std::lock_guard lock(counted);
    for (auto& l : latencies) after += l.size();
  }
  done = true;
  for (auto& t : clients) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  failed_count = failed;
  if (calls_per_second) *calls_per_second = work_ms > 0 ? (after - before) * 1000.0 / work_ms : 0;
  return all;
}

// 16 page loads at once, each the five requests the log page sends; `when`
// says how warm the system's cache is.
void page_load_figures(std::uint16_t port, const char* when) {
  int failed = 0;
  double alone_p50 = 0;
  double alone_p99 = 0;
  double alone_rate = 0;
  {
    std::vector<double> alone = hooks_during(
        port, failed, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, &alone_rate);
    alone_p50 = quantile(alone, 0.5);
    alone_p99 = quantile(alone, 0.99);
  }
  double during_rate = 0;
  std::vector<double> loads;
  std::vector<double> lists;
  std::mutex loads_mutex;
  std::vector<double> during = hooks_during(
      port, failed,
      [&] {
        std::vector<std::thread> pages;
        for (int p = 0; p < 16; ++p) {
          pages.emplace_back([&] {
            const auto start = Clock::now();
            double list_ms = 0;
            for (const char* target :
                 {"/logs/metrics", "/logs/agents", "/logs/projects",
                  "/logs?risk_level=critical,warning&limit=200", "/logs/storage-stats"}) {
              bench::Exchange a = http(port, get(target));
              if (std::string(target).rfind("/logs?", 0) == 0) list_ms = a.elapsed_ms;
            }
            std::lock_guard<std::mutex> lock(loads_mutex);
            loads.push_back(ms_since(start));
            lists.push_back(list_ms);
          });
        }
        for (auto& t : pages) t.join();
      },
      &during_rate);
  std::printf("16 page loads at once (metrics, agents, projects, first page, storage), %s:\n",
              when);
  row("page load, p50", quantile(loads, 0.5), "ms", "-");
  row("page load, slowest", quantile(loads, 1.0), "ms", "-");
  row("the page's list request, p50", quantile(lists, 0.5), "ms", "< 50 ms");
  row("the page's list request, slowest", quantile(lists, 1.0), "ms", "-");
  row("hook calls meanwhile, p50", quantile(during, 0.5), "ms", "-");
  row("hook calls meanwhile, p99 (8 clients)", quantile(during, 0.99), "ms", "< 50 ms");
  row("hook calls alone, p50", alone_p50, "ms", "-");
  row("hook calls alone, p99 (8 clients)", alone_p99, "ms", "-");
  row("hook calls/s meanwhile", during_rate, "/s", "-");
  row("hook calls/s alone", alone_rate, "/s", "-");
  row("hook throughput meanwhile against alone",
      alone_rate > 0 ? 100 * (during_rate - alone_rate) / alone_rate : 0, "%", "-");
  std::printf("  hook calls meanwhile: %zu, not 2xx: %d\n", during.size(), failed);
}

std::string search_target(const char* term) {
  return std::string("/logs?include_archived=1&search=") + term;
}

// A copy of the cached file as an earlier version wrote it, without the
// summaries, the search index and the other indexes, its pages dropped
// from the system's cache.
fs::path older_copy(const fs::path& cached_home, const char* name) {
  const fs::path home = cached_home.parent_path() / name;
  fs::remove_all(home);
  fs::create_directories(home / ".quillfen");
  const fs::path copy = home / ".quillfen" / "logs.db";
  fs::copy_file(cached_home / ".quillfen" / "logs.db", copy);
  {
    auto connection = sqlite::Connection::open(copy);
    // The search index is emptied through its own command first: dropped
    // whole, an index of some hundred megabytes fails with "database or
    // disk is full", as the store's own first open found for the earlier
    // index.
    Status emptied = connection.value().exec(
        "INSERT INTO agent_logs_search (agent_logs_search) VALUES ('delete-all')");
    if (!emptied.ok()) std::fprintf(stderr, "empty: %s\n", emptied.error().c_str());
    (void)connection.value().exec(
        "INSERT INTO agent_logs_search_slices (agent_logs_search_slices) VALUES ('delete-all')");
    Status dropped = connection.value().exec(
        "DROP TRIGGER agent_logs_summary_insert; DROP TRIGGER agent_logs_summary_delete;"
        "DROP TRIGGER agent_logs_summary_update; DROP TABLE agent_logs_counts;"
        "DROP TABLE agent_logs_agents; DROP TABLE agent_logs_projects;"
        "DROP INDEX idx_agent_folded; DROP INDEX idx_unlabelled_risk; DROP INDEX idx_listing;"
        "DROP INDEX idx_archived_at;"
        "DROP TRIGGER agent_logs_order_insert; DROP TRIGGER agent_logs_order_update;"
        "DROP TABLE agent_logs_order; DROP TRIGGER IF EXISTS agent_logs_search_huge_delete;"
        "DROP TABLE IF EXISTS agent_logs_search_huge;"
        "DROP TRIGGER agent_logs_search_insert; DROP TRIGGER agent_logs_search_delete;"
        "DROP TRIGGER agent_logs_search_update; DROP TABLE agent_logs_search;"
        "DROP TABLE agent_logs_search_large; DROP TABLE agent_logs_search_marks;"
        "DROP TRIGGER IF EXISTS agent_logs_search_slices_delete;"
        "DROP TRIGGER IF EXISTS agent_logs_search_slices_update;"
        "DROP TABLE IF EXISTS agent_logs_search_slices;"
        "DROP TABLE IF EXISTS agent_logs_search_slice_list;"
        "DROP TABLE IF EXISTS agent_logs_search_sliced;"
        "DROP TABLE IF EXISTS agent_logs_search_slicing");
    if (!dropped.ok()) std::fprintf(stderr, "drop: %s\n", dropped.error().c_str());
    (void)connection.value().checkpoint(sqlite::Connection::CheckpointMode::kTruncate);
  }
  drop_from_cache(copy);
  return home;
}

// When each step of the store's upkeep began, as the server reports it.
struct UpkeepSteps {
  std::mutex mutex;
  std::vector<std::pair<std::string, Clock::time_point>> begun;
  void note(std::string_view step) {
    std::lock_guard lock(mutex);
    if (!begun.empty() && begun.back().first == step) return;
    begun.emplace_back(std::string(step), Clock::now());
  }
};

// The upkeep is through: the fills are over and every index it makes is
// there, but for those it leaves out of a file whose ids span more rows
// than it makes them for (1,000,000, and 200,000 for idx_listing, as the
// store has it). Polled while the hook calls are timed: the ends of the
// ids are read each on its own, as MIN and MAX in one SELECT read every row.
bool upkeep_done(const fs::path& db) {
  auto connection = sqlite::Connection::open(db);
  if (!connection.ok()) return false;
  auto look = connection.value().prepare(
      "SELECT NOT EXISTS (SELECT 1 FROM sqlite_master WHERE name IN "
      "('agent_logs_summary_fill', 'agent_logs_blocks_fill')) "
      "AND (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN "
      "('idx_archived_at', 'idx_unlabelled_risk', 'idx_agent_folded')) = "
      "CASE WHEN span > 1000000 THEN 0 ELSE 3 END AND "
      "(span > 200000 OR EXISTS (SELECT 1 FROM sqlite_master WHERE name = 'idx_listing')) AS n "
      "FROM (SELECT COALESCE((SELECT MAX(id) FROM agent_logs), 0) - "
      "COALESCE((SELECT MIN(id) FROM agent_logs), 0) AS span)");
  if (!look.ok() || !look.value().step_row().ok()) return false;
  auto n = look.value().column_int64("n");
  return n.ok() && n.value() == 1;
}

// The first start on an older file: until /health answers, then the
// upkeep's steps with hook calls of 8 clients meanwhile, and a search
// right after the start. Then, on a second copy, how long a stop takes
// while the upkeep makes an index.
void first_open_figures(const fs::path& cached_home) {
  std::printf("first start on a file without the summaries and indexes (cold cache):\n");
  {
    const fs::path home = older_copy(cached_home, "first-open-home");
    const fs::path db = home / ".quillfen" / "logs.db";
    UpkeepSteps steps;
    ServerOptions options;
    options.before_upkeep_step = [&](std::string_view step) { steps.note(step); };
    double start_ms = 0;
    const auto started = Clock::now();
    auto server = start_and_health(home, start_ms, options);
    row("start to GET /health answered", start_ms, "ms", "< 2000 ms");
    if (server) {
      bench::Exchange search =
          http(server->port, get(search_target("zqxj%20no%20such%20text")), 900);
      row("search with no match right after it", search.elapsed_ms, "ms", "< 100 ms");
      bench::Exchange metrics = http(server->port, get("/logs/metrics"));
      row("GET /logs/metrics while the summaries fill", metrics.elapsed_ms, "ms", "-");
      int failed = 0;
      std::vector<double> during = hooks_during(server->port, failed, [&] {
        for (int i = 0; i < 36000 && !upkeep_done(db); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      const auto ended = Clock::now();
      row("start to the upkeep's end", std::chrono::duration<double>(ended - started).count(), "s",
          "-");
      {
        std::lock_guard lock(steps.mutex);
        for (std::size_t i = 0; i < steps.begun.size(); ++i) {
          const auto until = i + 1 < steps.begun.size() ? steps.begun[i + 1].second : ended;
          std::string what = "  upkeep step: " + steps.begun[i].first;
          row(what.c_str(),
              std::chrono::duration<double, std::milli>(until - steps.begun[i].second).count(),
              "ms", "-");
        }
      }
      row("hook calls meanwhile, p50 (8 clients)", quantile(during, 0.5), "ms", "-");
      row("hook calls meanwhile, p99 (8 clients)", quantile(during, 0.99), "ms", "< 50 ms");
      row("hook calls meanwhile, slowest", quantile(during, 1.0), "ms", "< 5000 ms");
      std::printf("  hook calls meanwhile: %zu, not 2xx: %d\n", during.size(), failed);
      // The search index goes on filling behind: how long it takes on an
      // idle program, how far the log grows meanwhile, a search while it
      // fills and one once it is full.
      {
        const fs::path wal = home / ".quillfen" / "logs.db-wal";
        std::uintmax_t wal_peak = 0;
        auto connection = sqlite::Connection::open(db);
        double midway_ms = -1;
        bool full = false;
        for (int i = 0; i < 36000; ++i) {
          std::error_code e;
          const std::uintmax_t size = fs::file_size(wal, e);
          if (!e) wal_peak = std::max(wal_peak, size);
          Result<std::int64_t> behind = rows_outside_search_index(connection.value(), 1);
          if (behind.ok() && behind.value() == 0) {
            full = true;
            break;
          }
          if (midway_ms < 0 && Clock::now() - started > std::chrono::seconds(120)) {
            midway_ms =
                http(server->port, get(search_target("zqxj%20no%20such%20text")), 900).elapsed_ms;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        row(full ? "start to the search index holding every row"
                 : "start to the end of the wait, the index not full",
            std::chrono::duration<double>(Clock::now() - started).count(), "s", "-");
        row("write-ahead log peak while it fills", static_cast<double>(wal_peak) / (1 << 20), "MiB",
            "-");
        if (midway_ms >= 0) {
          row("search with no match 2 min after the start", midway_ms, "ms", "-");
        }
        row("search with no match once it is full",
            http(server->port, get(search_target("zqxj%20no%20such%20text")), 900).elapsed_ms, "ms",
            "< 100 ms");
      }
      stop_mcp_server(std::move(*server));
    }
    fs::remove_all(home);
  }
  {
    // A stop while the upkeep makes the largest index it makes, or, on a
    // file it makes none for, while it fills the summaries.
    const fs::path home = older_copy(cached_home, "first-open-stop-home");
    const bool no_index = [&] {
      auto connection = sqlite::Connection::open(home / ".quillfen" / "logs.db");
      auto span = connection.value().prepare(
          "SELECT COALESCE((SELECT MAX(id) FROM agent_logs), 0) - "
          "COALESCE((SELECT MIN(id) FROM agent_logs), 0) AS n");
      return span.value().step_row().ok() && span.value().column_int64("n").value() > 1000000;
    }();
    const char* step_to_stop = no_index ? "summaries" : "idx_agent_folded";
    std::atomic<bool> indexing{false};
    ServerOptions options;
    options.before_upkeep_step = [&](std::string_view step) {
      if (step == step_to_stop) indexing = true;
    };
    double start_ms = 0;
    auto server = start_and_health(home, start_ms, options);
    if (server) {
      for (int i = 0; i < 36000 && !indexing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Well into the index's making.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto stopping = Clock::now();
      stop_mcp_server(std::move(*server));
      row(no_index ? "stop while the summaries fill" : "stop while an index is made",
          ms_since(stopping), "ms", "< 500 ms");
      // The next start, on the half-done file.
      double again_ms = 0;
      auto again = start_and_health(home, again_ms);
      row("the next start to GET /health answered", again_ms, "ms", "< 2000 ms");
      if (again) stop_mcp_server(std::move(*again));
    }
    fs::remove_all(home);
  }
}

// Hook calls from 8 clients as fast as they are answered, for 10 s: how
// many rows are then not in the search index, and a search right after.
void burst_figures(const fs::path& home, std::uint16_t port) {
  const fs::path db = home / ".quillfen" / "logs.db";
  std::atomic<bool> done{false};
  std::atomic<int> stored{0};
  std::atomic<std::int64_t> most_behind{0};
  std::vector<std::thread> clients;
  const std::string hook = bench::bash_hook_request();
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      while (!done) {
        if (http(port, hook).status / 100 == 2) ++stored;
      }
    });
  }
  std::thread watcher([&] {
    auto connection = sqlite::Connection::open(db);
    while (!done) {
      auto behind = rows_outside_search_index(connection.value(), 1000000000);
      if (behind.ok() && behind.value() > most_behind) most_behind = behind.value();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  done = true;
  for (auto& t : clients) t.join();
  watcher.join();
  std::int64_t behind = 0;
  {
    auto connection = sqlite::Connection::open(db);
    behind = rows_outside_search_index(connection.value(), 1000000000).value();
  }
  bench::Exchange search = http(port, get(search_target("zqxj%20no%20such%20text")), 900);
  std::printf("a 10 s burst of hook calls from 8 clients (%d rows stored):\n", stored.load());
  row("rows not in the search index, most at a time", static_cast<double>(most_behind), "rows",
      "a few thousand");
  row("rows not in the search index at its end", static_cast<double>(behind), "rows", "-");
  row("search with no match right after it", search.elapsed_ms, "ms", "< 100 ms");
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
    cleanup = http(port,
                   "DELETE /logs/cleanup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Content-Type: application/json\r\nConnection: close\r\n"
                   "Content-Length: 2\r\n\r\n{}",
                   3600);
  });
  watching = false;
  watcher.join();
  std::printf("clean-up of every row (on a copy, DELETE /logs/cleanup {}), status %d:\n",
              cleanup.status);
  row("clean-up time", cleanup.elapsed_ms / 1000, "s", "-");
  row("write-ahead log peak", static_cast<double>(wal_peak) / (1 << 20), "MiB", "< 64 MiB");
  row("hook calls meanwhile, p99 (8 clients)", quantile(all, 0.99), "ms", "< 50 ms");
  row("hook calls meanwhile, p50", quantile(all, 0.5), "ms", "-");
  std::error_code size_error;
  row("logs.db after it",
      static_cast<double>(fs::file_size(home / ".quillfen" / "logs.db", size_error)) / (1 << 20),
      "MiB", "-");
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
      "CAST(SUM(CASE WHEN name = 'agent_logs' THEN pgsize ELSE 0 END) AS TEXT) AS rows_only, "
      "CAST(SUM(CASE WHEN name LIKE 'agent_logs_search%' THEN pgsize ELSE 0 END) AS TEXT) AS fts "
      "FROM dbstat");
  if (sizes.ok() && sizes.value().step_row().ok()) {
    double total = std::stod(sizes.value().column_text("total").value());
    double rows_only = std::stod(sizes.value().column_text("rows_only").value());
    double fts = std::stod(sizes.value().column_text("fts").value());
    std::printf(
        "file: %.0f MiB, of which the rows %.0f MiB, the search index %.0f MiB; "
        "all indexes and summaries add %.0f%% to the rows (target < 40%%)\n",
        total / (1 << 20), rows_only / (1 << 20), fts / (1 << 20),
        100 * (total - rows_only) / rows_only);
  }
}

// Deleting rows with their texts overwritten (the file's own setting,
// secure_delete on) against SQLite's faster form and against none: 20,000
// rows of 2 KiB, deleted in batches of 250 as the clean-up does.
void secure_delete_cost(const fs::path& dir) {
  std::printf("deleting 20,000 rows of 2 KiB in batches of 250:\n");
  for (const char* mode : {"ON", "FAST", "OFF"}) {
    const fs::path path = dir / "secure-delete.db";
    fs::remove(path);
    if (!ensure_log_schema(path).ok()) return;
    {
      auto connection = sqlite::Connection::open(path);
      sqlite::Connection& db = connection.value();
      (void)db.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
          "INSERT INTO agent_logs (agent_name, command, output) SELECT 'Claude', 'cmd ' || i, "
          "hex(randomblob(1024)) FROM n");
      (void)db.checkpoint(sqlite::Connection::CheckpointMode::kTruncate);
      (void)db.exec(std::string("PRAGMA secure_delete=") + mode);
      const auto start = Clock::now();
      for (;;) {
        (void)db.exec("DELETE FROM agent_logs WHERE id IN (SELECT id FROM agent_logs LIMIT 250)");
        if (db.changes() == 0) break;
      }
      char label[64];
      std::snprintf(label, sizeof label, "secure_delete=%s", mode);
      row(label, ms_since(start), "ms", "-");
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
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
  std::int64_t rows = 0;
  if (const char* env = std::getenv("QUILLFEN_BENCH_SCALE_ROWS")) rows = std::atoll(env);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--scale_rows=", 0) == 0) rows = std::atoll(arg.c_str() + 13);
  }
  // The file is tens of gigabytes at full size and hours to build on a
  // loaded machine: a cache of its own outlives a build tree.
  const char* cache_env = std::getenv("QUILLFEN_BENCH_SCALE_CACHE");
  const fs::path cache =
      cache_env && *cache_env
          ? fs::absolute(fs::path(cache_env))
          : fs::absolute(fs::path(argv[0])).parent_path().parent_path() / "scale-cache";
  fs::create_directories(cache);
  if (rows <= 0) {
    // About 1.7 KiB a row with its indexes, twice over for the copies the
    // benchmark makes, and room to spare.
    constexpr std::int64_t kFull = 5000000;
    struct statvfs disk {};
    const double free_bytes = ::statvfs(cache.c_str(), &disk) == 0
                                  ? static_cast<double>(disk.f_bavail) * disk.f_frsize
                                  : 0;
    const bool cached = fs::exists(cache / std::to_string(kFull) / "complete");
    rows = cached || free_bytes > 2.5 * 1800.0 * kFull ? kFull : 2000000;
    if (rows != kFull) {
      std::printf("only %.0f GiB free: 2,000,000 rows instead of 5,000,000\n",
                  free_bytes / (1 << 30));
    }
  }
  const fs::path home = cache / std::to_string(rows);
  const fs::path db = home / ".quillfen" / "logs.db";
  std::printf("%lld rows, cached in %s\n", static_cast<long long>(rows), home.c_str());
  if (!fs::exists(home / "complete")) {
    fs::remove_all(home);
    fs::create_directories(home / ".quillfen");
    const auto start = Clock::now();
    if (!build_database(db, rows)) return 1;
    std::printf("built in %.0f s (%.0f rows/s, search index included)\n", ms_since(start) / 1000,
                static_cast<double>(rows) * 1000 / ms_since(start));
    std::FILE* mark = std::fopen((home / "complete").c_str(), "w");
    if (mark) std::fclose(mark);
  }

  if (std::getenv("QUILLFEN_BENCH_SCALE_START_ONLY")) {
    first_open_figures(home);
    return 0;
  }
  if (std::getenv("QUILLFEN_BENCH_SCALE_CLEANUP_ONLY")) {
    cleanup_figures(home);
    return 0;
  }
  if (std::getenv("QUILLFEN_BENCH_SCALE_QUERIES_ONLY")) {
    // As the program's start leaves the file.
    Result<std::shared_ptr<LogStore>> store = LogStore::open(db);
    if (!store.ok()) {
      std::fprintf(stderr, "store: %s\n", store.error().c_str());
      return 1;
    }
    // And as the upkeep leaves it behind the start (on a file it has been
    // through already, there is nothing to do).
    const auto began = Clock::now();
    if (Status upkept = run_log_upkeep(*store.value(), {}); !upkept.ok()) {
      std::fprintf(stderr, "upkeep: %s\n", upkept.error().c_str());
      return 1;
    }
    std::printf("upkeep left by the start: %.1f s\n", ms_since(began) / 1000);
    handler_figures(*store.value());
    index_cost(db);
    return 0;
  }
  double start_ms = 0;
  drop_from_cache(db);
  auto server = start_and_health(home, start_ms);
  if (!server) return 1;
  std::printf("start (cold cache):\n");
  row("start to GET /health answered", start_ms, "ms", "< 2000 ms");
  page_load_figures(server->port, "after the cold start");
  // The same again, the pages now read: what a page load costs once the
  // program has run a while.
  page_load_figures(server->port, "warm cache");
  if (std::getenv("QUILLFEN_BENCH_SCALE_LOAD_ONLY")) {
    stop_mcp_server(std::move(*server));
    return 0;
  }
  burst_figures(home, server->port);
  row("resident memory after the page loads", resident_mib(), "MiB", "< 400 MiB");
  stop_mcp_server(std::move(*server));

  // The burst left rows for the writer to index; a store lets it finish.
  {
    auto store = LogStore::open(db);
    auto connection = sqlite::Connection::open(db);
    for (int i = 0; i < 6000; ++i) {
      auto behind = rows_outside_search_index(connection.value(), 1);
      if (behind.ok() && behind.value() == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  handler_figures(*LogStore::open(db).value());
  row("resident memory after the queries", resident_mib(), "MiB", "< 400 MiB");
  index_cost(db);
  insert_cost(cache);
  secure_delete_cost(cache);
  first_open_figures(home);
  cleanup_figures(home);
  return 0;
}
