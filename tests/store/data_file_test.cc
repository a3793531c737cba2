// The event store's files under what users, backup tools and database
// browsers do to them: a stop leaves no log behind, a file replaced under
// the running store neither crashes it nor takes rows into nowhere, and an
// outside reader does not slow the writer down.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/log_writer.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"
#include "store/log_queries.h"
#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

Result<AgentLog> insert(LogStore& store, const std::string& note) {
  return insert_agent_log(store, {.agent_name = "Codex",
                                  .note = note,
                                  .output = std::string(2000, 'o'),
                                  .risk_level = RiskLevel::kInfo,
                                  .action_type = ActionType::kNote});
}

std::shared_ptr<LogStore> open_store(const fs::path& db) {
  Result<std::shared_ptr<LogStore>> opened = LogStore::open(db);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return opened.ok() ? opened.value() : nullptr;
}

// The notes stored in the file at `db`, read through a connection of its own.
std::vector<std::string> notes_in(const fs::path& db) {
  std::vector<std::string> notes;
  Result<sqlite::Connection> c = sqlite::Connection::open(db);
  if (!c.ok()) return notes;
  Result<sqlite::Statement> s = c.value().prepare("SELECT note FROM agent_logs ORDER BY id");
  if (!s.ok()) return notes;
  while (true) {
    Result<bool> row = s.value().step();
    if (!row.ok() || !row.value()) break;
    notes.push_back(s.value().column_optional_text("note").value().value_or(""));
  }
  return notes;
}

std::string integrity(const fs::path& db) {
  Result<sqlite::Connection> c = sqlite::Connection::open(db);
  if (!c.ok()) return c.error();
  Result<sqlite::Statement> s = c.value().prepare("PRAGMA integrity_check");
  if (!s.ok()) return s.error();
  if (Status row = s.value().step_row(); !row.ok()) return row.error();
  return s.value().column_text(0).value();
}

std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool companions_exist(const fs::path& db) {
  return fs::exists(db.string() + "-wal") || fs::exists(db.string() + "-shm");
}

// A database of its own with `rows` rows, closed (no -wal beside it).
void make_database(const fs::path& db, int rows, const std::string& prefix) {
  {
    std::shared_ptr<LogStore> store = open_store(db);
    ASSERT_TRUE(store);
    for (int i = 0; i < rows; ++i) ASSERT_TRUE(insert(*store, prefix + std::to_string(i)).ok());
  }
  ASSERT_FALSE(companions_exist(db));
}

TEST(DataFiles, AStopLeavesNoLogAndAFileCopiedInMeanwhileIsReadWhole) {
  TempDir dir;
  const fs::path db = dir / "logs.db";
  {
    std::shared_ptr<LogStore> store = open_store(db);
    ASSERT_TRUE(store);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(insert(*store, "served " + std::to_string(i)).ok());
    // A listing, as the page makes one, leaves a kept reader behind.
    ApiReply listed = handle_list_logs(*store, {{"limit", "50"}});
    ASSERT_EQ(listed.status, 200) << listed.envelope().dump();
    EXPECT_TRUE(companions_exist(db));
  }
  EXPECT_FALSE(companions_exist(db)) << "the server's end closes every connection";

  // A backup put in place while stopped is what the next start reads, whole.
  const fs::path backup = dir / "backup.db";
  make_database(backup, 300, "backup ");
  fs::copy_file(backup, db, fs::copy_options::overwrite_existing);
  std::shared_ptr<LogStore> store = open_store(db);
  ASSERT_TRUE(store);
  ApiReply listed = handle_list_logs(*store, {{"limit", "1000"}});
  ASSERT_EQ(listed.status, 200) << listed.envelope().dump();
  EXPECT_EQ(listed.envelope()["data"].size(), 300u);
  EXPECT_EQ(notes_in(db).size(), 300u);
  EXPECT_EQ(integrity(db), "ok");
}

TEST(DataFiles, ARecreatedFileIsItsOwnersAlone) {
  TempDir dir;
  const fs::path db = dir / "logs.db";
  std::shared_ptr<LogStore> store = open_store(db);
  ASSERT_TRUE(store);
  ASSERT_TRUE(insert(*store, "first").ok());
  fs::remove(db);
  EXPECT_FALSE(insert(*store, "into the recreated file").ok());  // no table there yet
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = db.string() + suffix;
    if (!fs::exists(file)) continue;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
  EXPECT_TRUE(fs::exists(db));
}

