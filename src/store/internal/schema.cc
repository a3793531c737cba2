#include "internal/schema.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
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
// file small enough that making it is quick (the write lock is held while
// it is made, and every insert waits for it); a larger older file goes on
// with the timestamp index (each row it passes looked up in the table).
constexpr const char* kListingIndex =
    "CREATE INDEX IF NOT EXISTS idx_listing ON agent_logs "
    "(timestamp DESC, id, archived_at, risk_level)";
constexpr std::int64_t kMostRowsToIndexForListing = 200000;

// SQLite makes an index in one statement, holding the write lock until it
// is done, and an insert gives up after waiting 5 s for it (sqlite.h). One
// of the indexes above takes some 1 to 2 s for a million rows (the whole
// table is read, each row to its last columns), and more on a slow disk or
// a busy machine; an older file larger than this goes on without them
// rather than have hook calls come near that limit while one is made.
// Every query is right without them.
constexpr std::int64_t kMostRowsToIndexLate = 1000000;

// The figures that every page load asks for (counts by level, agent names,
// project roots) would each read the whole table. Triggers keep them in
// small tables instead, in the transaction that changes the rows, so they
// are always exactly what a count over agent_logs would give. The level is
// kept as the listing compares it, LOWER(TRIM(risk_level)); names and
// roots carry the number of rows that hold them and go when it reaches 0.
//
// A file that has rows when it first gets them is filled a range of ids
// at a time, each range its own short transaction, so that inserts go on
// meanwhile. agent_logs_summary_fill says how far the fill has come: the
// rows counted are those below `next` and those above `base` (the highest
// id when the fill began; later rows get higher ids), and the triggers
// keep only those, so a row changed or deleted in the range still to fill
// is counted as it is when the fill reaches it. Once the fill is through,
// the plain triggers replace the guarded ones and the fill table goes.
// The ends of the ids are read each in its own subquery: SQLite reads a
// lone MIN or MAX of the rowid from the end of the table, but MIN and MAX
// together in one SELECT from every row of it.
constexpr const char* kSummaryTables = R"sql(
CREATE TABLE agent_logs_counts (
  archived INTEGER NOT NULL,
  level TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (archived, level)
) WITHOUT ROWID;
CREATE TABLE agent_logs_agents (name TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE agent_logs_projects (root TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE agent_logs_summary_fill (base INTEGER NOT NULL, next INTEGER NOT NULL);
INSERT INTO agent_logs_summary_fill (base, next)
  SELECT COALESCE((SELECT MAX(id) FROM agent_logs), 0),
         COALESCE((SELECT MIN(id) FROM agent_logs), 1);
)sql";

constexpr const char* kFillTable = "agent_logs_summary_fill";

// What the rows of ids ?1 up to (not including) ?2 add to the summaries.
constexpr const char* kFillRange[] = {
    "INSERT INTO agent_logs_counts (archived, level, n) "
    "SELECT archived_at IS NOT NULL, LOWER(TRIM(risk_level)), COUNT(*) FROM agent_logs "
    "WHERE id >= ?1 AND id < ?2 GROUP BY 1, 2 "
    "ON CONFLICT (archived, level) DO UPDATE SET n = n + excluded.n",
    "INSERT INTO agent_logs_agents (name, n) "
    "SELECT TRIM(agent_name), COUNT(*) FROM agent_logs "
    "WHERE id >= ?1 AND id < ?2 AND TRIM(agent_name) != '' GROUP BY 1 "
    "ON CONFLICT (name) DO UPDATE SET n = n + excluded.n",
    "INSERT INTO agent_logs_projects (root, n) "
    "SELECT project_root, COUNT(*) FROM agent_logs "
    "WHERE id >= ?1 AND id < ?2 AND project_root IS NOT NULL AND TRIM(project_root) != '' "
    "GROUP BY 1 ON CONFLICT (root) DO UPDATE SET n = n + excluded.n",
};

// Reads the columns the fill counts, for the same range, before the write
// lock is taken: the file's pages are then read from the disk while
// inserts may still go on, and the fill's transaction finds them cached.
constexpr const char* kReadRange =
    "SELECT MAX(LENGTH(archived_at)) FROM agent_logs WHERE id >= ?1 AND id < ?2";

// What a row adds to the summaries (as NEW) and takes from them (as OLD).
#define QF_SUMMARY_ADD                                                           \
  "INSERT INTO agent_logs_counts (archived, level, n) "                          \
  "VALUES (NEW.archived_at IS NOT NULL, LOWER(TRIM(NEW.risk_level)), 1) "        \
  "ON CONFLICT (archived, level) DO UPDATE SET n = n + 1;"                       \
  "INSERT INTO agent_logs_agents (name, n) SELECT TRIM(NEW.agent_name), 1 "      \
  "WHERE TRIM(NEW.agent_name) != '' ON CONFLICT (name) DO UPDATE SET n = n + 1;" \
  "INSERT INTO agent_logs_projects (root, n) SELECT NEW.project_root, 1 "        \
  "WHERE NEW.project_root IS NOT NULL AND TRIM(NEW.project_root) != '' "         \
  "ON CONFLICT (root) DO UPDATE SET n = n + 1;"
#define QF_SUMMARY_TAKE                                                                    \
  "UPDATE agent_logs_counts SET n = n - 1 WHERE archived = (OLD.archived_at IS NOT NULL) " \
  "AND level = LOWER(TRIM(OLD.risk_level));"                                               \
  "UPDATE agent_logs_agents SET n = n - 1 WHERE name = TRIM(OLD.agent_name);"              \
  "DELETE FROM agent_logs_agents WHERE name = TRIM(OLD.agent_name) AND n <= 0;"            \
  "UPDATE agent_logs_projects SET n = n - 1 WHERE root = OLD.project_root;"                \
  "DELETE FROM agent_logs_projects WHERE root = OLD.project_root AND n <= 0;"
// The rows the summaries hold while they are filled.
#define QF_COUNTED(row)                                                   \
  " WHEN " row ".id < (SELECT next FROM agent_logs_summary_fill) OR " row \
  ".id > (SELECT base FROM agent_logs_summary_fill) "

constexpr const char* kSummaryTriggers =
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_insert AFTER INSERT ON agent_logs "
    "BEGIN " QF_SUMMARY_ADD
    " END;"
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_delete AFTER DELETE ON agent_logs "
    "BEGIN " QF_SUMMARY_TAKE
    " END;"
    "CREATE TRIGGER IF NOT EXISTS agent_logs_summary_update "
    "AFTER UPDATE OF agent_name, project_root, risk_level, archived_at ON agent_logs "
    "BEGIN " QF_SUMMARY_TAKE QF_SUMMARY_ADD " END;";

constexpr const char* kFillTriggers =
    "CREATE TRIGGER agent_logs_summary_insert AFTER INSERT ON agent_logs" QF_COUNTED(
        "NEW") "BEGIN " QF_SUMMARY_ADD
               " END;"
               "CREATE TRIGGER agent_logs_summary_delete AFTER DELETE ON agent_logs" QF_COUNTED(
                   "OLD") "BEGIN " QF_SUMMARY_TAKE
                          " END;"
                          "CREATE TRIGGER agent_logs_summary_update "
                          "AFTER UPDATE OF agent_name, project_root, risk_level, archived_at ON agent_logs" QF_COUNTED(
                              "OLD") "BEGIN " QF_SUMMARY_TAKE QF_SUMMARY_ADD " END;";

constexpr const char* kDropSummaryTriggers =
    "DROP TRIGGER agent_logs_summary_insert; DROP TRIGGER agent_logs_summary_delete;"
    "DROP TRIGGER agent_logs_summary_update;";

#undef QF_SUMMARY_ADD
#undef QF_SUMMARY_TAKE
#undef QF_COUNTED

// The list's rows by level and archive state, counted per block of ids
// (the id shifted right by kListBlockShift): a page deep down the list is
// found by adding blocks up from the newest to the one that holds it,
// which it then steps through alone (log_queries.cc). Kept by triggers of
// their own, and filled for a file that lacks them the way the summaries
// are, with a fill record of their own: a file made before the blocks has
// its summaries ready and gets only these filled. A block whose count
// comes to 0 goes, so that ids gone for good cost the sums nothing.
constexpr const char* kBlockTables = R"sql(
CREATE TABLE agent_logs_blocks (
  block INTEGER NOT NULL,
  archived INTEGER NOT NULL,
  level TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (block, archived, level)
) WITHOUT ROWID;
CREATE TABLE agent_logs_blocks_fill (base INTEGER NOT NULL, next INTEGER NOT NULL);
INSERT INTO agent_logs_blocks_fill (base, next)
  SELECT COALESCE((SELECT MAX(id) FROM agent_logs), 0),
         COALESCE((SELECT MIN(id) FROM agent_logs), 1);
)sql";

