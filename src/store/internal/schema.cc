#include "internal/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/log_search.h"
#include "settings/data_home.h"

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

// Start-up looks for critical and warning rows without a rule label; this
// index holds only those rows (normally none), so the look costs nothing
// however large the table is. Its condition is the look's own, term for
// term, which is what lets SQLite take the index for it.
constexpr const char* kUnlabelledIndex =
    "CREATE INDEX IF NOT EXISTS idx_unlabelled_risk ON agent_logs (id) "
    "WHERE (matched_pattern IS NULL OR TRIM(matched_pattern) = '') "
    "AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')";

// The agent filter compares names as LOWER(TRIM(agent_name)); an index on
// exactly that lets a listing of a rare agent read only that agent's rows.
constexpr const char* kFoldedAgentIndex =
    "CREATE INDEX IF NOT EXISTS idx_agent_folded ON agent_logs (LOWER(TRIM(agent_name)))";

// A page of the list by level and archive state, deep or not, is found in
// this index alone: it holds what those filters test, in the list's
// order, so a page far down steps over index entries of some tens of bytes
// instead of looking up every row it passes. Made with the table, or for a
// file small enough that making it is quick; a larger older file goes on
// with the timestamp index (each row it passes looked up in the table).
constexpr const char* kListingIndex =
    "CREATE INDEX idx_listing ON agent_logs (timestamp DESC, id, archived_at, risk_level)";
constexpr std::int64_t kMostRowsToIndexAtStart = 200000;

// The figures that every page load asks for (counts by level, agent names,
// project roots) would each read the whole table. Triggers keep them in
// small tables instead, in the transaction that changes the rows, so they
// are always exactly what a count over agent_logs would give. The level is
// kept as the listing compares it, LOWER(TRIM(risk_level)); names and
// roots carry the number of rows that hold them and go when it reaches 0.
constexpr const char* kSummaryTables = R"sql(
CREATE TABLE agent_logs_counts (
  archived INTEGER NOT NULL,
  level TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (archived, level)
) WITHOUT ROWID;
CREATE TABLE agent_logs_agents (name TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE agent_logs_projects (root TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO agent_logs_counts (archived, level, n)
  SELECT archived_at IS NOT NULL, LOWER(TRIM(risk_level)), COUNT(*) FROM agent_logs
  WHERE true GROUP BY 1, 2;
INSERT INTO agent_logs_agents (name, n)
  SELECT TRIM(agent_name), COUNT(*) FROM agent_logs WHERE TRIM(agent_name) != '' GROUP BY 1;
INSERT INTO agent_logs_projects (root, n)
  SELECT project_root, COUNT(*) FROM agent_logs
  WHERE project_root IS NOT NULL AND TRIM(project_root) != '' GROUP BY 1;
)sql";

// What a row adds to the summaries (as NEW) and takes from them (as OLD).
#define QF_SUMMARY_ADD                                                              \
  "INSERT INTO agent_logs_counts (archived, level, n) "                            \
  "VALUES (NEW.archived_at IS NOT NULL, LOWER(TRIM(NEW.risk_level)), 1) "          \
  "ON CONFLICT (archived, level) DO UPDATE SET n = n + 1;"                        \
  "INSERT INTO agent_logs_agents (name, n) SELECT TRIM(NEW.agent_name), 1 "        \
  "WHERE TRIM(NEW.agent_name) != '' ON CONFLICT (name) DO UPDATE SET n = n + 1;"  \
  "INSERT INTO agent_logs_projects (root, n) SELECT NEW.project_root, 1 "          \
  "WHERE NEW.project_root IS NOT NULL AND TRIM(NEW.project_root) != '' "           \
  "ON CONFLICT (root) DO UPDATE SET n = n + 1;"
#define QF_SUMMARY_TAKE                                                             \
  "UPDATE agent_logs_counts SET n = n - 1 WHERE archived = (OLD.archived_at IS NOT NULL) " \
  "AND level = LOWER(TRIM(OLD.risk_level));"                                       \
  "UPDATE agent_logs_agents SET n = n - 1 WHERE name = TRIM(OLD.agent_name);"      \
  "DELETE FROM agent_logs_agents WHERE name = TRIM(OLD.agent_name) AND n <= 0;"    \
  "UPDATE agent_logs_projects SET n = n - 1 WHERE root = OLD.project_root;"        \
  "DELETE FROM agent_logs_projects WHERE root = OLD.project_root AND n <= 0;"

constexpr const char* kSummaryTriggers =
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_insert AFTER INSERT ON agent_logs "
    "BEGIN " QF_SUMMARY_ADD " END;"
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_delete AFTER DELETE ON agent_logs "
    "BEGIN " QF_SUMMARY_TAKE " END;"
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_update "
    "AFTER UPDATE OF agent_name, project_root, risk_level, archived_at ON agent_logs "
    "BEGIN " QF_SUMMARY_TAKE QF_SUMMARY_ADD " END;";

#undef QF_SUMMARY_ADD
#undef QF_SUMMARY_TAKE

// SQLite's own text for a write to a file it opened read-only.
constexpr const char* kReadOnlyText = "attempt to write a readonly database";

Result<bool> has_table(sqlite::Connection& connection, std::string_view name) {
  Result<sqlite::Statement> find =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!find.ok()) return fail(find.error());
  if (Status bound = find.value().bind(1, name); !bound.ok()) return fail(bound.error());
  return find.value().step();
}

