// The event store's database file, logs.db in the data home folder: its two
// tables (agent_logs for recorded actions, analysis_usage for the token use
// of AI reviews), their indexes, the column migrations that bring a file
// written by an earlier version up to date, and the write-ahead-log journal.
//
// Recorded actions are written by the file's one writer (log_writer.h),
// which owns its connection and commits the rows of concurrent callers
// together; a checkpointer beside it keeps the write-ahead log small. Every
// other operation (reads, the log API's changes, the re-assessment, the
// analysis records) opens its own connection on the file's path (sqlite.h)
// and closes it when done; SQLite's file locking and the busy timeout
// serialise those writes with the writer's.
//
// The file and its -wal and -shm companions (which SQLite creates with the
// main file's mode) hold recorded commands and file contents: the file is
// created readable by its owner only, and a looser existing one tightened.
#ifndef QUILLFEN_STORE_LOG_STORE_H
#define QUILLFEN_STORE_LOG_STORE_H

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillfen {

class LogWriter;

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

// The path of logs.db in the data home folder, with the folder prepared
// (prepare_data_home) and the schema ensured.
Result<std::filesystem::path> prepare_log_database_path();

// What a LogUpkeep is given.
struct LogUpkeepOptions {
  // The workspace root of the label pass (reassess.h).
  std::string root;
  // Where a failure of the upkeep is noted; empty: nowhere.
  std::filesystem::path debug_log_path;
  // Called on the upkeep's thread before each of its steps, with the
  // step's name ("summaries" before each step of the fill, an index's
  // name, "labels"); the upkeep takes the step only after it returns.
  // While it runs, stop_requested() (base/stop_signal.h) tells of a stop.
  std::function<void(std::string_view step)> before_step;
};

// The work that a start on a file with many rows leaves undone, on a
// thread of the store's: the summaries filled in short transactions (hook
// calls are stored in between), then the missing indexes one at a time,
// with the label pass of reassess.h after the index it reads. A file that
// has everything leaves it only the label pass, which that index makes
// quick: it then runs at once, on the calling thread, and no thread is
// started. A failure ends it (answers stay right; the next start takes the
// work up again where it was left).
class LogUpkeep {
 public:
  static Result<std::unique_ptr<LogUpkeep>> start(const std::filesystem::path& path,
                                                  LogUpkeepOptions options);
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
Status run_log_upkeep(const std::filesystem::path& path, const LogUpkeepOptions& options);

// Keeps the database file's writer (and with it its checkpointer) running
// for as long as it lives, so that inserts do not start and end one each
// time, the write-ahead log is looked after in the background and the
// writer keeps the search index up to date while it is idle
// (log_search.h). The server keeps one for its whole life.
class LogDatabaseKeeper {
 public:
  static Result<LogDatabaseKeeper> open(const std::filesystem::path& path);

 private:
  explicit LogDatabaseKeeper(std::shared_ptr<LogWriter> writer) : writer_(std::move(writer)) {}
  std::shared_ptr<LogWriter> writer_;
};

}  // namespace quillfen

#endif  // QUILLFEN_STORE_LOG_STORE_H