constexpr const char* kBlocksFillTable = "agent_logs_blocks_fill";

#define QF_BLOCK_SHIFT "12"
static_assert(kListBlockShift == 12, "QF_BLOCK_SHIFT is kListBlockShift");

constexpr const char* kBlocksFillRange[] = {
    "INSERT INTO agent_logs_blocks (block, archived, level, n) "
    "SELECT id >> " QF_BLOCK_SHIFT
    ", archived_at IS NOT NULL, LOWER(TRIM(risk_level)), COUNT(*) "
    "FROM agent_logs WHERE id >= ?1 AND id < ?2 GROUP BY 1, 2, 3 "
    "ON CONFLICT (block, archived, level) DO UPDATE SET n = n + excluded.n",
};

#define QF_BLOCK_ADD                                                \
  "INSERT INTO agent_logs_blocks (block, archived, level, n) "      \
  "VALUES (NEW.id >> " QF_BLOCK_SHIFT                               \
  ", NEW.archived_at IS NOT NULL, LOWER(TRIM(NEW.risk_level)), 1) " \
  "ON CONFLICT (block, archived, level) DO UPDATE SET n = n + 1;"
#define QF_BLOCK_WHERE                       \
  " WHERE block = OLD.id >> " QF_BLOCK_SHIFT \
  " AND archived = (OLD.archived_at IS NOT NULL) AND level = LOWER(TRIM(OLD.risk_level))"