// What the user does to logs.db while the store runs.
enum class Change {
  kTruncateInPlace,
  kCopyOverInPlace,
  kValidFileRenamedOver,
  kGarbageRenamedOver
};
// What the store is doing meanwhile.
enum class Load { kListing, kWriters };

struct ReplacedCase {
  const char* name;
  Change change;
  Load load;
};

class FileChangedUnderTheStore : public ::testing::TestWithParam<ReplacedCase> {};

TEST_P(FileChangedUnderTheStore, LivesAndStoresOnlyWhatCanBeReadBack) {
  const ReplacedCase& c = GetParam();
  TempDir dir;
  const fs::path db = dir / "logs.db";
  const fs::path replacement = dir / "replacement.db";
  make_database(replacement, 40, "replacement ");
  if (c.change == Change::kGarbageRenamedOver) {
    std::mt19937 random(7);
    std::string garbage(256 * 1024, '\0');
    for (char& ch : garbage) ch = static_cast<char>(random());
    std::ofstream(replacement, std::ios::binary | std::ios::trunc) << garbage;
  }
  const std::string replacement_bytes = bytes_of(replacement);

  std::shared_ptr<LogStore> store = open_store(db);
  ASSERT_TRUE(store);
  // Some megabytes, so that a listing searching them is under way when
  // the file changes.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(insert(*store, "before " + std::to_string(i)).ok());

  // Rows whose insert began after the change was made, and were answered as
  // stored.
  std::atomic<bool> changed{false};
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::string> stored_after;
  std::atomic<int> failed_after{0};
  const auto post = [&](const std::string& note) {
    const bool after = changed.load();
    Result<AgentLog> stored = insert(*store, note);
    if (!after) return;
    if (stored.ok()) {
      std::lock_guard lock(mutex);
      stored_after.push_back(note);
    } else {
      ++failed_after;
    }
  };
  std::vector<std::thread> load;
  if (c.load == Load::kListing) {
    load.emplace_back([&] {
      while (!done) {
        (void)handle_list_logs(*store, {{"limit", "500"}, {"search", "no such text"}});
      }
    });
  } else {
    for (int t = 0; t < 4; ++t) {
      load.emplace_back([&, t] {
        for (int i = 0; !done; ++i) post("writer " + std::to_string(t) + "/" + std::to_string(i));
      });
    }
  }
  std::this_thread::sleep_for(200ms);

  switch (c.change) {
    case Change::kTruncateInPlace:
      ASSERT_EQ(::truncate(db.c_str(), static_cast<off_t>(fs::file_size(db) / 2)), 0);
      break;
    case Change::kCopyOverInPlace: {
      std::ofstream out(db, std::ios::binary | std::ios::trunc);
      out << replacement_bytes;
      break;
    }
    case Change::kValidFileRenamedOver:
    case Change::kGarbageRenamedOver: fs::rename(replacement, db); break;
  }
  changed = true;
  for (int i = 0; i < 50; ++i) post("after " + std::to_string(i));
  std::this_thread::sleep_for(300ms);
  done = true;
  for (std::thread& thread : load) thread.join();
  store.reset();

  if (c.change == Change::kTruncateInPlace || c.change == Change::kCopyOverInPlace) {
    // Written over in place, the file is the same file to the store, which
    // cannot tell the user's bytes from another program's proper writes: it
    // must live through it (a mapped read of the lost part would end the
    // process) and answer every call, which it has done to get here.
    return;
  }
  // Every row answered as stored is in the file the path names.
  const std::vector<std::string> notes = notes_in(db);
  std::vector<std::string> missing;
  for (const std::string& note : stored_after) {
    if (std::find(notes.begin(), notes.end(), note) == notes.end()) missing.push_back(note);
  }
  EXPECT_EQ(missing.size(), 0u) << "of " << stored_after.size() << " answered as stored, first "
                                << (missing.empty() ? "" : missing.front()) << "; the file holds "
                                << notes.size() << " rows; integrity: " << integrity(db);
  if (c.change == Change::kValidFileRenamedOver) {
    EXPECT_EQ(integrity(db), "ok");
    EXPECT_GE(stored_after.size(), 50u) << "rows go on into the new file";
    std::size_t kept = 0;
    for (const std::string& note : notes) {
      EXPECT_NE(note.rfind("before ", 0), 0u) << "an old row went into the new file";
      if (note.rfind("replacement ", 0) == 0) ++kept;
    }
    EXPECT_EQ(kept, 40u) << "the new file's own rows are all there";
  } else {
    EXPECT_TRUE(stored_after.empty());
    EXPECT_GE(failed_after.load(), 50);
    EXPECT_EQ(bytes_of(db), replacement_bytes) << "the user's file is left as it is";
  }
}

