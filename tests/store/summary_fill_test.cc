// A start on an older file with many rows does only what costs little; the
// summaries are filled afterwards in short steps and the missing indexes
// made one by one, and every answer is right at every moment meanwhile,
// whatever happens to the rows in between.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "store/log_queries.h"
#include "store/log_store.h"
#include "store/older_file.h"
#include "support/temp_files.h"
#include "support/wait_until.h"
#include "store_files.h"

namespace quillfen {
namespace {

using nlohmann::json;
using testing::column_texts;
using testing::expect_answers_match_rows;
using testing::expect_summaries_exact;
using testing::StepGate;

// Enough rows that a start leaves the work to the upkeep, and the fill
// takes several steps.
constexpr int kRows = 3 * static_cast<int>(kMostRowsToFinishAtStart);

class SummaryFill : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "logs.db";
    testing::write_older_file(db_, kRows);
  }

  // Ensures the schema, as a start does.
  void open_store() {
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(db_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
  }
  sqlite::Connection connect() { return testing::connect_to_file(db_); }
  void sql(const std::string& statement) { testing::run_sql(db_, statement); }
  bool ready() {
    auto connection = connect();
    Result<bool> ready = summaries_ready(connection);
    EXPECT_TRUE(ready.ok()) << ready.error();
    return ready.ok() && ready.value();
  }
  std::vector<std::string> late_indexes() {
    return column_texts(db_,
                        "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                        "('idx_archived_at', 'idx_unlabelled_risk', 'idx_agent_folded', "
                        "'idx_listing') ORDER BY name");
  }
  std::string fill_next() {
    std::vector<std::string> next = column_texts(db_, "SELECT next FROM agent_logs_summary_fill");
    return next.empty() ? "" : next[0];
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LogStore> store_;
};

TEST_F(SummaryFill, AStartLeavesTheWholeTableToTheUpkeep) {
  open_store();
  EXPECT_FALSE(ready());
  EXPECT_EQ(fill_next(), "1");
  EXPECT_EQ(late_indexes(), std::vector<std::string>{});
  expect_answers_match_rows(*store_);
}

// Each change lands in rows already counted, rows still to count, or new
// rows; after each, and after each step of the fill, the answers are those
// of the plain queries, and at the end the summaries are exact.
TEST_F(SummaryFill, CountsEveryRowExactlyWhateverChangesMeanwhile) {
  open_store();
  const std::vector<std::string> changes = {
      // new rows, counted at once
      "INSERT INTO agent_logs (agent_name, project_root, risk_level, action_type) VALUES "
      "('Newcomer', '/w/new', 'critical', 'note'), (' Claude', NULL, 'warning', 'note')",
      // rows on both sides of the fill's mark, and new ones
      "UPDATE agent_logs SET risk_level = 'critical', agent_name = 'Moved' WHERE id % 997 = 3",
      "UPDATE agent_logs SET archived_at = '2025-01-01T00:00:00.000Z' WHERE id % 499 = 7",
      "UPDATE agent_logs SET archived_at = NULL WHERE id % 1009 = 10",
      "UPDATE agent_logs SET project_root = '/w/moved' WHERE id % 1201 = 5 OR agent_name = 'Newcomer'",
      "DELETE FROM agent_logs WHERE id % 887 = 1",
      "DELETE FROM agent_logs WHERE agent_name = 'Newcomer'",
      "INSERT INTO agent_logs (agent_name, risk_level) VALUES ('Last', 'info')",
  };
  auto connection = connect();
  std::int64_t span = 1000;
  int steps = 0;
  for (;;) {
    if (steps < static_cast<int>(changes.size())) {
      SCOPED_TRACE(changes[steps]);
      sql(changes[steps]);
      expect_answers_match_rows(*store_);
    }
    Result<bool> done = fill_summaries_step(connection, span);
    ASSERT_TRUE(done.ok()) << done.error();
    ++steps;
    if (done.value()) break;
    EXPECT_FALSE(ready());
    expect_answers_match_rows(*store_);
  }
  EXPECT_GE(steps, 4);
  EXPECT_TRUE(ready());
  expect_summaries_exact(db_);
  // Ready, but the indexes still missing: the agent's rows, which its
  // index would list, are found through the timestamp index.
  EXPECT_EQ(late_indexes(), std::vector<std::string>{});
  expect_answers_match_rows(*store_);

  ASSERT_TRUE(run_log_upkeep(*store_, {}).ok());
  EXPECT_EQ(late_indexes(), (std::vector<std::string>{"idx_agent_folded", "idx_archived_at",
                                                      "idx_listing", "idx_unlabelled_risk"}));
  // The plain triggers keep the summaries from here on.
  sql("UPDATE agent_logs SET risk_level = 'warning' WHERE id % 13 = 0");
  sql("DELETE FROM agent_logs WHERE id % 17 = 0");
  expect_summaries_exact(db_);
  expect_answers_match_rows(*store_);
}

TEST_F(SummaryFill, AStoppedUpkeepEndsMidFillAndTheNextStartEndsItExact) {
  open_store();
  StepGate gate("summaries", 3);
  LogUpkeepOptions options;
  options.before_step = gate.hook();
  Result<std::unique_ptr<LogUpkeep>> upkeep = LogUpkeep::start(*store_, std::move(options));
  ASSERT_TRUE(upkeep.ok()) << upkeep.error();
  ASSERT_TRUE(gate.wait_reached());
  const std::string stopped_at = fill_next();
  upkeep.value()->stop();
  EXPECT_TRUE(upkeep.value()->finished());
  EXPECT_TRUE(upkeep.value()->outcome().ok());
  // Two steps were taken, and no more.
  EXPECT_FALSE(ready());
  EXPECT_EQ(fill_next(), stopped_at);
  EXPECT_NE(stopped_at, "1");
  upkeep.value().reset();

  // Rows change before the next start, on both sides of the mark.
  sql("UPDATE agent_logs SET risk_level = 'critical' WHERE id % 101 = 0");
  sql("DELETE FROM agent_logs WHERE id % 211 = 0");
  ASSERT_TRUE(ensure_log_schema(db_).ok());
  EXPECT_EQ(fill_next(), stopped_at);
  expect_answers_match_rows(*store_);

  Result<std::unique_ptr<LogUpkeep>> again = LogUpkeep::start(*store_, {});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(testing::wait_until([&] { return again.value()->finished(); }));
  EXPECT_TRUE(again.value()->outcome().ok()) << again.value()->outcome().error();
  EXPECT_TRUE(ready());
  expect_summaries_exact(db_);
  expect_answers_match_rows(*store_);
  EXPECT_EQ(late_indexes().size(), 4u);
  // The label pass came after the index it reads.
  EXPECT_EQ(column_texts(db_,
                         "SELECT COUNT(*) FROM agent_logs WHERE (matched_pattern IS NULL OR "
                         "TRIM(matched_pattern) = '') AND LOWER(TRIM(risk_level)) IN "
                         "('critical', 'warning')"),
            std::vector<std::string>{"0"});
}

// What a start reads of an older file stays a few pages however many rows
// it has: none of its statements reads the table through. Counted as the
// bytes read by this thread, on which ensure_log_schema runs; a statement
// that reads every row reads a good part of the file.
TEST(StartOnAnOlderFile, ReadsAFewPagesHoweverManyRows) {
  struct Case {
    const char* name;
    int starts_before;  // starts already made, the upkeep never run
  };
  const Case cases[] = {{"the first start", 0}, {"the next start", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path db = dir / "logs.db";
    testing::write_older_file(db, 20 * static_cast<int>(kMostRowsToFinishAtStart));
    for (int i = 0; i < c.starts_before; ++i) ASSERT_TRUE(ensure_log_schema(db).ok());
    const std::uintmax_t file_bytes = std::filesystem::file_size(db);
    const auto bytes_read = [] { return testing::io_counter("/proc/thread-self/io", "rchar:"); };
    const std::uint64_t before = bytes_read();
    ASSERT_TRUE(ensure_log_schema(db).ok());
    const std::uint64_t read = bytes_read() - before;
    EXPECT_GT(read, 0u);
    EXPECT_LT(read, file_bytes / 40) << "of a file of " << file_bytes << " bytes";
  }
}

}  // namespace
}  // namespace quillfen