#define QF_BLOCK_TAKE                                     \
  "UPDATE agent_logs_blocks SET n = n - 1" QF_BLOCK_WHERE \
  ";"                                                     \
  "DELETE FROM agent_logs_blocks" QF_BLOCK_WHERE " AND n <= 0;"
#define QF_BLOCK_COUNTED(row)                                            \
  " WHEN " row ".id < (SELECT next FROM agent_logs_blocks_fill) OR " row \
  ".id > (SELECT base FROM agent_logs_blocks_fill) "
#define QF_BLOCK_TRIGGERS(insert_when, delete_when, update_when)                   \
  "CREATE TRIGGER agent_logs_blocks_insert AFTER INSERT ON agent_logs" insert_when \
  "BEGIN " QF_BLOCK_ADD                                                            \
  " END;"                                                                          \
  "CREATE TRIGGER agent_logs_blocks_delete AFTER DELETE ON agent_logs" delete_when \
  "BEGIN " QF_BLOCK_TAKE                                                           \
  " END;"                                                                          \
  "CREATE TRIGGER agent_logs_blocks_update "                                       \
  "AFTER UPDATE OF id, risk_level, archived_at ON agent_logs" update_when          \
  "BEGIN " QF_BLOCK_TAKE QF_BLOCK_ADD " END;"

constexpr const char* kBlockTriggers = QF_BLOCK_TRIGGERS(" ", " ", " ");
constexpr const char* kBlockFillTriggers =
    QF_BLOCK_TRIGGERS(QF_BLOCK_COUNTED("NEW"), QF_BLOCK_COUNTED("OLD"), QF_BLOCK_COUNTED("OLD"));
constexpr const char* kDropBlockTriggers =
    "DROP TRIGGER agent_logs_blocks_insert; DROP TRIGGER agent_logs_blocks_delete;"
    "DROP TRIGGER agent_logs_blocks_update;";

#undef QF_BLOCK_SHIFT
#undef QF_BLOCK_ADD
#undef QF_BLOCK_WHERE
#undef QF_BLOCK_TAKE
#undef QF_BLOCK_COUNTED
#undef QF_BLOCK_TRIGGERS

// One of the fills above: its record, what it adds for a range of ids,
// and the triggers that replace the guarded ones once it is through.
struct Fill {
  const char* table;
  const char* const* range;
  std::size_t range_statements;
  const char* drop_guarded;
  const char* plain_triggers;
};
constexpr Fill kSummaryFill = {kFillTable, kFillRange, std::size(kFillRange), kDropSummaryTriggers,
                               kSummaryTriggers};
