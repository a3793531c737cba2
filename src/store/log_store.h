// The event store: the database file logs.db in the data home folder, as
// one object that owns everything the process keeps open on it. Its two
// tables hold the recorded actions (agent_logs) and the token use of AI
// reviews (analysis_usage); the schema's indexes, the column migrations that
// bring a file written by an earlier version up to date, and the
// write-ahead-log journal come with it.
//
// A LogStore owns the file's one writer (which owns its connection and
// commits the rows of concurrent callers together) and the checkpointer
// beside it that keeps the write-ahead log small, the readers it keeps open
// for the listings, and the upkeep below. Every query and change goes
// through the store (agent_log.h, log_queries.h, usage_store.h): the log
// API's changes, the re-assessment and the analysis records open a
// connection of their own on the store's file and close it when done;
// SQLite's file locking and the busy timeout serialise those writes with
// the writer's.
//
// A file replaced, truncated or deleted under the program is met where it
// is found: the writer and the kept readers check before each use that the
// path still names the file they have open, and a connection on a file
// that has come to stand at the path opens only once every connection on
// the file it replaced is closed (internal/file_claims.h).
//
// The file and its -wal and -shm companions (which SQLite creates with the
// main file's mode) hold recorded commands and file contents: the file is
// created readable by its owner only, and a looser existing one tightened.
#ifndef QUILLFEN_STORE_LOG_STORE_H
#define QUILLFEN_STORE_LOG_STORE_H

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

// Creates what is missing of the schema in the file at `path` (the file
// too, mode 0600), runs the column migrations and sets the WAL journal
// mode; an existing file and its companions lose any group and other
// permissions, and the -wal and -shm files get their owner's read and
// write back. A file that cannot be written (SQLite opens it read-only, or
// its write lock cannot be taken) fails the call with SQLite's own text,
// "attempt to write a readonly database" for the first. Safe to run any
// number of times; steps done before a failure stay done.
//
// It does only what costs little however many rows the file has: for a
// file of more than a few thousand rows, what reads the whole table (the
// summaries' fill and the indexes an older file lacks) is left to the
// upkeep below. The answers are right meanwhile, only slower.
Status ensure_log_schema(const std::filesystem::path& path);

// What a LogUpkeep is given.
struct LogUpkeepOptions {
  // The workspace root of the label pass (reassess.h).
  std::string root;
  // Where a failure of the upkeep is noted; empty: nowhere.
  std::filesystem::path debug_log_path;
  // Called on the upkeep's thread before each of its steps, with the
  // step's name ("summaries" before each step of the summaries' fill,
  // "blocks" before each of the block counts', an index's name, "labels"); the upkeep takes the
  // step only after it returns. While it runs, stop_requested() (base/stop_signal.h) tells of a
  // stop.
  std::function<void(std::string_view step)> before_step;
};

// The work that a start on a file with many rows leaves undone, on a
// thread of the store's: the summaries and the block counts filled in
// short transactions, in turn (hook calls are stored in between), then the
// missing indexes one at a time, with the label pass of reassess.h after
// the index it reads. A file that has everything leaves it only the label
// pass, which that index makes quick: it then runs at once, on the calling
// thread, and no thread is started. A failure ends it (answers stay right;
// the next start takes the work up again where it was left).
class LogStore;
class LogUpkeep {
 public:
  // The store must outlive it (the store's own start_upkeep sees to it).
  static Result<std::unique_ptr<LogUpkeep>> start(LogStore& store, LogUpkeepOptions options);
  // Stops it.
  ~LogUpkeep();
  LogUpkeep(const LogUpkeep&) = delete;
  LogUpkeep& operator=(const LogUpkeep&) = delete;

  // Asks the upkeep to stop and waits for its thread: the statement under
  // way is interrupted (rolled back) within milliseconds, and what
  // committed before stays. The next start goes on from there.
  void stop();
  // True once the thread has ended: all done, failed or stopped.
  bool finished() const;
  // Its failure, once finished; success when it was done or stopped.
  Status outcome() const;

 private:
  LogUpkeep() = default;
  struct Running;
  std::unique_ptr<Running> running_;
};

// The upkeep's work on the calling thread, to its end (or until the
// thread's stop signal is raised).
Status run_log_upkeep(LogStore& store, const LogUpkeepOptions& options);

class LogStore {
 public:
  // Ensures the schema of the file at `path` (ensure_log_schema), then
  // starts its writer and checkpointer. The error is the first failed
  // step's own text.
  static Result<std::shared_ptr<LogStore>> open(const std::filesystem::path& path);
  // The store of logs.db in the data home folder, with the folder prepared
  // (prepare_data_home).
  static Result<std::shared_ptr<LogStore>> open_in_data_home();

  // Stops the upkeep, waits for the rows handed to the writer, and closes
  // the file's connections (those lent out when they come back), so that
  // no -wal or -shm file is left.
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  const std::filesystem::path& path() const;

  // Starts the upkeep with `options`, after stopping one started before.
  // The error is its start's; the store answers right without it.
  Status start_upkeep(LogUpkeepOptions options);
  // Stops the upkeep under way, if any (LogUpkeep::stop).
  void stop_upkeep();

  // The store's insides, for its own library (internal/store_parts.h),
  // where open() assembles them.
  struct Parts;
  explicit LogStore(std::unique_ptr<Parts> parts);
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// The data home's store for a program whose data home may not be ready
// when it starts: opened by the first call that succeeds, and from then on
// the same store for every caller while this object lives. A failed call
// leaves nothing open, and the next one tries again.
class DataHomeLogStore {
 public:
  Result<std::shared_ptr<LogStore>> get();

 private:
  std::mutex mutex_;
  std::shared_ptr<LogStore> store_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_STORE_H
