// The writer of recorded actions: commit order, groups with a failing row,
// read-back failures, and the write-ahead log kept small.
#include "core/log_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_log.h"
#include "core/log_db.h"
#include "core/sqlite.h"
#include "store_test_support.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_log_schema(path_).ok());
    Result<LogDatabaseKeeper> kept = LogDatabaseKeeper::open(path_);
    ASSERT_TRUE(kept.ok()) << kept.error();
    keeper_.emplace(std::move(kept.value()));
  }

  Result<AgentLog> insert(const std::string& note, const StoredLogCallback& on_stored = {}) {
    return insert_agent_log(path_, "Codex", std::nullopt, note, std::nullopt, std::nullopt,
                            "info", "note", std::nullopt, on_stored);
  }

  sqlite::Connection connect() { return std::move(sqlite::Connection::open(path_).value()); }

  std::int64_t row_count() {
    sqlite::Connection connection = connect();
    auto count = connection.prepare("SELECT COUNT(*) AS n FROM agent_logs");
    EXPECT_TRUE(count.value().step_row().ok());
    return count.value().column_int64("n").value();
  }

  LogWriter::Counts counts() { return LogWriter::of(path_).value()->counts(); }

  // Inserts `notes` from threads of their own while another connection
  // holds the write lock, so that they queue up and reach the writer as one
  // group (behind a first row that waits for the lock alone).
  std::vector<Result<AgentLog>> insert_as_one_group(const std::vector<std::string>& notes,
                                                    const StoredLogCallback& on_stored) {
    sqlite::Connection holder = connect();
    EXPECT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
    std::thread first([&] { EXPECT_TRUE(insert("first", on_stored).ok()); });
    std::this_thread::sleep_for(100ms);
    std::vector<std::optional<Result<AgentLog>>> results(notes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      threads.emplace_back([&, i] { results[i].emplace(insert(notes[i], on_stored)); });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(holder.exec("COMMIT").ok());
    first.join();
    for (auto& thread : threads) thread.join();
    std::vector<Result<AgentLog>> out;
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "logs.db";
  std::optional<LogDatabaseKeeper> keeper_;
};

TEST_F(LogWriterTest, IdsStrictlyIncreaseInCommitOrderUnderConcurrentInserts) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 150;
  std::mutex mutex;
  std::vector<std::int64_t> announced;  // in the order on_stored ran
  const StoredLogCallback on_stored = [&](const AgentLog& row) {
    std::lock_guard lock(mutex);
    announced.push_back(row.id);
  };

  std::vector<std::vector<std::int64_t>> returned(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string note = std::to_string(t) + "/" + std::to_string(i);
        Result<AgentLog> stored = insert(note, on_stored);
        if (!stored.ok()) {
          failures[t] += stored.error() + "\n";
          continue;
        }
        if (stored.value().note != note) failures[t] += "read back another row for " + note + "\n";
        {
          // Announced before the caller was answered.
          std::lock_guard lock(mutex);
          if (std::find(announced.begin(), announced.end(), stored.value().id) == announced.end()) {
            failures[t] += "answered before announced: " + note + "\n";
          }
        }
        returned[t].push_back(stored.value().id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");

  // Announcements came in strictly increasing id order, one per row.
  ASSERT_EQ(announced.size(), std::size_t{kThreads * kPerThread});
  EXPECT_TRUE(std::adjacent_find(announced.begin(), announced.end(),
                                 std::greater_equal<>()) == announced.end());
  // Each caller's ids increase too, and together they are the announced ones.
  std::set<std::int64_t> all;
  for (const auto& ids : returned) {
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end());
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all, std::set<std::int64_t>(announced.begin(), announced.end()));
  EXPECT_EQ(row_count(), kThreads * kPerThread);
}

TEST_F(LogWriterTest, AFailingRowInAGroupFailsOnlyItsOwnCaller) {
  // A row the database refuses while the rows around it are fine.
  sqlite::Connection setup = connect();
  ASSERT_TRUE(setup
                  .exec("CREATE TRIGGER refuse BEFORE INSERT ON agent_logs WHEN NEW.note = 'bad' "
                        "BEGIN SELECT RAISE(ABORT, 'refused row'); END")
                  .ok());
  std::mutex mutex;
  std::vector<std::int64_t> announced;
  const StoredLogCallback on_stored = [&](const AgentLog& row) {
    std::lock_guard lock(mutex);
    announced.push_back(row.id);
  };

  const std::vector<std::string> notes = {"a", "b", "c", "bad", "d", "e", "f"};
  std::vector<Result<AgentLog>> results = insert_as_one_group(notes, on_stored);
  std::set<std::int64_t> stored_ids;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    SCOPED_TRACE(notes[i]);
    if (notes[i] == "bad") {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error(), "refused row");
    } else {
      ASSERT_TRUE(results[i].ok()) << results[i].error();
      EXPECT_EQ(results[i].value().note, notes[i]);
      stored_ids.insert(results[i].value().id);
    }
  }
  EXPECT_EQ(row_count(), 1 + 6);  // the first row and the six good ones
  // The refused row was never announced; the others were, in id order.
  ASSERT_EQ(announced.size(), 7u);
  EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
  for (std::int64_t id : stored_ids) {
    EXPECT_NE(std::find(announced.begin(), announced.end(), id), announced.end());
  }
}

