// The event store's database file, logs.db in the data home folder: its two
// tables (agent_logs for recorded actions, analysis_usage for the token use
// of AI reviews), their indexes, the column migrations that bring a file
// written by an earlier version up to date, and the write-ahead-log journal.
//
// There is no shared connection: every operation opens its own connection
// on the file's path (sqlite.h) and closes it when done. SQLite's file
// locking and the busy timeout serialise writers; no lock of the program's
// own guards the database.
#ifndef QUILLFEN_CORE_LOG_DB_H
#define QUILLFEN_CORE_LOG_DB_H

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "core/sqlite.h"

namespace quillfen {

// Creates what is missing of the schema in the file at `path` (the file
// too), runs the column migrations and sets the WAL journal mode. Safe to
// run any number of times; nothing runs in a transaction, so steps done
// before a failure stay done.
Status ensure_log_schema(const std::filesystem::path& path);

// Runs `alter_sql` once unless agent_logs already has a column named exactly
// `column` (byte for byte, case-sensitive).
Status migrate_agent_logs_columns(sqlite::Connection& connection,
                                  std::string_view column,
                                  std::string_view alter_sql);

// The path of logs.db in the data home folder, with the folder (and its
// parents) created and the schema ensured.
Result<std::filesystem::path> open_log_database();

// Holds one idle connection to the database for as long as it lives and
// serves no operation. While any connection stays open, the one that each
// operation closes is not the last, so SQLite keeps the write-ahead log
// instead of checkpointing and deleting it on every close; that cost would
// otherwise dominate every insert. The server keeps one for its whole life.
class LogDatabaseKeeper {
 public:
  static Result<LogDatabaseKeeper> open(const std::filesystem::path& path);

 private:
  explicit LogDatabaseKeeper(sqlite::Connection connection)
      : connection_(std::move(connection)) {}
  sqlite::Connection connection_;
};

}  // namespace quillfen

#endif  // QUILLFEN_CORE_LOG_DB_H
