/*
 * Checks how a log database is created, upgraded from older layouts and kept while a store has it
 * open. The tests work on real files in temporary folders: they bring a file into some state with
 * plain SQL, call ensure_log_schema or open a LogStore, and read back columns, indexes and rows.
 * The SQL helpers open and close a connection for each call, so they see only what has been
 * committed. That closing also matters to the write-ahead log, which SQLite removes with the last
 * connection. Search indexing runs in the background, so its test polls a table of marks until the
 * work is done.
 */
#include "internal/log_search.h"
#include "internal/schema.h"
#include "store/log_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "internal/agent_rows.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using testing::kDropSearchIndex;
using testing::ScopedEnv;
using testing::TempDir;
using Strings = std::vector<std::string>;

// The returned object owns the connection, so its scope decides when the file is closed.
sqlite::Connection connect(const std::filesystem::path& path) {
  auto opened = sqlite::Connection::open(path);
  EXPECT_TRUE(opened.ok()) << opened.error();
  return std::move(opened.value());
}

// Collects one column of the result, counted from 0, in row order. Values are read as text, so
// callers turn numbers into text in their SQL.
Strings query_texts(const std::filesystem::path& path, const std::string& sql, int column = 0) {
  sqlite::Connection connection = connect(path);
  auto statement = connection.prepare(sql);
  EXPECT_TRUE(statement.ok()) << statement.error();
  Strings texts;
  while (statement.value().step().value()) {
    texts.push_back(statement.value().column_text(column).value());
  }
  return texts;
}

Strings columns_of(const std::filesystem::path& path, const std::string& table) {
  return query_texts(path, "PRAGMA table_info(" + table + ")", 1);
}

