// The writer of recorded actions: commit order, groups with a failing row,
// read-back failures, and the write-ahead log kept small.
#include "internal/log_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/stop_signal.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"
#include "store/log_store.h"
#include "internal/store_parts.h"
#include "support/temp_files.h"
#include "support/wait_until.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A write-ahead log started over holds its header and one frame of one page.
constexpr std::uintmax_t kStartedLogBytes = 32 + 24 + 4096;

// Made the default VFS while it lives: passes everything on to the one it
// replaced and counts the syncs of write-ahead-log files, whichever thread
// makes them. Connections opened under it must be closed before it ends.
class WalSyncCounter {
 public:
  WalSyncCounter() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "quillfen-wal-sync-counter";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = open;
    methods_ = make_methods();
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WalSyncCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  WalSyncCounter(const WalSyncCounter&) = delete;
  WalSyncCounter& operator=(const WalSyncCounter&) = delete;

  static int syncs() { return syncs_.load(); }

 private:
  // The real file lies right behind this header in the memory SQLite gives.
  struct File {
    sqlite3_file file;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static const sqlite3_io_methods* real_methods(sqlite3_file* file) {
    return of(file)->real()->pMethods;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    sqlite3_vfs* base = base_;
    File* wrapped = of(file);
    wrapped->wal = (flags & SQLITE_OPEN_WAL) != 0;
    wrapped->file.pMethods = nullptr;
    const int code = base->xOpen(base, name, wrapped->real(), flags, out_flags);
    if (wrapped->real()->pMethods != nullptr) wrapped->file.pMethods = &methods_;
    (void)vfs;
    return code;
  }

