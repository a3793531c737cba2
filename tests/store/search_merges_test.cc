// The search index's merges: none in the steps that rows arriving wait
// for, and the segments those steps leave merged by the idle steps.
#include "internal/search_merges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "internal/log_search.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::TempDir;

constexpr std::uintmax_t kFrameBytes = 4096 + 24;  // a page and its frame header

std::string words(std::mt19937& rng, std::size_t length) {
  static const char* const kWords[] = {"build ", "src/",   "main.cc ", "error: ", "--release ",
                                       "git ",   "cargo ", "test ",    "module_", "lib"};
  std::string out;
  while (out.size() < length) {
    out += kWords[rng() % 10];
    out += std::to_string(rng() % 1000);
  }
  return out;
}

class SearchMerges : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.path() / "logs.db";
    ASSERT_TRUE(ensure_log_schema(db_).ok());
    Result<sqlite::Connection> opened = sqlite::Connection::open(db_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    connection_.emplace(std::move(opened.value()));
    // The log only grows, so its length tells the pages each step wrote.
    ASSERT_TRUE(db().exec("PRAGMA wal_autocheckpoint = 0").ok());
  }

  sqlite::Connection& db() { return *connection_; }

  void add_rows(int rows) {
    Result<sqlite::Statement> insert = db().prepare(
        "INSERT INTO agent_logs (agent_name, command, output) VALUES ('Claude Code', ?1, ?2)");
    ASSERT_TRUE(insert.ok()) << insert.error();
    ASSERT_TRUE(db().exec("BEGIN").ok());
    for (int i = 0; i < rows; ++i) {
      insert.value().reset();
      ASSERT_TRUE(insert.value().bind(1, words(rng_, 60)).ok());
      ASSERT_TRUE(insert.value().bind(2, words(rng_, 400)).ok());
      ASSERT_TRUE(insert.value().run().ok());
    }
    ASSERT_TRUE(db().exec("COMMIT").ok());
  }

  std::uintmax_t log_frames() {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(db_.string() + "-wal", error);
    return error || size < 32 ? 0 : (size - 32) / kFrameBytes;
  }

  // The most pages any of `steps` share steps wrote, each adding one new row.
  std::uintmax_t most_pages_of_share_steps(int steps) {
    std::uintmax_t most = 0;
    for (int i = 0; i < steps; ++i) {
      add_rows(1);
      const std::uintmax_t before = log_frames();
      Result<bool> done = keep_search_index(db(), 64u << 10, /*add_large_rows=*/false);
      EXPECT_TRUE(done.ok()) << done.error();
      most = std::max(most, log_frames() - before);
    }
    return most;
  }

  std::int64_t count(const char* sql) {
    Result<sqlite::Statement> read = db().prepare(sql);
    EXPECT_TRUE(read.ok()) << read.error();
    if (!read.ok() || !read.value().step_row().ok()) return -1;
    return read.value().column_int64("n").value();
  }

  void check_index() {
    EXPECT_TRUE(
        db().exec("INSERT INTO agent_logs_search (agent_logs_search) VALUES ('integrity-check')")
            .ok());
  }

  TempDir dir_;
  std::filesystem::path db_;
  std::optional<sqlite::Connection> connection_;
  std::mt19937 rng_{7};
};

TEST_F(SearchMerges, AShareStepWritesOnlyItsRowsAndIdleStepsMergeWhatTheyLeave) {
  // An index of many segments on several levels, as a file that was
  // indexed a few rows at a time has it.
  add_rows(3000);
  for (;;) {
    Result<bool> done = keep_search_index(db(), 4000);
    ASSERT_TRUE(done.ok()) << done.error();
    if (done.value()) break;
  }
  // The store's writer settles how the file's index merges.
  ASSERT_TRUE(LogStore::open(db_).ok());

  // Merging as it writes, the index carried on merging its older segments
  // in one step in a few: some 64 pages for each of its levels.
  EXPECT_LE(most_pages_of_share_steps(200), 40u);
  check_index();

  int steps = 0;
  for (;; ++steps) {
    ASSERT_LT(steps, 2000) << "the merges never ended";
    const std::uintmax_t before = log_frames();
    Result<bool> merged = merge_search_index_step(db(), 32);
    ASSERT_TRUE(merged.ok()) << merged.error();
    if (merged.value()) break;
    // A step stays near its share of pages.
    EXPECT_LE(log_frames() - before, 80u);
  }
  EXPECT_GT(steps, 0);
  check_index();
  Result<bool> again = merge_search_index_step(db(), 32);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value());

  // Every row is still found.
  std::optional<std::string> query = search_index_query("main.cc");
  ASSERT_TRUE(query);
  Result<sqlite::Statement> found =
      db().prepare("SELECT COUNT(*) AS n FROM agent_logs_search WHERE agent_logs_search MATCH ?1");
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value().bind(1, *query).ok());
  ASSERT_TRUE(found.value().step_row().ok());
  EXPECT_EQ(found.value().column_int64("n").value(),
            count("SELECT COUNT(*) AS n FROM agent_logs WHERE command LIKE '%main.cc%' OR "
                  "output LIKE '%main.cc%'"));
}

}  // namespace
}  // namespace quillfen
