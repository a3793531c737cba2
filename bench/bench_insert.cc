// Rows per second stored by insert_agent_log on a fresh database, each insert
// on a connection of its own, first alone and then with a LogDatabaseKeeper
// holding one idle connection (as the server does for its whole life).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/agent_log.h"
#include "core/log_db.h"

namespace {

using namespace quillfen;

class FreshDatabase {
 public:
  FreshDatabase() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    path_ = dir_ / "logs.db";
  }
  ~FreshDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

void insert_rows(benchmark::State& state, bool with_keeper) {
  FreshDatabase db;
  if (Status schema = ensure_log_schema(db.path()); !schema.ok()) {
    state.SkipWithError(schema.error().c_str());
    return;
  }
  std::optional<Result<LogDatabaseKeeper>> keeper;
  if (with_keeper) {
    keeper.emplace(LogDatabaseKeeper::open(db.path()));
    if (!keeper->ok()) {
      state.SkipWithError(keeper->error().c_str());
      return;
    }
  }

  const std::optional<std::filesystem::path> root("/work/app");
  const std::optional<std::string> command("export API_KEY=abcdefghijklmnop\nnpm test");
  const std::optional<std::string> output(std::string(800, 'o'));
  for (auto _ : state) {
    Result<AgentLog> stored =
        insert_agent_log(db.path(), "Claude", root, std::nullopt, command, output,
                         "warning", "shell_execute", std::nullopt);
    if (!stored.ok()) {
      state.SkipWithError(stored.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(stored.value().id);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_InsertOwnConnection(benchmark::State& state) { insert_rows(state, false); }
void BM_InsertWithKeeper(benchmark::State& state) { insert_rows(state, true); }

BENCHMARK(BM_InsertOwnConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_InsertWithKeeper)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