  static sqlite3_io_methods make_methods() {
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return real_methods(f)->xClose(of(f)->real()); };
    m.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real_methods(f)->xRead(of(f)->real(), b, n, o);
    };
    m.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real_methods(f)->xWrite(of(f)->real(), b, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real_methods(f)->xTruncate(of(f)->real(), size);
    };
    m.xSync = [](sqlite3_file* f, int flags) {
      if (of(f)->wal) ++syncs_;
      return real_methods(f)->xSync(of(f)->real(), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real_methods(f)->xFileSize(of(f)->real(), size);
    };
    m.xLock = [](sqlite3_file* f, int l) { return real_methods(f)->xLock(of(f)->real(), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return real_methods(f)->xUnlock(of(f)->real(), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real_methods(f)->xCheckReservedLock(of(f)->real(), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real_methods(f)->xFileControl(of(f)->real(), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real_methods(f)->xSectorSize(of(f)->real()); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real_methods(f)->xDeviceCharacteristics(of(f)->real());
    };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real_methods(f)->xShmMap(of(f)->real(), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real_methods(f)->xShmLock(of(f)->real(), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real_methods(f)->xShmBarrier(of(f)->real()); };
    m.xShmUnmap = [](sqlite3_file* f, int remove) {
      return real_methods(f)->xShmUnmap(of(f)->real(), remove);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
      return real_methods(f)->xFetch(of(f)->real(), o, n, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real_methods(f)->xUnfetch(of(f)->real(), o, p);
    };
    return m;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  static inline std::atomic<int> syncs_{0};
  sqlite3_vfs vfs_{};
};

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(path_);
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
  }
  LogWriter& writer() { return *store_->parts().writer; }

  // An info note through the insert; a note given a level text of its own
  // goes straight to the writer, since the insert takes only the four levels.
  Result<AgentLog> insert(const std::string& note, const StoredLogCallback& on_stored = {}) {
    auto level = levels_.find(note);
    if (level != levels_.end()) {
      LogRowToStore row;
      row.agent_name = "Codex";
      row.note = note;
      row.risk_level = level->second;
      row.action_type = "note";
      return writer().store(std::move(row), on_stored);
    }
    return insert_agent_log(*store_,
                            {.agent_name = "Codex",
                             .note = note,
                             .risk_level = RiskLevel::kInfo,
                             .action_type = ActionType::kNote},
                            on_stored);
  }

  sqlite::Connection connect() { return std::move(sqlite::Connection::open(path_).value()); }

  std::int64_t row_count() {
    sqlite::Connection connection = connect();
    auto count = connection.prepare("SELECT COUNT(*) AS n FROM agent_logs");
    EXPECT_TRUE(count.value().step_row().ok());
    return count.value().column_int64("n").value();
  }

  LogWriter::Counts counts() { return writer().counts(); }

  // Inserts `notes` from threads of their own while another connection
  // holds the write lock: a first row reaches the writer alone and waits
  // there for the lock, and the others queue up behind it meanwhile, so that
  // they reach the writer as one group once the lock is let go.
  std::vector<Result<AgentLog>> insert_as_one_group(const std::vector<std::string>& notes,
                                                    const StoredLogCallback& on_stored) {
    LogWriter* writer = &this->writer();
    sqlite::Connection holder = connect();
    EXPECT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
    const std::uint64_t taken = writer->counts().taken;
    std::thread first([&] { EXPECT_TRUE(insert("first", on_stored).ok()); });
    EXPECT_TRUE(testing::wait_until([&] { return writer->counts().taken == taken + 1; }));
    std::vector<std::optional<Result<AgentLog>>> results(notes.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      threads.emplace_back([&, i] { results[i].emplace(insert(notes[i], on_stored)); });
    }
    EXPECT_TRUE(testing::wait_until([&] { return writer->counts().queued == notes.size(); }));
    EXPECT_TRUE(holder.exec("COMMIT").ok());
    first.join();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(writer->counts().taken, taken + 1 + notes.size());
    std::vector<Result<AgentLog>> out;
    for (auto& result : results) out.push_back(std::move(*result));
    return out;
  }

  // The newest row the search index has been kept up to, by the writer's
  // upkeep while it is idle.
  std::int64_t indexed_through() {
    sqlite::Connection connection = connect();
    auto mark = connection.prepare("SELECT indexed_through FROM agent_logs_search_marks");
    EXPECT_TRUE(mark.value().step_row().ok());
    return mark.value().column_int64("indexed_through").value();
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "logs.db";
  std::shared_ptr<LogStore> store_;
  std::map<std::string, std::string> levels_;  // level texts stored as they are, by note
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
  EXPECT_TRUE(std::adjacent_find(announced.begin(), announced.end(), std::greater_equal<>()) ==
              announced.end());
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
  // A file whose levels are numbers where they can be: a level of "5" is
  // stored, and given back, as one, which a row cannot hold.
  store_.reset();
  path_ = dir_ / "numeric-levels.db";
  {
    sqlite::Connection setup = connect();
    ASSERT_TRUE(setup
                    .exec("CREATE TABLE agent_logs (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                          "timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', "
                          "'now')), agent_name TEXT NOT NULL, project_root TEXT, note TEXT, "
                          "command TEXT, output TEXT, risk_level INTEGER NOT NULL DEFAULT "
                          "'safe', action_type TEXT NOT NULL DEFAULT 'other', matched_pattern "
                          "TEXT, archived_at TEXT)")
                    .ok());
  }
  Result<std::shared_ptr<LogStore>> opened = LogStore::open(path_);
  ASSERT_TRUE(opened.ok()) << opened.error();
  store_ = opened.value();
  levels_["garbled"] = "5";
  const std::string read_error = "Invalid column type Integer at index: 7, name: risk_level";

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
  EXPECT_EQ(announced.load(), 3);                    // the first row, x and y
  EXPECT_EQ(counts().commits - before.commits, 2u);  // the first row, then the group
}

// Holds the writer's thread where it calls `wait`, until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.wait(lock, [&] { return open_; });
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool open_ = false;
};

// A large row takes the writer tens of milliseconds to write, so it is
// committed in a transaction of its own, and the ordinary rows queued
// behind it when the writer comes to it go first; it is passed over once
// only. The writer is held in a row's announcement while the rows of a
// case queue up in the order given; what each row's announcement sees of
// the writer's commits tells the transactions apart, the ids their order.
TEST_F(LogWriterTest, OrdinaryRowsQueuedBehindALargeOneAreNotHeldByItsWrite) {
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // while the writer announces the row before
    // Queued while the writer announces the first group after them.
    std::vector<std::string> then;
    std::vector<std::vector<std::string>> transactions;  // in the order of ids
  };
  // Rows named L... are large.
  const Case cases[] = {
      {"an ordinary row behind a large one", {"L1", "s1"}, {}, {{"s1"}, {"L1"}}},
      {"ordinary rows on both sides", {"s1", "L1", "s2"}, {}, {{"s1", "s2"}, {"L1"}}},
      {"two large rows", {"L1", "L2", "s1", "s2"}, {}, {{"s1", "s2"}, {"L1"}, {"L2"}}},
      {"large rows alone", {"L1", "L2"}, {}, {{"L1"}, {"L2"}}},
      {"passed over once only", {"L1", "s1"}, {"s2"}, {{"s1"}, {"L1"}, {"s2"}}},
  };
  const auto text_of = [](const std::string& name) {
    return name[0] == 'L' ? name + std::string(1u << 20, 'x') : name;
  };
  LogWriter* writer = &this->writer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate before, after;
    std::mutex mutex;
    // By id: the row's name and the writer's commits when it was announced.
    std::map<std::int64_t, std::pair<std::string, std::uint64_t>> announced;
    const StoredLogCallback on_stored = [&](const AgentLog& row) {
      const std::string name = row.note->substr(0, row.note->find('x'));
      if (name == "first") return before.wait();
      bool first_after;
      {
        std::lock_guard lock(mutex);
        first_after = announced.empty();
        if (name != "first") announced[row.id] = {name, writer->counts().commits};
      }
      if (first_after && !c.then.empty()) after.wait();
    };
    const auto queue_up = [&](const std::vector<std::string>& names,
                              std::vector<std::thread>& threads) {
      const std::size_t queued = writer->counts().queued;
      for (std::size_t i = 0; i < names.size(); ++i) {
        threads.emplace_back([&, name = names[i]] {
          Result<AgentLog> stored = insert(text_of(name), on_stored);
          EXPECT_TRUE(stored.ok()) << stored.error();
        });
        EXPECT_TRUE(testing::wait_until([&] { return writer->counts().queued == queued + i + 1; }));
      }
    };

    std::vector<std::thread> threads;
    threads.emplace_back([&] { EXPECT_TRUE(insert("first", on_stored).ok()); });
    EXPECT_TRUE(testing::wait_until([&] { return before.held(); }));
    queue_up(c.queued, threads);
    before.open();
    if (!c.then.empty()) {
      EXPECT_TRUE(testing::wait_until([&] { return after.held(); }));
      queue_up(c.then, threads);
      after.open();
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::vector<std::string>> transactions;
    std::uint64_t last_commit = 0;
    for (const auto& [id, row] : announced) {
      if (transactions.empty() || row.second != last_commit) transactions.emplace_back();
      transactions.back().push_back(row.first);
      last_commit = row.second;
    }
    EXPECT_EQ(transactions, c.transactions);
  }
}

// The writer is what every caller waits for, so a large row must cost it
// no more than writing it: the row is given back without its pages being
// read from the file again, and keeping the search index afterwards does
// not read its texts either. The bytes the writer's thread reads show it.
// The folder in /proc of the writer's thread.
std::filesystem::path writer_thread() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "quillfen-writer") return task.path();
  }
  return {};
}

TEST_F(LogWriterTest, ALargeRowIsStoredWithoutTheWriterReadingItBack) {
  const auto writer_bytes_read = [] {
    return testing::io_counter(writer_thread() / "io", "rchar:");
  };
  ASSERT_TRUE(insert("first").ok());  // the writer's statements are ready
  const std::uint64_t before = writer_bytes_read();
  constexpr std::size_t kLarge = 16u << 20;
  Result<AgentLog> stored = insert_agent_log(*store_, {.agent_name = "Codex",
                                                       .command = "cat big.log",
                                                       .output = std::string(kLarge, 'x'),
                                                       .risk_level = RiskLevel::kInfo,
                                                       .action_type = ActionType::kShellExecute});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value().output->size(), kLarge);
  EXPECT_EQ(stored.value().risk_level, "info");
  EXPECT_EQ(stored.value().action_type, "shell_execute");
  // The writer keeps the index once it has been idle for a moment.
  ASSERT_TRUE(testing::wait_until([&] { return indexed_through() >= stored.value().id; }));
  EXPECT_LT(writer_bytes_read() - before, kLarge / 4);
}