// A database browser left open on the file holds a read transaction, from
// another process: checkpoints cannot copy past it, and the log grows.
// The writer goes on at its usual pace, reports the long log, and loses
// nothing.
TEST(DataFiles, AnOutsideReaderDoesNotHoldTheWriterBack) {
  TempDir dir;
  const fs::path db = dir / "logs.db";
  const fs::path debug_log = dir / "mcp_debug.log";
  {
    // Closed again, with its threads, before the fork.
    std::shared_ptr<LogStore> store = open_store(db);
    ASSERT_TRUE(store);
    ASSERT_TRUE(insert(*store, "seen by the reader").ok());
  }

  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Forked before this test starts threads of its own.
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    sqlite3* connection = nullptr;
    char byte = 0;
    const bool held =
        sqlite3_open_v2(db.c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(connection, "BEGIN; SELECT COUNT(*) FROM agent_logs", nullptr, nullptr,
                     nullptr) == SQLITE_OK;
    byte = held ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);  // until the parent lets go
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  std::shared_ptr<LogStore> store;
  const auto post_small = [&](const char* what) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
      Result<AgentLog> stored = insert(*store, what + std::to_string(i));
      EXPECT_TRUE(stored.ok()) << stored.error();
    }
    return std::chrono::steady_clock::now() - started;
  };
  std::chrono::steady_clock::duration usual{};
  std::chrono::steady_clock::duration held{};
  {
    store = open_store(db);
    ASSERT_TRUE(store);
    usual = post_small("while the log is short ");
    // 70 MiB of rows at once, past the log's hard size: no checkpoint can
    // copy them while the reader holds its snapshot.
    Result<sqlite::Connection> bulk = sqlite::Connection::open(db);
    ASSERT_TRUE(bulk.ok());
    ASSERT_TRUE(bulk.value()
                    .exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "WHERE x < 70) INSERT INTO agent_logs (agent_name, note, output) "
                          "SELECT 'Codex', 'bulk', randomblob(1048576) FROM c")
                    .ok());
    held = post_small("while the log is long ");
    store.reset();
  }
  // A store opened and closed for each insert: its writer must end while
  // its thread would otherwise still wait on the long log.
  for (int i = 0; i < 5; ++i) {
    std::shared_ptr<LogStore> alone = open_store(db);
    ASSERT_TRUE(alone);
    ASSERT_TRUE(insert(*alone, "alone " + std::to_string(i)).ok());
  }
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(reader, &status, 0);

  // Held back up to 2 s per group once the log was long, 50 rows took many
  // seconds; at the usual pace they take about as long as before.
  EXPECT_LT(held, usual * 20 + 2s) << "usual " << usual.count() << " ns";
  EXPECT_NE(bytes_of(debug_log).find("write-ahead log is long"), std::string::npos)
      << bytes_of(debug_log);
  EXPECT_EQ(notes_in(db).size(), std::size_t{1 + 50 + 70 + 50 + 5});
  EXPECT_EQ(integrity(db), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileChangedUnderTheStore,
    ::testing::Values(
        ReplacedCase{"TruncateWhileListing", Change::kTruncateInPlace, Load::kListing},
        ReplacedCase{"TruncateWhileWriting", Change::kTruncateInPlace, Load::kWriters},
        ReplacedCase{"CopyOverWhileListing", Change::kCopyOverInPlace, Load::kListing},
        ReplacedCase{"CopyOverWhileWriting", Change::kCopyOverInPlace, Load::kWriters},
        ReplacedCase{"RenameValidWhileListing", Change::kValidFileRenamedOver, Load::kListing},
        ReplacedCase{"RenameValidWhileWriting", Change::kValidFileRenamedOver, Load::kWriters},
        ReplacedCase{"RenameGarbageWhileListing", Change::kGarbageRenamedOver, Load::kListing},
        ReplacedCase{"RenameGarbageWhileWriting", Change::kGarbageRenamedOver, Load::kWriters}),
    [](const ::testing::TestParamInfo<ReplacedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace quillfen
