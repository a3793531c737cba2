// The clean-up's edges that the log API tests do not reach: day counts
// past the calendar, the space of deleted rows, and requests stopped part
// way (their client gone, or the server stopping).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/stop_signal.h"
#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "store/log_queries.h"
#include "store/agent_log.h"
#include "store/log_store.h"
#include "support/temp_files.h"
#include "support/wait_until.h"
#include "store_files.h"

namespace quillfen {
namespace {

using nlohmann::json;

class LogMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "logs.db";
    store_ = testing::open_test_store(db_, true);
    ASSERT_TRUE(store_);
  }

  sqlite::Connection connect() {
    auto connection = sqlite::Connection::open(db_);
    EXPECT_TRUE(connection.ok()) << connection.error();
    return std::move(connection.value());
  }

  // `rows` rows of about `bytes` each, the first `old` of them from 2020,
  // each holding `marker` in its output.
  void add_rows(int rows, int old, int bytes, const std::string& marker = "marker") {
    Status added = connect().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(rows) +
        ") INSERT INTO agent_logs (timestamp, agent_name, command, output) SELECT "
        "CASE WHEN i <= " +
        std::to_string(old) +
        " THEN '2020-01-01T00:00:00.000Z' ELSE strftime('%Y-%m-%dT%H:%M:%fZ', 'now') END, "
        "'Claude', 'cmd ' || i, '" +
        marker + " ' || i || ' ' || printf('%.*c', " + std::to_string(bytes) + ", 'x') FROM n");
    ASSERT_TRUE(added.ok()) << added.error();
  }

  std::int64_t count(const std::string& where = "true") {
    auto connection = connect();
    auto query = connection.prepare("SELECT COUNT(*) AS n FROM agent_logs WHERE " + where);
    EXPECT_TRUE(query.ok() && query.value().step_row().ok());
    return query.value().column_int64("n").value();
  }

  std::string file_bytes() {
    std::string all;
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(db_.string() + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LogStore> store_;
};

// A cut-off before any time SQLite can write matches no row, in the
// clean-up as in its preview.
TEST_F(LogMaintenance, ADayCountBeyondTheCalendarDeletesNothing) {
  add_rows(3, 3, 10);
  for (const char* days : {"9223372036854775807", "99999999", "3000000"}) {
    SCOPED_TRACE(days);
    ApiReply preview = handle_cleanup_preview(*store_, {{"older_than_days", days}});
    ASSERT_EQ(preview.status, 200) << preview.envelope().dump();
    EXPECT_EQ(preview.envelope()["data"]["target_count"], 0);

    ApiReply cleanup = handle_cleanup_logs(*store_, json{{"older_than_days", std::stoll(days)}});
    ASSERT_EQ(cleanup.status, 200) << cleanup.envelope().dump();
    EXPECT_EQ(cleanup.envelope()["data"],
              (json{{"deleted_count", 0}, {"deleted_log_ids", json::array()}}));
    EXPECT_EQ(count(), 3);
  }
}

// After a clean-up that leaves few rows, the file shrinks to about what
// they need, and no deleted text can be read in it or its log.
TEST_F(LogMaintenance, ACleanUpOfMostRowsGivesTheSpaceBackAndLeavesNoTextBehind) {
  struct Case {
    const char* name;
    json body;
    std::int64_t rows_left;
  };
  // The clean-up alone, and beside the store's writer and checkpointer as
  // the server has them: the writer then adds the rows to the search index
  // while they are deleted, and its checkpointer copies the log back at the
  // same time as the clean-up does.
  for (bool writer : {false, true}) {
    store_.reset();
    store_ = testing::open_test_store(db_, writer);
    ASSERT_TRUE(store_);
    for (const Case& c : {Case{"every row", json::object(), 0},
                          Case{"rows older than a day", json{{"older_than_days", 1}}, 40}}) {
      SCOPED_TRACE(std::string(c.name) + (writer ? ", beside the writer" : ", without a writer"));
      ASSERT_TRUE(connect().exec("DELETE FROM agent_logs").ok());
      add_rows(2000, 2000 - static_cast<int>(c.rows_left), 8000, "secret-output");
      // On a connection of the store's, so that it waits for a copy of the
      // checkpointer's under way instead of failing.
      ASSERT_TRUE(store_->parts()
                      .connect()
                      .value()
                      .checkpoint(sqlite::Connection::CheckpointMode::kTruncate)
                      .ok());
      const auto before = std::filesystem::file_size(db_);
      ASSERT_GT(before, 12u << 20);

      ApiReply cleanup = handle_cleanup_logs(*store_, c.body);
      ASSERT_EQ(cleanup.status, 200) << cleanup.envelope().dump();
      EXPECT_EQ(count(), c.rows_left);
      EXPECT_LT(std::filesystem::file_size(db_), 2u << 20) << "before: " << before;
      // The rows kept are from now; the deleted ones were numbered up to
      // 2000 - rows_left.
      const std::string bytes = file_bytes();
      EXPECT_EQ(bytes.find("secret-output 1 "), std::string::npos);
      EXPECT_EQ(bytes.find("secret-output 1000 "), std::string::npos);
    }
  }
}

// The clean-up's batches leave the log file at their size on disk; the
// checkpointer hears of them as of the writer's commits and empties the
// file once the store is quiet, also when the writer stored nothing since.
TEST_F(LogMaintenance, TheLogFileIsEmptiedOnceACleanUpIsOver) {
  const std::filesystem::path wal = db_.string() + "-wal";
  const auto wal_is_empty = [&] {
    std::error_code error;
    const auto size = std::filesystem::file_size(wal, error);
    return !error && size < (64u << 10);
  };
  const std::string output(8000, 'o');
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(insert_agent_log(*store_, {.agent_name = "Claude", .output = output}).ok());
  }
  // The writer's rows, and its search index's steps after them, are over.
  ASSERT_TRUE(testing::wait_until(wal_is_empty));

  ApiReply cleanup = handle_cleanup_logs(*store_, json::object());
  ASSERT_EQ(cleanup.status, 200) << cleanup.envelope().dump();
  EXPECT_EQ(cleanup.envelope()["data"]["deleted_count"], 600);
  EXPECT_TRUE(testing::wait_until(wal_is_empty)) << std::filesystem::file_size(wal);
}

