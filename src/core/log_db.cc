#include "core/log_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/data_home.h"

namespace quillfen {
namespace {

constexpr const char* kSchemaBatch = R"sql(
CREATE TABLE IF NOT EXISTS agent_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  agent_name TEXT NOT NULL,
  project_root TEXT,
  note TEXT,
  command TEXT,
  output TEXT,
  risk_level TEXT NOT NULL DEFAULT 'safe',
  action_type TEXT NOT NULL DEFAULT 'other',
  matched_pattern TEXT,
  archived_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_timestamp ON agent_logs (timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_risk_level ON agent_logs (risk_level);
CREATE INDEX IF NOT EXISTS idx_agent_name ON agent_logs (agent_name);
CREATE TABLE IF NOT EXISTS analysis_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id TEXT NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  total_tokens INTEGER NOT NULL,
  input_cost_per_1m REAL NOT NULL,
  output_cost_per_1m REAL NOT NULL,
  estimated_cost REAL NOT NULL,
  created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);
CREATE INDEX IF NOT EXISTS idx_analysis_usage_created_at ON analysis_usage (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_analysis_usage_provider ON analysis_usage (provider_id);
)sql";

// Columns that earlier versions lacked, in the order they were added.
struct ColumnMigration {
  const char* column;
  const char* alter_sql;
};
constexpr ColumnMigration kColumnMigrations[] = {
    {"note", "ALTER TABLE agent_logs ADD COLUMN note TEXT"},
    {"matched_pattern", "ALTER TABLE agent_logs ADD COLUMN matched_pattern TEXT"},
    {"project_root", "ALTER TABLE agent_logs ADD COLUMN project_root TEXT"},
    {"archived_at", "ALTER TABLE agent_logs ADD COLUMN archived_at TEXT"},
};

// Only after the migrations: in an old file archived_at exists only then.
constexpr const char* kArchivedAtIndex =
    "CREATE INDEX IF NOT EXISTS idx_archived_at ON agent_logs (archived_at)";

}  // namespace

Status migrate_agent_logs_columns(sqlite::Connection& connection,
                                  std::string_view column,
                                  std::string_view alter_sql) {
  Result<sqlite::Statement> info = connection.prepare("PRAGMA table_info(agent_logs)");
  if (!info.ok()) return fail(info.error());
  for (;;) {
    Result<bool> row = info.value().step();
    if (!row.ok()) return fail(row.error());
    if (!row.value()) break;
    // The second column of table_info is the column's name; a row whose
    // name cannot be read as text is passed over.
    Result<std::string> name = info.value().column_text(1);
    if (name.ok() && name.value() == column) return {};
  }
  return connection.exec(alter_sql);
}

Status ensure_log_schema(const std::filesystem::path& path) {
  // SQLite would create the file with the usual mode (0644 under the usual
  // umask) and give the -wal and -shm files the same; an empty file made
  // here first is taken as a new database.
  const int created = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) ::close(created);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    keep_private(path.string() + suffix);
  }

  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  sqlite::Connection& connection = opened.value();

  // SQLite keeps the journal mode in the file, so connections opened later
  // use the write-ahead log without asking for it.
  if (Status wal = connection.exec("PRAGMA journal_mode=WAL"); !wal.ok()) return wal;
  if (Status tables = connection.exec(kSchemaBatch); !tables.ok()) return tables;
  for (const ColumnMigration& migration : kColumnMigrations) {
    Status added = migrate_agent_logs_columns(connection, migration.column,
                                              migration.alter_sql);
    if (!added.ok()) return added;
  }
  return connection.exec(kArchivedAtIndex);
}

Result<std::filesystem::path> open_log_database() {
  Result<std::filesystem::path> home = prepare_data_home();
  if (!home.ok()) return home;
  std::filesystem::path path = home.value() / "logs.db";
  if (Status schema = ensure_log_schema(path); !schema.ok()) {
    return fail(schema.error());
  }
  return path;
}

Result<LogDatabaseKeeper> LogDatabaseKeeper::open(const std::filesystem::path& path) {
  Result<std::shared_ptr<LogWriter>> writer = LogWriter::of(path);
  if (!writer.ok()) return fail(writer.error());
  return LogDatabaseKeeper(std::move(writer.value()));
}

}  // namespace quillfen