// Leaves out the indexes SQLite makes for itself. The rest are sorted by name, so kAllIndexes has
// to be kept in that order too.
Strings indexes_of(const std::filesystem::path& path) {
  return query_texts(path,
                     "SELECT name FROM sqlite_master WHERE type = 'index' "
                     "AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// Joins the definitions of all tables, indexes and other objects into one text, so that a single
// comparison shows any change. Objects that SQLite makes by itself have no SQL and are skipped.
std::string schema_of(const std::filesystem::path& path) {
  std::string all;
  for (const auto& sql : query_texts(path,
                                     "SELECT type || ' ' || name || ': ' || sql FROM sqlite_master "
                                     "WHERE sql IS NOT NULL ORDER BY name")) {
    all += sql + "\n";
  }
  return all;
}

// Commits and closes before it returns. ASSERT ends only this function, so the calling test goes
// on after a failure.
void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite::Connection connection = connect(path);
  Status done = connection.exec(sql);
  ASSERT_TRUE(done.ok()) << done.error();
}

// The order in a newly created table. An upgraded table has the same columns in another order, so
// code must read them by name.
const Strings kAgentLogsColumns = {"id",          "timestamp",       "agent_name", "project_root",
                                   "note",        "command",         "output",     "risk_level",
                                   "action_type", "matched_pattern", "archived_at"};

const Strings kAllIndexes = {
    // agent names as the agent filter compares them
    "idx_agent_folded", "idx_agent_name", "idx_analysis_usage_created_at",
    "idx_analysis_usage_provider", "idx_archived_at",
    // a page by level and archive state, found in the index alone
    "idx_listing", "idx_risk_level",
    // the slices of a large row, found from the row
    "idx_slices_of_row", "idx_timestamp",
    // only the critical and warning rows that start-up must label
    "idx_unlabelled_risk"};

// agent_logs as a version without the later columns wrote it.
constexpr const char* kOldAgentLogs =
    "CREATE TABLE agent_logs ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
    " agent_name TEXT NOT NULL, command TEXT, output TEXT,"
    " risk_level TEXT NOT NULL DEFAULT 'safe',"
    " action_type TEXT NOT NULL DEFAULT 'other'";

TEST(EnsureLogSchema, CreatesBothTablesIndexesAndWal) {
  TempDir dir;
  const auto path = dir / "logs.db";
  Status ensured = ensure_log_schema(path);
  ASSERT_TRUE(ensured.ok()) << ensured.error();

  EXPECT_EQ(columns_of(path, "agent_logs"), kAgentLogsColumns);
  EXPECT_EQ(columns_of(path, "analysis_usage"),
            (Strings{"id", "provider_id", "model", "input_tokens", "output_tokens", "total_tokens",
                     "input_cost_per_1m", "output_cost_per_1m", "estimated_cost", "created_at"}));
  EXPECT_EQ(indexes_of(path), kAllIndexes);
  // WAL mode is recorded in the database file itself, so a connection opened later still reports
  // it.
  EXPECT_EQ(query_texts(path, "PRAGMA journal_mode"), Strings{"wal"});
}

TEST(EnsureLogSchema, SecondRunSucceedsAndChangesNothing) {
  TempDir dir;
  const auto path = dir / "logs.db";
  ASSERT_TRUE(ensure_log_schema(path).ok());
  // A row that would be lost if the second run made the table anew.
  run_sql(path, "INSERT INTO agent_logs (agent_name) VALUES ('a')");
  // The whole schema is compared as text, since a second run that dropped and rebuilt an index
  // differently would still pass a check of names.
  const std::string before = schema_of(path);
  Status again = ensure_log_schema(path);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(schema_of(path), before);
  EXPECT_EQ(query_texts(path, "SELECT agent_name FROM agent_logs"), Strings{"a"});
}

TEST(EnsureLogSchema, AddsMissingColumnsAtTheEndInOrder) {
  // An older table with some of the later columns, and the order expected after the upgrade.
  // Missing ones are appended as note, matched_pattern, project_root, archived_at. In the last
  // case all four are there in another order, and that order must stay.
  struct Case {
    const char* what;
    std::string extra_columns;  // appended to kOldAgentLogs
    Strings expected_columns;
  };
  const Case cases[] = {
      {"all four missing",
       "",
       {"id", "timestamp", "agent_name", "command", "output", "risk_level", "action_type", "note",
        "matched_pattern", "project_root", "archived_at"}},
      {"only archived_at missing",
       ", note TEXT, matched_pattern TEXT, project_root TEXT",
       {"id", "timestamp", "agent_name", "command", "output", "risk_level", "action_type", "note",
        "matched_pattern", "project_root", "archived_at"}},
      {"none missing",
       ", archived_at TEXT, project_root TEXT, note TEXT, matched_pattern TEXT",
       {"id", "timestamp", "agent_name", "command", "output", "risk_level", "action_type",
        "archived_at", "project_root", "note", "matched_pattern"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir / "logs.db";
    // kOldAgentLogs ends without its closing bracket, so that a case can add columns before the
    // bracket is put on here.
    run_sql(path, std::string(kOldAgentLogs) + c.extra_columns + ")");
    // Stored before the upgrade, so the test also shows that existing data comes through it.
    run_sql(path,
            "INSERT INTO agent_logs (agent_name, command, risk_level, action_type) "
            "VALUES ('Claude', 'ls', 'info', 'shell_execute')");

    Status ensured = ensure_log_schema(path);
    ASSERT_TRUE(ensured.ok()) << ensured.error();
    EXPECT_EQ(columns_of(path, "agent_logs"), c.expected_columns);
    // Some of the indexes cover columns just added, so they can be made only once those columns
    // exist.
    EXPECT_EQ(indexes_of(path), kAllIndexes);

    // The old row reads the same by column name, with NULL in what was added.
    sqlite::Connection connection = connect(path);
    // Id 1 is the only row, as numbering starts at 1 in a new table.
    Result<AgentLog> row = fetch_agent_log(connection, 1);
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row.value().agent_name, "Claude");
    EXPECT_EQ(row.value().command, "ls");
    EXPECT_EQ(row.value().risk_level, "info");
    EXPECT_EQ(row.value().note, std::nullopt);
    EXPECT_EQ(row.value().project_root, std::nullopt);
    EXPECT_EQ(row.value().matched_pattern, std::nullopt);
    EXPECT_EQ(row.value().archived_at, std::nullopt);
  }
}

// The check for a column compares names exactly, while SQLite ignores case in them. NOTE is
// therefore taken as missing, the ALTER TABLE runs, and SQLite refuses it. The test pins that this
// error is passed on.
TEST(EnsureLogSchema, UpperCaseColumnDoesNotCountAsNote) {
  TempDir dir;
  const auto path = dir / "logs.db";
  run_sql(path, std::string(kOldAgentLogs) + ", NOTE TEXT)");
  Status ensured = ensure_log_schema(path);
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), "duplicate column name: note");
}

TEST(EnsureLogSchema, UnopenableFileGivesSqliteText) {
  TempDir dir;
  // SQLite creates a missing file but not a missing folder, so the open fails.
  Status ensured = ensure_log_schema(dir / "missing" / "logs.db");
  ASSERT_FALSE(ensured.ok());
  EXPECT_EQ(ensured.error(), "unable to open database file");
}