constexpr Fill kBlocksFill = {kBlocksFillTable, kBlocksFillRange, std::size(kBlocksFillRange),
                              kDropBlockTriggers, kBlockTriggers};

// A fill step's transaction aims at this long: inserts wait for it.
constexpr auto kFillStepAim = std::chrono::milliseconds(20);
constexpr std::int64_t kLeastFillSpan = 100;
constexpr std::int64_t kMostFillSpan = 1 << 20;

// SQLite's own text for a write to a file it opened read-only.
constexpr const char* kReadOnlyText = "attempt to write a readonly database";

Result<bool> has_table(sqlite::Connection& connection, std::string_view name) {
  Result<sqlite::Statement> find =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!find.ok()) return fail(find.error());
  if (Status bound = find.value().bind(1, name); !bound.ok()) return fail(bound.error());
  return find.value().step();
}

Result<bool> has_index(sqlite::Connection& connection, std::string_view name) {
  Result<sqlite::Statement> find =
      connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
  if (!find.ok()) return fail(find.error());
  if (Status bound = find.value().bind(1, name); !bound.ok()) return fail(bound.error());
  return find.value().step();
}

// `sql` gives one row whose column `n` is an integer.
Result<std::int64_t> single_integer(sqlite::Connection& connection, std::string_view sql) {
  Result<sqlite::Statement> query = connection.prepare(sql);
  if (!query.ok()) return fail(query.error());
  if (Status row = query.value().step_row(); !row.ok()) return fail(row.error());
  return query.value().column_int64("n");
}

// The ids the table's rows span, highest less lowest: at least the number
// of rows less one, read from the ends of the table alone.
Result<std::int64_t> id_span(sqlite::Connection& connection) {
  return single_integer(connection,
                        "SELECT COALESCE((SELECT MAX(id) FROM agent_logs), 0) - "
                        "COALESCE((SELECT MIN(id) FROM agent_logs), 0) AS n");
}

// Gives a file without the summaries their empty tables, the fill's
// record and the guarded triggers, in one short transaction; the rows are
// counted by fill_summaries_step.
Status start_summaries(sqlite::Connection& connection) {
  Result<bool> present = has_table(connection, "agent_logs_counts");
  if (!present.ok()) return fail(present.error());
  if (present.value()) return {};
  Result<bool> made = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    // Another process may have made them between the look and the lock.
    Result<bool> again = has_table(connection, "agent_logs_counts");
    if (!again.ok() || again.value()) return again;
    if (Status s = connection.exec(kSummaryTables); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(kFillTriggers); !s.ok()) return fail(s.error());
    return true;
  });
  if (!made.ok()) return fail(made.error());
  return {};
}

// Gives a file without the list's block counts their empty table, the
// fill's record and the guarded triggers, as start_summaries does.
Status start_blocks(sqlite::Connection& connection) {
  Result<bool> present = has_table(connection, "agent_logs_blocks");
  if (!present.ok()) return fail(present.error());
  if (present.value()) return {};
  Result<bool> made = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    Result<bool> again = has_table(connection, "agent_logs_blocks");
    if (!again.ok() || again.value()) return again;
    if (Status s = connection.exec(kBlockTables); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(kBlockFillTriggers); !s.ok()) return fail(s.error());
    return true;
  });
  if (!made.ok()) return fail(made.error());
  return {};
}

// Counts the rows of ids [from, to) into the fill's tables and moves its
// `next` to `to`.
Status fill_range(sqlite::Connection& connection, const Fill& fill, std::int64_t from,
                  std::int64_t to) {
  for (std::size_t i = 0; i < fill.range_statements; ++i) {
    const char* sql = fill.range[i];
    Result<sqlite::Statement> add = connection.prepare(sql);
    if (!add.ok()) return fail(add.error());
    if (Status s = add.value().bind(1, from); !s.ok()) return s;
    if (Status s = add.value().bind(2, to); !s.ok()) return s;
    if (Status s = add.value().run(); !s.ok()) return s;
  }
  Result<sqlite::Statement> move =
      connection.prepare(std::string("UPDATE ") + fill.table + " SET next = ?1");
  if (!move.ok()) return fail(move.error());
  if (Status s = move.value().bind(1, to); !s.ok()) return s;
  return move.value().run();
}