Status ensure_listing_index(sqlite::Connection& connection) {
  Result<sqlite::Statement> look = connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'idx_listing') "
      "AS present, COALESCE((SELECT MAX(id) FROM agent_logs), 0) - "
      "COALESCE((SELECT MIN(id) FROM agent_logs), 0) AS rows_at_most");
  if (!look.ok()) return fail(look.error());
  if (Status row = look.value().step_row(); !row.ok()) return fail(row.error());
  Result<std::int64_t> present = look.value().column_int64("present");
  Result<std::int64_t> rows = look.value().column_int64("rows_at_most");
  if (!present.ok()) return fail(present.error());
  if (!rows.ok()) return fail(rows.error());
  if (present.value() != 0 || rows.value() > kMostRowsToIndexAtStart) return {};
  look.value().reset();
  Status made = connection.exec(kListingIndex);
  // Another process may have made it in between.
  if (!made.ok() && made.error().find("already exists") != std::string::npos) return {};
  return made;
}

// Runs `sql` in one write transaction unless `table` exists already: a file
// either has all that `sql` makes, filled from its rows, or none of it.
Status create_once(sqlite::Connection& connection, std::string_view table,
                   std::string_view sql) {
  Result<bool> present = has_table(connection, table);
  if (!present.ok()) return fail(present.error());
  if (present.value()) return {};
  if (Status begun = connection.exec("BEGIN IMMEDIATE"); !begun.ok()) return begun;
  // Another process may have made it between the look and the lock.
  present = has_table(connection, table);
  Status made = !present.ok() ? fail(present.error())
                : present.value() ? Status{}
                                  : connection.exec(sql);
  if (made.ok()) made = connection.exec("COMMIT");
  if (!made.ok() && connection.in_transaction()) (void)connection.exec("ROLLBACK");
  return made;
}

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
  keep_private(path);
  // SQLite gives the -wal and -shm files the main file's mode when it makes
  // them, and keeps them: ones made while logs.db was read-only would
  // refuse every write once it is writable again.
  for (const char* suffix : {"-wal", "-shm"}) keep_private_and_writable(path.string() + suffix);

  Result<sqlite::Connection> opened = sqlite::Connection::open(path);
  if (!opened.ok()) return fail(opened.error());
  sqlite::Connection& connection = opened.value();
  // A file SQLite could only open for reading would answer every insert
  // with an error; better that the start says so.
  if (connection.read_only()) return fail(kReadOnlyText);

  // SQLite keeps the journal mode in the file, so connections opened later
  // use the write-ahead log without asking for it.
  if (Status wal = connection.exec("PRAGMA journal_mode=WAL"); !wal.ok()) return wal;
  // The write lock is the first thing a write takes; a companion file that
  // cannot be written, or a locked file, refuses it here.
  if (Status probe = connection.exec("BEGIN IMMEDIATE; ROLLBACK"); !probe.ok()) return probe;
  if (Status tables = connection.exec(kSchemaBatch); !tables.ok()) return tables;
  for (const ColumnMigration& migration : kColumnMigrations) {
    Status added = migrate_agent_logs_columns(connection, migration.column,
                                              migration.alter_sql);
    if (!added.ok()) return added;
  }
  if (Status index = connection.exec(kArchivedAtIndex); !index.ok()) return index;
  if (Status index = connection.exec(kUnlabelledIndex); !index.ok()) return index;
  if (Status index = connection.exec(kFoldedAgentIndex); !index.ok()) return index;
  if (Status index = ensure_listing_index(connection); !index.ok()) return index;
  // The summaries are filled from the rows once, when a file first gets
  // them (one read of the table, before the server answers); the triggers
  // are part of the same transaction, so no row is counted twice or missed.
  if (Status made = create_once(connection, "agent_logs_counts",
                                std::string(kSummaryTables) + kSummaryTriggers);
      !made.ok()) {
    return made;
  }
  // The search index is made empty; the writer adds the rows.
  if (Status index = ensure_search_index(connection); !index.ok()) return index;
  if (Status order = ensure_row_order(connection); !order.ok()) return order;
  return {};
}

}  // namespace quillfen