// A start while logs.db was read-only must say so, and must not leave -wal
// and -shm files behind that refuse every write once logs.db is writable
// again.
TEST(EnsureLogSchema, AReadOnlyFileIsAnErrorAndLeavesNoReadOnlyCompanions) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  const auto path = dir / "logs.db";
  // The schema is complete before the file is made read-only, so the error below does not come
  // from missing tables.
  ASSERT_TRUE(ensure_log_schema(path).ok());
  std::filesystem::permissions(path, std::filesystem::perms::owner_read);
  Status read_only = ensure_log_schema(path);
  ASSERT_FALSE(read_only.ok());
  EXPECT_EQ(read_only.error(), "attempt to write a readonly database");
  // What SQLite makes beside a read-only file is read-only too.
  for (const char* suffix : {"-wal", "-shm"}) {
    // Opening in append mode creates the file if it is missing and keeps its content if it is
    // there. Either way a read-only companion exists for the next step.
    std::ofstream(path.string() + suffix, std::ios::app).close();
    std::filesystem::permissions(path.string() + suffix, std::filesystem::perms::owner_read);
  }

  // Only the database becomes writable again. The two companions stay read-only, and the next
  // start has to get past them by itself.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  Status writable = ensure_log_schema(path);
  ASSERT_TRUE(writable.ok()) << writable.error();
  Result<std::shared_ptr<LogStore>> store = LogStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error();
  // A successful start is not enough: only a stored row proves that writes go through after the
  // companions were read-only.
  Result<AgentLog> stored = insert_agent_log(
      *store.value(), {.agent_name = "Claude", .note = "n", .action_type = ActionType::kNote});
  EXPECT_TRUE(stored.ok()) << stored.error();
}

TEST(MigrateAgentLogsColumns, RunsTheStatementOnlyWhenTheColumnIsMissing) {
  TempDir dir;
  const auto path = dir / "logs.db";
  ASSERT_TRUE(ensure_log_schema(path).ok());
  sqlite::Connection connection = connect(path);

  // Present: the statement is not even looked at.
  EXPECT_TRUE(migrate_agent_logs_columns(connection, "note", "NOT SQL").ok());
  // Missing: it runs, and its failure is the result.
  Status broken = migrate_agent_logs_columns(connection, "extra", "NOT SQL");
  // The error is SQLite's complaint about the text, which proves that the statement was run this
  // time.
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "near \"NOT\": syntax error");
  // The failed attempt added nothing, so the column still counts as missing and the correct
  // statement runs.
  Status added = migrate_agent_logs_columns(connection, "extra",
                                            "ALTER TABLE agent_logs ADD COLUMN extra TEXT");
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(columns_of(path, "agent_logs").back(), "extra");
}

TEST(LogStoreInDataHome, CreatesTheDataHomeWithParentsAndTheSchema) {
  TempDir dir;
  // USERPROFILE is unset so that HOME alone decides where the data folder goes.
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  // Neither a nor b exists yet, so opening the store must create the whole chain of folders.
  ScopedEnv home("HOME", (dir / "a" / "b").string());
  Result<std::shared_ptr<LogStore>> store = LogStore::open_in_data_home();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store.value()->path(), dir / "a" / "b" / ".quillfen" / "logs.db");
  EXPECT_EQ(indexes_of(store.value()->path()), kAllIndexes);
}

TEST(LogStoreInDataHome, PassesErrorsOnWithoutPrefix) {
  TempDir dir;
  ScopedEnv userprofile("USERPROFILE", std::nullopt);
  {
    // With both variables unset there is no folder to fall back on, and opening must fail without
    // creating a file elsewhere.
    ScopedEnv home("HOME", std::nullopt);
    Result<std::shared_ptr<LogStore>> store = LogStore::open_in_data_home();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error(), "Cannot determine home directory");
  }
  {
    // A home "folder" that is a file: the folder cannot be created.
    std::ofstream(dir / "file") << "x";
    ScopedEnv home("HOME", (dir / "file").string());
    Result<std::shared_ptr<LogStore>> store = LogStore::open_in_data_home();
    ASSERT_FALSE(store.ok());
    // The text is the system's own, and 20 is the Linux number for a path component that is not a
    // folder.
    EXPECT_EQ(store.error(), "Not a directory (os error 20)");
  }
}

TEST(LogStore, KeepsTheWriteAheadLogAcrossConnections) {
  // Closing the last connection checkpoints and deletes the log; with a
  // store open the connection that closes is never the last.
  TempDir dir;
  const auto path = dir / "logs.db";
  const auto wal = dir / "logs.db-wal";
  ASSERT_TRUE(ensure_log_schema(path).ok());

  // No store is open yet, so this connection is the last one to close and takes the log with it.
  // This is the contrast for the same step below.
  run_sql(path, "INSERT INTO agent_logs (agent_name) VALUES ('a')");
  EXPECT_FALSE(std::filesystem::exists(wal));

  Result<std::shared_ptr<LogStore>> store = LogStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error();
  // The same kind of write with the store open: its connection remains, so the log stays on disk.
  run_sql(path, "INSERT INTO agent_logs (agent_name) VALUES ('b')");
  EXPECT_TRUE(std::filesystem::exists(wal));
  EXPECT_EQ(query_texts(path, "SELECT agent_name FROM agent_logs ORDER BY id"),
            (Strings{"a", "b"}));
}

