// The event store in-process, without HTTP:
//
// - BM_StoreRows: rows per second stored by insert_agent_log (Bash-like rows
//   with 2 KiB of output, masking included) from 1, 8 and 64 threads, with
//   the database's writer kept alive as the server keeps it; p50 and p99 of
//   one call, and the rows the writer committed per transaction.
// - BM_SustainedLoad: 8 threads storing for QUILLFEN_BENCH_SUSTAIN_SECONDS
//   (default 60) seconds; the largest size the write-ahead-log file reached
//   (target: below 64 MiB), how long after the load it was emptied, and the
//   latency of the first call after that.
// - BM_ListPage: the GET /logs handler (answer dumped to JSON text) over
//   100,000 rows of which 300, spread over the table, hold 1 MiB of output:
//   the first page (target: p50 below 50 ms), the first page of a search for
//   a rare term (target: below 500 ms), and, for comparison, the statement
//   that sorts the whole matching rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent_rows.h"
#include "internal/log_search.h"
#include "internal/log_writer.h"
#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "store/agent_log.h"
#include "store/log_queries.h"
#include "store/log_store.h"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

// Measures storing and listing log rows against throwaway databases, each in its own temporary
// folder that goes when its object is destroyed. Rows reach the table through store_one and a
// LogStore, or, for the listing cases, through one bulk SQL insert made before the store is
// opened. The shared fixtures are built on first use, ahead of the timed loops, and then serve
// every thread or benchmark that asks for them. A database is declared before its store, so the
// store is torn down first.
class TempDatabase {
 public:
  TempDatabase() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable string of its
    // own.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "logs.db";
    // ListShared writes to agent_logs over a plain connection before it opens a store, so the
    // table must exist when this constructor ends.
    if (Status schema = ensure_log_schema(path_); !schema.ok()) {
      fprintf(stderr, "schema: %s\n", schema.error().c_str());
      std::abort();
    }
  }
  ~TempDatabase() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // SQLite names this file by appending "-wal" to the database path. A missing file counts as 0,
  // so BM_SustainedLoad sees a deleted log and a truncated one alike as emptied.
  std::uintmax_t wal_size() const {
    std::error_code ignored;
    std::uintmax_t size = std::filesystem::file_size(path_.string() + "-wal", ignored);
    return ignored ? 0 : size;
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

Result<AgentLog> store_one(LogStore& store, int n) {
  // Built once, on the first call, and shared by all threads. The line is 50 bytes long, so 41 of
  // them make 2050 bytes, which are then cut to 2048.
  static const std::string output = [] {
    std::string text;
    while (text.size() < 2048) text += "src/module/file.cc:42: building target, step done\n";
    return text.substr(0, 2048);
  }();
  return insert_agent_log(
      store, {.agent_name = "Claude",
              .project_root = std::filesystem::path("/work/app"),
              .command = "export API_KEY=abcdefghijklmnop\nnpm test -- --case " + std::to_string(n),
              .output = output,
              .risk_level = RiskLevel::kInfo,
              .action_type = ActionType::kShellExecute});
}

// Reorders the caller's vector, which is harmless here because only the values matter. The
// position is rounded down: with 10 samples and 0.99, 0.99 * 9 = 8.91 gives index 8, the ninth
// smallest.
double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  auto at = values.begin() + static_cast<std::ptrdiff_t>(fraction * (values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

// One database and store for every thread of BM_StoreRows.
struct StoreShared {
  TempDatabase db;
  std::shared_ptr<LogStore> store = LogStore::open(db.path()).value();
};
// The initialisation of a local static is thread-safe, so threads arriving together get the same
// store. The runs with 1, 8 and 64 threads all add to this one table.
StoreShared& store_shared() {
  static StoreShared* shared = new StoreShared;
  return *shared;
}

void BM_StoreRows(benchmark::State& state) {
  StoreShared& shared = store_shared();
  LogWriter* writer = shared.store->parts().writer.get();
  // Threads wait for each other at the start and the end of the benchmark loop, so the counts
  // taken before and after it enclose the timed rows of all threads.
  const LogWriter::Counts before = writer->counts();
  std::vector<double> latencies;
  // Room for 65,536 samples up front keeps most reallocation out of the loop.
  latencies.reserve(1 << 16);
  int n = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    Result<AgentLog> stored = store_one(*shared.store, n++);
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!stored.ok()) {
      state.SkipWithError(stored.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over the threads and then divided by their number, so this is the mean of
  // the per-thread percentiles, not the percentile of all calls together.
  state.counters["p50_us"] =
      benchmark::Counter(percentile(latencies, 0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] =
      benchmark::Counter(percentile(latencies, 0.99), benchmark::Counter::kAvgThreads);
  // The writer's counts cover all threads, so one thread reports them; if each did, the sum would
  // be too high by the number of threads. For example, 6400 rows in 100 commits give 64.
  if (state.thread_index() == 0) {
    const LogWriter::Counts after = writer->counts();
    const double commits = static_cast<double>(after.commits - before.commits);
    state.counters["rows_per_commit"] =
        commits > 0 ? static_cast<double>(after.rows - before.rows) / commits : 0;
  }
}
BENCHMARK(BM_StoreRows)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(3.0);

void BM_SustainedLoad(benchmark::State& state) {
  const char* configured = std::getenv("QUILLFEN_BENCH_SUSTAIN_SECONDS");
  // Text that is not a number reads as 0 and is raised to 1 second.
  const int seconds = configured ? std::max(1, std::atoi(configured)) : 60;
  for (auto _ : state) {
    TempDatabase db;
    std::shared_ptr<LogStore> store = LogStore::open(db.path()).value();

    std::atomic<bool> stop{false};
    std::atomic<std::uintmax_t> wal_max{0};
    // Samples the file every 5 ms, so a shorter peak can go unseen.
    std::thread monitor([&] {
      while (!stop) {
        std::uintmax_t size = db.wal_size();
        if (size > wal_max) wal_max = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<long> rows{0};
    const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
      clients.emplace_back([&, t] {
        std::vector<double> mine;
        // Each client numbers its rows from its own base, client 3 from 300,000,000, so commands
        // differ between clients. The highest base, 700,000,000, still fits an int.
        for (int n = t * 100000000; Clock::now() < until; ++n) {
          const Clock::time_point start = Clock::now();
          if (!store_one(*store, n).ok()) break;
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        rows += static_cast<long>(mine.size());
        // Samples are merged once per client, after its last call, so this lock never delays a
        // timed one.
        std::lock_guard lock(mutex);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (auto& client : clients) client.join();
    const Clock::time_point idle_from = Clock::now();
    // Stays -1 when the log has not been emptied within the 10 seconds allowed below.
    double emptied_ms = -1;
    while (Clock::now() - idle_from < std::chrono::seconds(10)) {
      std::uintmax_t size = db.wal_size();
      if (size > wal_max) wal_max = size;
      if (size == 0) {
        emptied_ms = std::chrono::duration<double, std::milli>(Clock::now() - idle_from).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    // The monitor refers to db and the atomics of this iteration, so it must end before they go
    // out of scope.
    monitor.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The row number -1 lies outside every client's range.
    const Clock::time_point start = Clock::now();
    (void)store_one(*store, -1);
    const double first_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    state.counters["rows_per_s"] = static_cast<double>(rows) / seconds;
    // Taken over the merged samples of all clients, unlike the per-thread figures of BM_StoreRows.
    state.counters["p50_us"] = percentile(latencies, 0.50);
    state.counters["p99_us"] = percentile(latencies, 0.99);
    state.counters["wal_max_mib"] = static_cast<double>(wal_max) / (1 << 20);
    state.counters["wal_emptied_after_ms"] = emptied_ms;
    state.counters["first_call_after_idle_us"] = first_us;
  }
}
// The body runs its own timed load and overwrites the counters, so a single iteration is the whole
// measurement.
BENCHMARK(BM_SustainedLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// 100,000 rows, every 333rd with 1 MiB of output; a few hold a rare word.
struct ListShared {
  TempDatabase db;
  ListShared() {
    auto connection = sqlite::Connection::open(db.path());
    // One transaction spares a commit per row. Timestamps rise by a second with i, so the newest
    // rows are the last inserted. Multiples of 333 up to 99,900 give the 300 large rows, about 300
    // MiB in all.
    Status filled = connection.value().exec(
        "BEGIN;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO agent_logs (timestamp, agent_name, project_root, command, output, "
        "risk_level, action_type) SELECT "
        "strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || i || ' seconds'), 'Claude', "
        "'/work/app', 'npm test -- --case ' || i || CASE WHEN i % 25000 = 0 THEN ' zebrafish' ELSE '' END, "
        "CASE WHEN i % 333 = 0 THEN printf('%.*c', 1048576, 'o') "
        "ELSE printf('%.*c', 1500, 'x') END, 'info', 'shell_execute' FROM n;"
        "COMMIT;");
    if (!filled.ok()) {
      fprintf(stderr, "fill: %s\n", filled.error().c_str());
      std::abort();
    }
    // As the writer would have while idle.
    for (;;) {
      // Repeated until the call reports that it is done; an error aborts, so no listing is timed
      // on an index left partway.
      Result<bool> done = keep_search_index(connection.value(), 4u << 20);
      if (!done.ok()) {
        fprintf(stderr, "search index: %s\n", done.error().c_str());
        std::abort();
      }
      if (done.value()) break;
    }
    store = LogStore::open(db.path()).value();
  }
  std::shared_ptr<LogStore> store;
};
ListShared& list_shared() {
  static ListShared* shared = new ListShared;
  return *shared;
}

void list_page(benchmark::State& state, const QueryMap& query) {
  // The first use fills the database here, before the loop, so that cost stays out of the timing.
  LogStore& store = *list_shared().store;
  std::size_t bytes = 0;
  for (auto _ : state) {
    ApiReply reply = handle_list_logs(store, query);
    if (reply.status != 200) {
      state.SkipWithError(reply.body.c_str());
      break;
    }
    bytes = reply.body.size();
  }
  state.counters["answer_kib"] = static_cast<double>(bytes) / 1024;
}

void BM_ListPage(benchmark::State& state) { list_page(state, {}); }
// Just four commands hold the word: rows 25,000, 50,000, 75,000 and 100,000.
void BM_ListPageSearch(benchmark::State& state) { list_page(state, {{"search", "zebrafish"}}); }

// The page chosen by sorting every matching row with its texts.
void BM_ListPageWholeRowSort(benchmark::State& state) {
  const std::filesystem::path& db = list_shared().db.path();
  for (auto _ : state) {
    // Opening the connection and preparing the statement are part of each timed iteration.
    auto connection = sqlite::Connection::open(db);
    auto statement = connection.value().prepare(
        "SELECT * FROM agent_logs WHERE archived_at IS NULL ORDER BY timestamp DESC LIMIT 200");
    nlohmann::json rows = nlohmann::json::array();
    while (statement.value().step().value()) {
      rows.push_back(agent_log_to_json(agent_log_from_row(statement.value()).value()));
    }
    // Dumping to text matches the work of the handler, whose reply body is JSON text too.
    benchmark::DoNotOptimize(rows.dump().size());
  }
}

BENCHMARK(BM_ListPage)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ListPageSearch)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ListPageWholeRowSort)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