// One write transaction of `fill_of`, over about `span` ids, which it
// then sets for the next step; true once that fill is through.
Result<bool> fill_step(sqlite::Connection& connection, const Fill& fill_of, std::int64_t& span) {
  span = std::clamp(span, kLeastFillSpan, kMostFillSpan);
  Result<bool> filling = has_table(connection, fill_of.table);
  if (!filling.ok()) return fail(filling.error());
  // No fill under way: its tables are ready, or were never started.
  if (!filling.value()) return true;
  // The range is read first without the lock (a look at `next` outside the
  // transaction; another filler may move it, which only makes this read
  // useless).
  {
    Result<sqlite::Statement> where =
        connection.prepare(std::string("SELECT next FROM ") + fill_of.table);
    if (!where.ok()) return fail(where.error());
    Result<bool> row = where.value().step();
    if (!row.ok()) return fail(row.error());
    if (row.value()) {
      Result<std::int64_t> next = where.value().column_int64("next");
      where.value().reset();
      if (!next.ok()) return fail(next.error());
      Result<sqlite::Statement> read = connection.prepare(kReadRange);
      if (!read.ok()) return fail(read.error());
      if (Status s = read.value().bind(1, next.value()); !s.ok()) return fail(s.error());
      if (Status s = read.value().bind(2, next.value() + span); !s.ok()) return fail(s.error());
      if (Status s = read.value().step_row(); !s.ok()) return fail(s.error());
    }
  }
  const auto started = std::chrono::steady_clock::now();
  Result<bool> done = sqlite::in_write_transaction(connection, [&]() -> Result<bool> {
    Result<sqlite::Statement> fill =
        connection.prepare(std::string("SELECT base, next FROM ") + fill_of.table);
    if (!fill.ok()) return fail(fill.error());
    Result<bool> row = fill.value().step();
    if (!row.ok()) return fail(row.error());
    // Another filler finished it between the look and the lock.
    if (!row.value()) return true;
    Result<std::int64_t> base = fill.value().column_int64("base");
    Result<std::int64_t> next = fill.value().column_int64("next");
    if (!base.ok()) return fail(base.error());
    if (!next.ok()) return fail(next.error());
    fill.value().reset();
    if (next.value() <= base.value()) {
      const std::int64_t to = std::min(base.value() + 1, next.value() + span);
      if (Status s = fill_range(connection, fill_of, next.value(), to); !s.ok())
        return fail(s.error());
      if (to <= base.value()) return false;
    }
    // Every row is counted: the guarded triggers now keep every row, and
    // the plain ones do the same without asking the fill.
    if (Status s = connection.exec(fill_of.drop_guarded); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(fill_of.plain_triggers); !s.ok()) return fail(s.error());
    if (Status s = connection.exec(std::string("DROP TABLE ") + fill_of.table); !s.ok()) {
      return fail(s.error());
    }
    return true;
  });
  // The next span is set by how long this one held the lock.
  const auto took = std::chrono::steady_clock::now() - started;
  if (took < kFillStepAim / 2) {
    span = std::min(span * 2, kMostFillSpan);
  } else if (took > kFillStepAim * 2) {
    span = std::max(span / 2, kLeastFillSpan);
  }
  return done;
}

}  // namespace

Status migrate_agent_logs_columns(sqlite::Connection& connection, std::string_view column,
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
    Status added = migrate_agent_logs_columns(connection, migration.column, migration.alter_sql);
    if (!added.ok()) return added;
  }
  if (Status summaries = start_summaries(connection); !summaries.ok()) return summaries;
  if (Status blocks = start_blocks(connection); !blocks.ok()) return blocks;
  // The search index is made empty; the writer adds the rows.
  if (Status index = ensure_search_index(connection); !index.ok()) return index;
  if (Status tables = ensure_search_tables(connection); !tables.ok()) return tables;

  // What reads the whole table is left to the store's upkeep (upkeep.h),
  // unless the table is so small that it costs a start nothing.
  Result<std::int64_t> span = id_span(connection);
  if (!span.ok()) return fail(span.error());
  if (span.value() > kMostRowsToFinishAtStart) return {};
  for (auto fill_step : {fill_summaries_step, fill_blocks_step}) {
    std::int64_t fill_span = kMostFillSpan;
    for (;;) {
      Result<bool> filled = fill_step(connection, fill_span);
      if (!filled.ok()) return fail(filled.error());
      if (filled.value()) break;
    }
  }
  for (LateIndex index : kLateIndexes) {
    if (Status made = make_late_index(connection, index); !made.ok()) return made;
  }
  return {};
}

}  // namespace quillfen