TEST(LogStore, IndexesTheRowsOfAnOlderFileAndNewRowsForSearchInTheBackground) {
  TempDir dir;
  const auto path = dir / "logs.db";
  ASSERT_TRUE(ensure_log_schema(path).ok());
  // A file whose rows were stored before it had a search index.
  run_sql(path, kDropSearchIndex);
  run_sql(path,
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
          "INSERT INTO agent_logs (agent_name, command) SELECT 'a', 'echo ' || i FROM n");
  // Puts the search index back and notes which rows it does not yet cover. The rows themselves are
  // not indexed by this call, as the marks below show.
  ASSERT_TRUE(ensure_log_schema(path).ok());
  // Both numbers are joined into one text so that they are read in one go. At first they are 1000
  // and 1000. When the background work is done, the first is 0 because no older row is left, and
  // the second is the highest id, 1002.
  const std::string marks =
      "SELECT unindexed_upto || ' ' || indexed_through FROM agent_logs_search_marks";
  EXPECT_EQ(query_texts(path, marks), Strings{"1000 1000"});
  // And rows stored since, by the writer and by another connection.
  {
    Result<std::shared_ptr<LogStore>> earlier = LogStore::open(path);
    ASSERT_TRUE(earlier.ok()) << earlier.error();
    ASSERT_TRUE(insert_agent_log(*earlier.value(), {.agent_name = "a",
                                                    .command = "echo 1001",
                                                    .action_type = ActionType::kShellExecute})
                    .ok());
  }
  // Written while no store is open, so the store opened next has to find this row by itself.
  run_sql(path, "INSERT INTO agent_logs (agent_name, command) VALUES ('a', 'echo 1002')");

  Result<std::shared_ptr<LogStore>> store = LogStore::open(path);
  ASSERT_TRUE(store.ok()) << store.error();
  // Nothing signals the end of the indexing, so the test looks every 20 milliseconds. The limit of
  // a minute keeps a stalled indexer from hanging the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (query_texts(path, marks) != Strings{"0 1002"} &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends when time runs out, so the marks are checked once more, which shows where
  // the work stopped.
  ASSERT_EQ(query_texts(path, marks), Strings{"0 1002"});
  // Row i holds "echo i", so ids and numbers agree. The second term shows that case does not
  // matter. The third begins inside a word and finds 100 as well as 1000 to 1002, so the index
  // matches any part of the text, not whole words.
  for (const auto& [term, ids] :
       std::vector<std::pair<std::string, Strings>>{{"echo 777", {"777"}},
                                                    {"ECHO 1002", {"1002"}},
                                                    {"cho 100", {"100", "1000", "1001", "1002"}}}) {
    // Asks the index directly. A listing could find the same rows by scanning the table and so
    // hide a gap in the index.
    EXPECT_EQ(query_texts(path,
                          "SELECT CAST(rowid AS TEXT) FROM agent_logs_search WHERE "
                          "agent_logs_search MATCH '" +
                              search_index_query(term).value() + "' ORDER BY rowid"),
              ids)
        << term;
  }
}

TEST(EnsureLogSchema, StartUpLooksOnlyAtTheRowsItMayLabel) {
  // The look of the start-up re-assessment, as it is written there: it
  // must read the index of unlabelled critical and warning rows, not the
  // table, whose size would then set the time of every start.
  TempDir dir;
  const auto path = dir / "logs.db";
  ASSERT_TRUE(ensure_log_schema(path).ok());
  // Column 3 of the plan holds its readable description. SQLite uses an index over part of a table
  // only if the query's condition implies the index's own, so a change in the wording of either
  // can bring back the full scan.
  Strings plan = query_texts(path,
                             "EXPLAIN QUERY PLAN SELECT id, command, risk_level, action_type\n"
                             "FROM agent_logs\n"
                             "WHERE (matched_pattern IS NULL OR TRIM(matched_pattern) = '')\n"
                             "AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')",
                             3);
  // A single step means one access to the table and no extra sorting or second pass.
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("USING INDEX idx_unlabelled_risk"), std::string::npos) << plan[0];
}

}  // namespace
}  // namespace quillfen