TEST_F(LogWriterTest, ARowWhoseReadBackFailsStaysStored) {
  // After the insert the row is changed into one that cannot be read as a
  // record (a level that is not text).
  sqlite::Connection setup = connect();
  ASSERT_TRUE(setup
                  .exec("CREATE TRIGGER garble AFTER INSERT ON agent_logs WHEN NEW.note = 'garbled' "
                        "BEGIN UPDATE agent_logs SET risk_level = X'00' WHERE id = NEW.id; END")
                  .ok());
  const std::string read_error = "Invalid column type Blob at index: 7, name: risk_level";

  // Alone.
  Result<AgentLog> alone = insert("garbled");
  ASSERT_FALSE(alone.ok());
  EXPECT_EQ(alone.error(), read_error);
  EXPECT_EQ(row_count(), 1);

  // Inside a group, which still commits as one transaction.
  std::atomic<int> announced{0};
  const LogWriter::Counts before = counts();
  std::vector<Result<AgentLog>> results =
      insert_as_one_group({"x", "garbled", "y"}, [&](const AgentLog&) { ++announced; });
  EXPECT_TRUE(results[0].ok());
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error(), read_error);
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(row_count(), 1 + 1 + 3);
  EXPECT_EQ(announced.load(), 3);  // the first row, x and y
  EXPECT_EQ(counts().commits - before.commits, 2u);  // the first row, then the group
}

TEST_F(LogWriterTest, OneWriterPerFileHoweverThePathIsSpelled) {
  Result<std::shared_ptr<LogWriter>> plain = LogWriter::of(path_);
  Result<std::shared_ptr<LogWriter>> dotted = LogWriter::of(dir_.path() / "." / "logs.db");
  ASSERT_TRUE(plain.ok() && dotted.ok());
  EXPECT_EQ(plain.value().get(), dotted.value().get());
}

TEST_F(LogWriterTest, TheWriteAheadLogIsEmptiedWhenIdle) {
  const std::filesystem::path wal = dir_ / "logs.db-wal";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(insert(std::string(3000, 'x')).ok());
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  // A reader that comes and goes does not keep it from being emptied.
  EXPECT_EQ(row_count(), 50);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(wal) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // Nothing was lost on the way, and writing goes on afterwards.
  EXPECT_EQ(row_count(), 50);
  ASSERT_TRUE(insert("after").ok());
  EXPECT_EQ(row_count(), 51);
}

TEST_F(LogWriterTest, RowsGoToTheFileThePathNamesNow) {
  ASSERT_TRUE(insert("into the first file").ok());
  // The files are removed while the writer and its checkpointer hold them
  // open; rows must not go on into the removed file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path_.string() + suffix);
  }
  Result<AgentLog> gone = insert("while gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "no such table: agent_logs");

  ASSERT_TRUE(ensure_log_schema(path_).ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(insert("into the new file").ok());
  EXPECT_EQ(row_count(), 20);
}

TEST(LogWriter, UnopenableFileGivesTheDatabaseText) {
  TempDir dir;
  Result<std::shared_ptr<LogWriter>> writer = LogWriter::of(dir / "missing" / "logs.db");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), "unable to open database file");
  // A file without the table cannot take rows either.
  Result<std::shared_ptr<LogWriter>> bare = LogWriter::of(dir / "bare.db");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "no such table: agent_logs");
}

}  // namespace
}  // namespace quillfen