namespace quillfen {

Result<SummaryState> summary_state(sqlite::Connection& connection) {
  Result<std::int64_t> state =
      single_integer(connection,
                     "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                     "name = 'agent_logs_counts') + EXISTS (SELECT 1 FROM sqlite_master "
                     "WHERE type = 'table' AND name = 'agent_logs_summary_fill') AS n");
  if (!state.ok()) return fail(state.error());
  switch (state.value()) {
    case 0: return SummaryState::kAbsent;
    case 1: return SummaryState::kReady;
    default: return SummaryState::kFilling;
  }
}

Result<bool> summaries_ready(sqlite::Connection& connection) {
  Result<SummaryState> state = summary_state(connection);
  if (!state.ok()) return fail(state.error());
  return state.value() == SummaryState::kReady;
}

Result<bool> index_present(sqlite::Connection& connection, std::string_view name) {
  return has_index(connection, name);
}

Result<bool> fill_summaries_step(sqlite::Connection& connection, std::int64_t& span) {
  return fill_step(connection, kSummaryFill, span);
}

Result<bool> fill_blocks_step(sqlite::Connection& connection, std::int64_t& span) {
  return fill_step(connection, kBlocksFill, span);
}

Result<bool> blocks_ready(sqlite::Connection& connection) {
  Result<std::int64_t> state =
      single_integer(connection,
                     "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND "
                     "name = 'agent_logs_blocks') AND NOT EXISTS (SELECT 1 FROM sqlite_master "
                     "WHERE type = 'table' AND name = 'agent_logs_blocks_fill') AS n");
  if (!state.ok()) return fail(state.error());
  return state.value() == 1;
}

const char* late_index_name(LateIndex index) {
  switch (index) {
    case LateIndex::kArchivedAt: return "idx_archived_at";
    case LateIndex::kUnlabelled: return "idx_unlabelled_risk";
    case LateIndex::kFoldedAgent: return "idx_agent_folded";
    case LateIndex::kListing: return "idx_listing";
  }
  return "";
}

Result<bool> late_index_due(sqlite::Connection& connection, LateIndex index) {
  Result<bool> present = has_index(connection, late_index_name(index));
  if (!present.ok() || present.value()) return present.ok() ? Result<bool>(false) : present;
  Result<std::int64_t> span = id_span(connection);
  if (!span.ok()) return fail(span.error());
  return span.value() <=
         (index == LateIndex::kListing ? kMostRowsToIndexForListing : kMostRowsToIndexLate);
}

Status make_late_index(sqlite::Connection& connection, LateIndex index) {
  Result<bool> due = late_index_due(connection, index);
  if (!due.ok()) return fail(due.error());
  if (!due.value()) return {};
  const char* sql = nullptr;
  switch (index) {
    case LateIndex::kArchivedAt: sql = kArchivedAtIndex; break;
    case LateIndex::kUnlabelled: sql = kUnlabelledIndex; break;
    case LateIndex::kFoldedAgent: sql = kFoldedAgentIndex; break;
    case LateIndex::kListing: sql = kListingIndex; break;
  }
  return connection.exec(sql);
}

Result<bool> schema_complete(sqlite::Connection& connection) {
  Result<bool> ready = summaries_ready(connection);
  if (!ready.ok() || !ready.value()) return ready;
  Result<bool> blocks = blocks_ready(connection);
  if (!blocks.ok() || !blocks.value()) return blocks;
  for (LateIndex index : kLateIndexes) {
    Result<bool> due = late_index_due(connection, index);
    if (!due.ok()) return fail(due.error());
    if (due.value()) return false;
  }
  return true;
}

}  // namespace quillfen