// A request whose client has gone ends with 503 and leaves the file
// whole: a listing reads no further, a clean-up keeps the batches it
// committed and undoes the one under way.
TEST_F(LogMaintenance, AStoppedRequestAnswers503AndLeavesTheFileWhole) {
  add_rows(6000, 6000, 100);
  StopSignal raised;
  raised.raise();
  for (const QueryMap& query : {QueryMap{{"search", "no such text"}}, QueryMap{{"search", "x"}},
                                QueryMap{{"offset", "5900"}, {"agent_name", "Claude"}}}) {
    SCOPED_TRACE(json(query).dump());
    StopScope scope(&raised);
    ApiReply reply = handle_list_logs(*store_, query);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.envelope()["error"], kStoppedRequestText);
  }
  {
    StopScope scope(&raised);
    ApiReply reply = handle_cleanup_logs(*store_, json::object());
    EXPECT_EQ(reply.status, 503);
  }
  EXPECT_EQ(count(), 6000);

  // Raised once the clean-up has committed some batches.
  StopSignal later;
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    auto connection = connect();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (watching && std::chrono::steady_clock::now() < deadline) {
      auto query = connection.prepare("SELECT COUNT(*) AS n FROM agent_logs");
      if (query.ok() && query.value().step_row().ok() &&
          query.value().column_int64("n").value() < 6000) {
        later.raise();
        return;
      }
      std::this_thread::yield();
    }
  });
  ApiReply reply{};
  {
    StopScope scope(&later);
    reply = handle_cleanup_logs(*store_, json::object());
  }
  watching = false;
  watcher.join();
  if (reply.status == 200) GTEST_SKIP() << "the clean-up ended before the signal was raised";
  EXPECT_EQ(reply.status, 503);
  const std::int64_t left = count();
  EXPECT_GT(left, 0);
  EXPECT_LT(left, 6000);
  auto connection = connect();
  auto check = connection.prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok() && check.value().step_row().ok());
  EXPECT_EQ(check.value().column_text(0).value(), "ok");
  // The summaries agree with the rows that are left.
  EXPECT_EQ(handle_log_metrics(*store_, {{"include_archived", "1"}}).envelope()["data"]["total"],
            left);
}

}  // namespace
}  // namespace quillfen