// Nor does the writer take fresh memory for a large row's record: the
// caller made it ready before handing the row over, so the writer only
// copies. The pages the writer's thread is first given show it.
TEST_F(LogWriterTest, ALargeRowIsBuiltInMemoryTheCallerMadeReady) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory is given page by page on first use";
#endif
  const auto writer_page_faults = [] {
    std::ifstream stat(writer_thread() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt.
    for (int i = 0; i < 8; ++i) fields >> field;
    return std::stoull(field);
  };
  ASSERT_TRUE(insert("first").ok());
  const std::uint64_t before = writer_page_faults();
  constexpr std::size_t kLarge = 16u << 20;  // 4,096 pages of 4 KiB
  ASSERT_TRUE(insert(std::string(kLarge, 'n')).ok());
  EXPECT_LT(writer_page_faults() - before, 1000u);
}

// A second store on the same file (its path spelled otherwise) writes
// into that file beside the first, and each reads what the other stored.
// A row that comes alone, the writer asleep and idle for a while, is
// committed on its caller's thread, with no hand-off to the writer and
// back; it is stored, announced and indexed like any other, also when the
// caller's request has been asked to stop (its row still stands).
TEST_F(LogWriterTest, ALoneRowIsCommittedOnItsCallersThread) {
  struct Case {
    const char* name;
    bool stop_raised;
  };
  const Case cases[] = {{"an ordinary caller", false}, {"a caller asked to stop", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StopSignal signal;
    if (c.stop_raised) signal.raise();
    std::thread::id announced_on;
    std::optional<Result<AgentLog>> lone;
    // Every try is a row of its own; the next comes only once the writer
    // has had a spell without rows, as a lone call finds it.
    auto last_try = std::chrono::steady_clock::now();
    const bool alone = testing::wait_until([&] {
      if (std::chrono::steady_clock::now() - last_try < 50ms) return false;
      StopScope scope(&signal);
      lone.emplace(insert(std::string("alone: ") + c.name,
                          [&](const AgentLog&) { announced_on = std::this_thread::get_id(); }));
      last_try = std::chrono::steady_clock::now();
      return !lone->ok() || announced_on == std::this_thread::get_id();
    });
    EXPECT_TRUE(alone);
    ASSERT_TRUE(lone->ok()) << lone->error();
    EXPECT_EQ(lone->value().note, std::optional<std::string>(std::string("alone: ") + c.name));
    const std::int64_t id = lone->value().id;
    EXPECT_TRUE(testing::wait_until([&] { return indexed_through() >= id; }));
    // The writer goes on with the rows that come after it.
    Result<AgentLog> next = insert("after the lone row");
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_GT(next.value().id, id);
  }
}

// Once the index holds every row, what is left of its upkeep (merging its
// pieces) waits for the writer's long idle spell, and the writer sleeps
// until then: it took a step that found nothing to do every 10 ms, a
// wake-up a hundred times a second for as long as rows came a second or
// less apart.
TEST_F(LogWriterTest, AWriterWithOnlyMergesLeftSleepsUntilItsLongIdleSpell) {
  // A file's first rows are merged at once, until the index has caught up
  // with the file; the rows of the later tries leave merges for the spell.
  // A try counts only when its whole window falls before the spell: on a
  // loaded machine the index may be kept up late.
  int quiet_tries = 0;
  bool woke = false;
  const bool tried = testing::wait_until(
      [&] {
        Result<AgentLog> row = insert("a row to index");
        const auto stored_at = std::chrono::steady_clock::now();
        if (!row.ok()) return false;
        if (!testing::wait_until([&] { return indexed_through() >= row.value().id; })) {
          return false;
        }
        const std::uint64_t steps = counts().upkeep_steps;
        std::this_thread::sleep_until(stored_at + 600ms);  // a window, before the spell
        if (std::chrono::steady_clock::now() - stored_at > 900ms) return false;
        // The step that indexed the row may still be counting itself.
        woke = counts().upkeep_steps > steps + 1;
        return woke || ++quiet_tries == 3;
      },
      30s);
  EXPECT_TRUE(tried);
  EXPECT_FALSE(woke);
}

TEST_F(LogWriterTest, TwoStoresOnOneFileShareItHoweverThePathIsSpelled) {
  Result<std::shared_ptr<LogStore>> dotted = LogStore::open(dir_.path() / "." / "logs.db");
  ASSERT_TRUE(dotted.ok()) << dotted.error();
  Result<AgentLog> first = insert("through the first store");
  Result<AgentLog> second = insert_agent_log(*dotted.value(), {.agent_name = "Codex",
                                                               .note = "through the second",
                                                               .risk_level = RiskLevel::kInfo,
                                                               .action_type = ActionType::kNote});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_LT(first.value().id, second.value().id);
  EXPECT_EQ(row_count(), 2);
  dotted.value().reset();
  ASSERT_TRUE(insert("after the second store closed").ok());
  EXPECT_EQ(row_count(), 3);
}

TEST_F(LogWriterTest, TheWriteAheadLogIsEmptiedWhenIdle) {
  const std::filesystem::path wal = dir_ / "logs.db-wal";
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(insert(std::string(3000, 'x')).ok());
  ASSERT_GT(std::filesystem::file_size(wal), kStartedLogBytes);
  // A reader that comes and goes does not keep it from being emptied.
  EXPECT_EQ(row_count(), 50);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::file_size(wal) > kStartedLogBytes &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(std::filesystem::file_size(wal), kStartedLogBytes);
  // Nothing was lost on the way, and writing goes on afterwards.
  EXPECT_EQ(row_count(), 50);
  ASSERT_TRUE(insert("after").ok());
  EXPECT_EQ(row_count(), 51);
}

// The first commit into an emptied log would write the log's header and
// wait for the disk to take it; that must not fall on the first caller after
// a quiet spell.
TEST(LogWriterIdle, TheFirstRowAfterAQuietSpellWaitsForNoSync) {
  WalSyncCounter counter;
  TempDir dir;
  const std::filesystem::path path = dir / "logs.db";
  const std::filesystem::path wal = dir / "logs.db-wal";
  {
    Result<std::shared_ptr<LogStore>> store = LogStore::open(path);
    ASSERT_TRUE(store.ok()) << store.error();
    const auto insert = [&](const char* note) {
      return insert_agent_log(*store.value(), {.agent_name = "Codex",
                                               .note = std::string(note),
                                               .risk_level = RiskLevel::kInfo,
                                               .action_type = ActionType::kNote});
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(insert("before the quiet spell").ok());
    ASSERT_GT(std::filesystem::file_size(wal), kStartedLogBytes);

    // Quiet until the log has been emptied and started again, and the
    // checkpointer has stopped syncing. Emptied but not yet started (a
    // log of no bytes), the log would still make the next commit sync: on
    // a loaded machine the checkpointer may take a while between the two.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int seen = -1;
    while (
        std::chrono::steady_clock::now() < deadline &&
        (std::filesystem::file_size(wal) != kStartedLogBytes || seen != WalSyncCounter::syncs())) {
      seen = WalSyncCounter::syncs();
      std::this_thread::sleep_for(300ms);
    }
    ASSERT_EQ(std::filesystem::file_size(wal), kStartedLogBytes);

    const int before = WalSyncCounter::syncs();
    Result<AgentLog> stored = insert("after the quiet spell");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(WalSyncCounter::syncs(), before);
    EXPECT_EQ(stored.value().note, std::optional<std::string>("after the quiet spell"));
  }
  // Every connection under the counter is closed before it goes.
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
  Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(dir / "missing" / "logs.db");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), "unable to open database file");
  // A file without the table cannot take rows either.
  Result<std::unique_ptr<LogWriter>> bare = LogWriter::open(dir / "bare.db");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "no such table: agent_logs");
}

}  // namespace
}  // namespace quillfen
