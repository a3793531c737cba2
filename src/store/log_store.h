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
#include <memory>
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
// number of times; nothing runs in a transaction, so steps done before a
// failure stay done.
Status ensure_log_schema(const std::filesystem::path& path);

// The path of logs.db in the data home folder, with the folder prepared
// (prepare_data_home) and the schema ensured.
Result<std::filesystem::path> open_log_database();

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
