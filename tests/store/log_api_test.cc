// The log API handlers on a real database file.
#include "store/log_queries.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "internal/store_parts.h"
#include "store/agent_log.h"
#include "store/log_store.h"
#include "support/memory_returns.h"
#include "store_files.h"

namespace quillfen {
namespace {

using nlohmann::json;

// Fixture that gives each test a database of its own in a fresh temporary folder. Tests call the
// handlers directly on store_, without a server, and use sql() to reach the same file over a
// second connection when a row needs a state that add() does not set, such as a fixed timestamp or
// an archive time.
class LogApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters in place, so the pattern must be a
    // string of our own that can be changed. The returned pointer is into that string, and dir_
    // copies it before the string goes.
    std::string pattern = (std::filesystem::temp_directory_path() / "qf-logapi-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    db_ = dir_ / "logs.db";
    Result<std::shared_ptr<LogStore>> opened = LogStore::open(db_);
    // A fatal failure here makes the test framework skip the test body, so no test runs with a
    // null store_.
    ASSERT_TRUE(opened.ok()) << opened.error();
    store_ = opened.value();
  }
  void TearDown() override {
    // The store is let go before its folder is removed, so that it does not outlive its files.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Stores one row through the normal insert path and returns its id. A failed insert is recorded
  // with EXPECT, as ASSERT cannot be used in a function that returns a value, and gives 0, which
  // is no row's id.
  std::int64_t add(std::string agent, std::optional<std::string> root = std::nullopt,
                   RiskLevel level = RiskLevel::kSafe, ActionType type = ActionType::kNote,
                   std::optional<std::string> command = std::nullopt,
                   std::optional<std::string> pattern = std::nullopt) {
    std::optional<std::filesystem::path> root_path;
    if (root) root_path = *root;
    auto row = insert_agent_log(*store_, {.agent_name = agent,
                                          .project_root = root_path,
                                          .command = command,
                                          .risk_level = level,
                                          .action_type = type,
                                          .matched_pattern = pattern});
    EXPECT_TRUE(row.ok()) << row.error();
    return row.ok() ? row.value().id : 0;
  }
  // `count` rows of `agent` in one statement: a writer started and stopped
  // for each row costs far more than a listing of hundreds of rows needs.
  void add_many(int count, const std::string& agent) {
    // The recursive query yields i = 1 up to count: with 505 the last step runs for i = 504 and
    // adds 505. The first row does not depend on the condition, so count must be at least 1.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO agent_logs (agent_name, risk_level, action_type) SELECT '" + agent +
        "', 'safe', 'note' FROM n");
  }
  // Runs one statement on a connection that closes on return, so the change is committed before
  // the next handler call reads. ASSERT leaves only this helper, not the calling test, which goes
  // on after a failure.
  void sql(const std::string& statement) {
    auto connection = sqlite::Connection::open(db_);
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE(connection.value().exec(statement).ok()) << statement;
  }
  // Returns the ids in the order of the reply, so a comparison checks order as well as content.
  std::vector<std::int64_t> ids(const ApiReply& reply) {
    EXPECT_EQ(reply.status, 200) << reply.envelope().dump();
    std::vector<std::int64_t> out;
    // Wrapping the data in json(...) makes a value that the range-for keeps alive for the whole
    // loop. A reference into a temporary envelope would dangle after the first expression.
    for (const json& row : json(reply.envelope()["data"])) out.push_back(row["id"]);
    return out;
  }
  std::vector<std::int64_t> list(QueryMap query) { return ids(handle_list_logs(*store_, query)); }

  std::filesystem::path dir_;
  std::filesystem::path db_;
  std::shared_ptr<LogStore> store_;
};

// The flag is compared as it stands, with no trimming and no case folding: "TRUE" and " 1" count
// as off, just like a missing key. No database is needed, hence no fixture.
TEST(LogApiFlags, IncludeArchivedTakesOnlyExactWords) {
  for (const char* yes : {"1", "true", "yes"})
    EXPECT_TRUE(include_archived_flag({{"include_archived", yes}}));
  for (const char* no : {"TRUE", "0", "", " 1", "on"})
    EXPECT_FALSE(include_archived_flag({{"include_archived", no}}));
  EXPECT_FALSE(include_archived_flag({}));
}

TEST_F(LogApi, ListsNewestFirstAndHidesArchivedRows) {
  std::int64_t a = add("Claude"), b = add("Claude"), c = add("Claude");
  // Ids in the new file are 1, 2 and 3, so the rows get 1, 2 and 3 January and newest first means
  // c, b, a. The '0' before the id gives a valid day only for one-digit ids.
  sql("UPDATE agent_logs SET timestamp = '2024-01-0' || id || 'T00:00:00.000Z'");
  sql("UPDATE agent_logs SET archived_at = '2024-02-01T00:00:00.000Z' WHERE id = " +
      std::to_string(b));
  EXPECT_EQ(list({}), (std::vector<std::int64_t>{c, a}));
  EXPECT_EQ(list({{"include_archived", "true"}}), (std::vector<std::int64_t>{c, b, a}));
  // A word that is not recognised gives the default listing without archived rows, not an error.
  EXPECT_EQ(list({{"include_archived", "TRUE"}}), (std::vector<std::int64_t>{c, a}));
  json envelope = handle_list_logs(*store_, {}).envelope();
  EXPECT_EQ(envelope["success"], true);
  EXPECT_TRUE(envelope["error"].is_null());
  // Eleven keys, one for each column of agent_logs. A column added to or dropped from the reply
  // changes this number.
  EXPECT_EQ(envelope["data"][0].size(), 11u);
}

TEST_F(LogApi, LimitAndOffsetFallBackAndClamp) {
  // Just above the largest page of 500, so that the upper clamp shows and offset 500 still leaves
  // 5 rows.
  add_many(505, "a");
  // Numbers out of range are clamped, 0 and -5 to 1 and 10000 to 500, while text that does not
  // parse gives the default of 200. A leading plus sign parses, a leading blank does not. The
  // twenty-digit number does not fit 64 bits and so counts as unparsable: it gives 200, not 500.
  struct Case {
    QueryMap query;
    std::size_t rows;
  } cases[] = {{{}, 200},
               {{{"limit", "0"}}, 1},
               {{{"limit", "-5"}}, 1},
               {{{"limit", "10000"}}, 500},
               {{{"limit", "abc"}}, 200},
               {{{"limit", ""}}, 200},
               {{{"limit", "+20"}}, 20},
               {{{"limit", " 20"}}, 200},
               {{{"limit", "99999999999999999999"}}, 200},
               {{{"limit", "10"}, {"offset", "-3"}}, 10},
               {{{"limit", "10"}, {"offset", "x"}}, 10},
               {{{"offset", "500"}}, 5}};
  for (const Case& c : cases) EXPECT_EQ(list(c.query).size(), c.rows) << json(c.query).dump();
  // With 505 rows a page of ten is full at many offsets, so the sizes above cannot show where a
  // page begins. Comparing ids proves that -3 starts at the first row.
  EXPECT_EQ(list({{"limit", "3"}, {"offset", "-3"}}), list({{"limit", "3"}}));
}

TEST_F(LogApi, FiltersByLevelTypeAgentAndRoot) {
  // The three rows differ in the case and blanks of agent name and root, so each filter below
  // shows whether it folds what it compares.
  std::int64_t crit =
      add("Claude", "/w/app", RiskLevel::kCritical, ActionType::kShellExecute, "rm -rf /", "x");
  std::int64_t warn =
      add(" claude ", "/w/app", RiskLevel::kWarning, ActionType::kReadFile, std::nullopt, "y");
  std::int64_t info = add("Codex", "/W/App", RiskLevel::kInfo, ActionType::kNote);
  // The stored level now has blanks and a capital letter too, so the filter has to fold the column
  // as well as the query value.
  sql("UPDATE agent_logs SET risk_level = ' Critical ' WHERE id = " + std::to_string(crit));
  // These checks are about which rows match. Rows added in quick succession can share a timestamp,
  // so the ids are sorted to leave the listing order out of it.
  auto sorted = [&](QueryMap q) {
    auto v = list(q);
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::int64_t>;
  // The list is split at commas, each item is trimmed and lower-cased, and empty items are
  // dropped: " Critical ,,warning" becomes critical and warning.
  EXPECT_EQ(sorted({{"risk_level", " Critical ,,warning"}}), (V{crit, warn}));
  // A list with nothing left after the split sets no filter, so all three rows come back. An empty
  // agent name below does the same.
  EXPECT_EQ(sorted({{"risk_level", ","}}), (V{crit, warn, info}));
  EXPECT_EQ(sorted({{"action_type", " NOTE "}}), (V{info}));
  EXPECT_EQ(sorted({{"agent_name", " claude "}}), (V{crit, warn}));
  EXPECT_EQ(sorted({{"agent_name", ""}}), (V{crit, warn, info}));
  // The root is compared exactly. "/W/App" is left out by case, and on the next line one trailing
  // blank in the query is enough to match nothing.
  EXPECT_EQ(sorted({{"project_root", "/w/app"}}), (V{crit, warn}));
  EXPECT_EQ(sorted({{"project_root", "/w/app "}}), V{});
}

// Compares each page with what one plain SQL statement over whole rows gives. The 90 rows have
// only 13 timestamps, six or seven rows to each, and the reference names no second sort key. The
// handler must therefore put rows of equal time in the same order as that statement, or rows would
// repeat or go missing between pages.
TEST_F(LogApi, PagesHoldTheRowsOfTheWholeRowSortInItsOrder) {
  // Many rows share a timestamp, some are archived, some carry a large text,
  // and the search term sits in each searched column, in mixed case.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 90) "
      "INSERT INTO agent_logs (timestamp, agent_name, project_root, note, command, output, "
      "risk_level, action_type, matched_pattern, archived_at) SELECT "
      "printf('2024-01-01T00:00:%02d.000Z', (i * 7) % 13), "
      "CASE i % 3 WHEN 0 THEN 'Codex' ELSE ' Claude' END, "
      "CASE WHEN i % 17 = 0 THEN '/w/NeedleApp' ELSE '/w/p' || (i % 4) END, "
      "CASE WHEN i % 5 = 1 THEN 'note with NEEDLE' END, "
      "'cmd ' || i || CASE WHEN i % 7 = 0 THEN ' needle' ELSE '' END, "
      "CASE WHEN i % 9 = 0 THEN printf('%.*c', 200000, 'o') || 'nEedle' "
      "     WHEN i % 10 = 0 THEN printf('%.*c', 100000, 'q') END, "
      "CASE i % 4 WHEN 0 THEN 'critical' WHEN 1 THEN 'Warning ' WHEN 2 THEN 'info' ELSE 'safe' END, "
      "CASE WHEN i % 2 = 0 THEN 'note' ELSE 'shell_execute' END, "
      "CASE WHEN i % 11 = 0 THEN 'needle rule' END, "
      "CASE WHEN i % 5 = 0 THEN '2024-02-01T00:00:00.000Z' END FROM n");
  // Every fifth row is archived, which leaves 72 active ones. Cases with include_archived start
  // from an empty condition instead.
  const std::string active = " WHERE archived_at IS NULL";
  // LIKE ignores ASCII case in SQLite, so this finds NEEDLE and nEedle too. The brackets matter:
  // AND binds tighter than OR, and without them an archived row with a matching note would pass
  // the active condition.
  const std::string search =
      "(project_root LIKE '%needle%' OR note LIKE '%needle%' OR command LIKE '%needle%' OR "
      "output LIKE '%needle%' OR matched_pattern LIKE '%needle%')";
  // Pairs a query with the SQL condition, limit and offset it must amount to. Where the query
  // gives no limit, 200 stands for the default.
  struct Case {
    QueryMap query;
    std::string where;  // of the statement that sorts whole rows
    int limit;
    int offset;
  };
  // The paging cases take the first page, the one after it, and one near the end: offset 63 of 72
  // active rows still fills a page of 7. The later ones join filters with paging, where an offset
  // must count matching rows only.
  const Case cases[] = {
      {{}, active, 200, 0},
      {{{"include_archived", "1"}}, "", 200, 0},
      {{{"limit", "7"}}, active, 7, 0},
      {{{"limit", "7"}, {"offset", "7"}}, active, 7, 7},
      {{{"limit", "7"}, {"offset", "63"}}, active, 7, 63},
      {{{"limit", "9"}, {"offset", "20"}, {"include_archived", "yes"}}, "", 9, 20},
      {{{"search", "needle"}}, active + " AND " + search, 200, 0},
      {{{"search", "needle"}, {"include_archived", "1"}, {"limit", "5"}, {"offset", "3"}},
       " WHERE " + search,
       5,
       3},
      {{{"risk_level", "warning, CRITICAL"}, {"agent_name", "claude"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('warning', 'critical') AND "
                "LOWER(TRIM(agent_name)) = 'claude'",
       200,
       0},
      {{{"project_name", "p1"}, {"action_type", "shell_execute"}, {"limit", "4"}, {"offset", "2"}},
       active + " AND LOWER(RTRIM(TRIM(project_root), '/\\')) LIKE '%/p1' AND "
                "LOWER(TRIM(action_type)) = 'shell_execute'",
       4,
       2},
  };
  auto connection = sqlite::Connection::open(db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.query).dump());
    auto reference = connection.value().prepare(
        "SELECT id FROM agent_logs" + c.where + " ORDER BY timestamp DESC LIMIT " +
        std::to_string(c.limit) + " OFFSET " + std::to_string(c.offset));
    ASSERT_TRUE(reference.ok()) << reference.error();
    std::vector<std::int64_t> expected;
    while (reference.value().step().value())
      expected.push_back(reference.value().column_int64("id").value());
    // Two empty lists would be equal and prove nothing, so a case whose condition matches no row
    // fails here.
    ASSERT_FALSE(expected.empty());
    ApiReply reply = handle_list_logs(*store_, c.query);
    EXPECT_EQ(ids(reply), expected);
    // Whole rows, large texts included.
    for (const json& row : json(reply.envelope()["data"])) {
      std::int64_t id = row["id"];
      // The ids run from 1 in the new table and equal i of the insert. A multiple of 9 has 200000
      // letters plus the six of "nEedle", so 200006. Id 90 is a multiple of both 9 and 10 and
      // takes the first branch, in the same order as the CASE that wrote it.
      std::size_t expected_size = id % 9 == 0 ? 200006u : id % 10 == 0 ? 100000u : 0u;
      // The other rows have NULL as output, which get<std::string>() would throw on.
      if (expected_size > 0) {
        EXPECT_EQ(row["output"].get<std::string>().size(), expected_size) << id;
      }
    }
  }
}

TEST_F(LogApi, SearchTermsUpToTheLikeLimitAreTakenLongerOnesAre400) {
  // The command is exactly as long as the longest term allowed, so that term and a term of three
  // letters must both find this row.
  add("a", std::nullopt, RiskLevel::kSafe, ActionType::kNote,
      std::string(kMaxSearchTermBytes, 'x'));
  for (const std::size_t length : {kMaxSearchTermBytes, std::size_t{3}}) {
    EXPECT_EQ(list({{"search", std::string(length, 'x')}}).size(), 1u) << length;
  }
  // One byte more is refused with an error. An empty list would wrongly tell the user that nothing
  // matched.
  ApiReply reply =
      handle_list_logs(*store_, {{"search", std::string(kMaxSearchTermBytes + 1, 'x')}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.reason, "Bad Request");
  EXPECT_EQ(reply.envelope()["error"], "Search term too long");
}

TEST_F(LogApi, PagesEndBeforeTheRowThatTakesThemPastTheByteCap) {
  // Outputs of 3 MiB, newest first: 11, 3, 3, 3, 3 MiB, then small rows.
  const std::size_t mib = 1u << 20;
  // These take ids 1 to 3, the large rows below 4 to 8. The 11 MiB row is added last and is
  // therefore the newest.
  for (int i = 0; i < 3; ++i) add("a");
  for (std::size_t size : {3 * mib, 3 * mib, 3 * mib, 3 * mib, 11 * mib}) {
    std::int64_t id = add("a");
    // The database builds the text itself, so megabytes of it need not pass through the statement.
    sql("UPDATE agent_logs SET output = printf('%.*c', " + std::to_string(size) +
        ", 'o') WHERE id = " + std::to_string(id));
  }
  // Rows stored within one millisecond share a timestamp; newest first
  // must be by id here.
  sql("UPDATE agent_logs SET timestamp = strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || id || "
      "' seconds')");
  // Listed newest first, the ids run from 8 down to 1. From offset 1, rows 7 and 6 make 6 MiB and
  // row 5 would bring it to 9, so the page stops there. From offset 3, rows 5 and 4 also make 6
  // MiB and the small rows still fit. In the last case the limit ends the page before its size
  // does.
  struct Case {
    QueryMap query;
    std::vector<std::int64_t> rows;
  } cases[] = {
      {{}, {8}},  // a row over the cap comes whole, alone
      {{{"offset", "1"}}, {7, 6}},
      {{{"offset", "3"}}, {5, 4, 3, 2, 1}},
      {{{"offset", "4"}, {"limit", "2"}}, {4, 3}},
  };
  for (const Case& c : cases) {
    ApiReply reply = handle_list_logs(*store_, c.query);
    EXPECT_EQ(ids(reply), c.rows) << json(c.query).dump();
    for (const json& row : json(reply.envelope()["data"])) {
      // Ids from 4 up are the large rows. Their text must arrive in full: the cap shortens the
      // page, never a row.
      if (row["id"] >= 4) {
        EXPECT_GE(row["output"].get<std::string>().size(), 3 * mib);
      }
    }
  }
}

// The name is compared with the last part of the root, with either kind of slash, in any case and
// without a trailing slash. "myapp" must not match "app", although it ends in it.
TEST_F(LogApi, ProjectNameMatchesTheLastComponentLiterally) {
  std::int64_t win = add("a", "C:\\work\\app");
  std::int64_t win_slash = add("a", "C:\\work\\app\\");
  std::int64_t posix = add("a", "/home/u/App");
  add("a", "C:\\work\\myapp");
  std::int64_t bare = add("a", "app");
  std::int64_t axb = add("a", "/w/axb");
  std::int64_t a_b = add("a", "/w/a_b");
  auto sorted = [&](QueryMap q) {
    auto v = list(q);
    std::sort(v.begin(), v.end());
    return v;
  };
  using V = std::vector<std::int64_t>;
  // The four hits are a Windows path, the same with a trailing backslash, a POSIX path in other
  // case, and a root that is nothing but the name.
  EXPECT_EQ(sorted({{"project_name", "app"}}), (V{win, win_slash, posix, bare}));
  // With blanks around the name the three roots that have a separator still match, but the bare
  // root "app" does not.
  EXPECT_EQ(sorted({{"project_name", " app "}}), (V{win, win_slash, posix}));
  // An underscore stands for any one character in LIKE, so it has to be escaped here, or "/w/axb"
  // would match as well. A blank name on the next line matches nothing; it does not switch the
  // filter off.
  EXPECT_EQ(sorted({{"project_name", "a_b"}}), (V{a_b}));
  EXPECT_EQ(sorted({{"project_name", " "}}), V{});
  // The search term keeps LIKE's wildcards, unlike the project name: a_b finds both axb and a_b.
  EXPECT_EQ(sorted({{"search", "a_b"}}), (V{axb, a_b}));
  EXPECT_EQ(sorted({{"search", "MYAPP"}}).size(), 1u);
}

TEST_F(LogApi, AgentsAndProjectsAreDistinctAndOrdered) {
  add("Claude");
  add("Claude ");
  add("claude");
  add("  ");
  add("Codex", "D:\\old\\app");
  add("Codex", "C:\\new\\app");
  add("Codex", "///");
  add("Codex", "/srv/zeta");
  add("Codex", "   ");
  json agents = handle_list_agents(*store_).envelope()["data"];
  // Names are trimmed before they are compared, so "Claude " joins "Claude", and blank names are
  // dropped. Case still tells names apart, and capitals sort first, which puts "claude" after
  // "Codex".
  EXPECT_EQ(
      agents,
      json::parse(R"([{"agent_name":"Claude"},{"agent_name":"Codex"},{"agent_name":"claude"}])"));
  json projects = handle_list_projects(*store_).envelope()["data"];
  // Two roots end in "app", but the name is listed once, with a single root. A root of slashes
  // alone has no last part and is shown as "-". Rows with a blank root or none add no entry.
  EXPECT_EQ(projects, json::parse(R"([{"project_name":"-","project_root":"///"},
      {"project_name":"app","project_root":"C:\\new\\app"},
      {"project_name":"zeta","project_root":"/srv/zeta"}])"));
}

// The largest signed 64-bit number is still an id, and one more is refused, not wrapped to a
// negative. 5.0 is refused because JSON holds it as a floating-point number. Only a body that is
// absent gives the payload error; an array or a bare number counts as a wrong id.
TEST(LogApiIds, ParseLogIdTakesOnlyPositiveIntegers) {
  EXPECT_EQ(parse_log_id(json{{"id", 7}}).value(), 7);
  EXPECT_EQ(parse_log_id(json{{"id", 9223372036854775807LL}}).value(), 9223372036854775807LL);
  EXPECT_EQ(parse_log_id(std::nullopt).error(), "Invalid log payload");
  for (const json& bad :
       {json{{"id", 0}}, json{{"id", -1}}, json{{"id", 1.5}}, json{{"id", 5.0}}, json{{"id", "7"}},
        json{{"id", 9223372036854775808ULL}}, json::object(), json::array({1}), json(3)}) {
    EXPECT_EQ(parse_log_id(bad).error(), "Invalid log id") << bad.dump();
  }
}

TEST_F(LogApi, ArchiveRestoreAndDeleteOneRow) {
  std::int64_t id = add("a");
  json body = {{"id", id}};
  ApiReply archived = handle_archive_log(*store_, body);
  ASSERT_EQ(archived.status, 200);
  std::string first_time = archived.envelope()["data"]["archived_at"];
  // The length of a UTC time with milliseconds, such as 2000-01-01T00:00:00.000Z.
  EXPECT_EQ(first_time.size(), 24u);
  // An old time is put in place of the first one, so that a second archiving that stamped the row
  // again would show. It has to keep the time already there.
  sql("UPDATE agent_logs SET archived_at = '2000-01-01T00:00:00.000Z'");
  EXPECT_EQ(handle_archive_log(*store_, body).envelope()["data"]["archived_at"],
            "2000-01-01T00:00:00.000Z");
  EXPECT_TRUE(handle_restore_log(*store_, body).envelope()["data"]["archived_at"].is_null());
  EXPECT_EQ(handle_restore_log(*store_, body).status, 200);  // already active

  // The three handlers have the same signature, so one loop can hold them to the same answers: 404
  // for a well-formed id without a row, 400 for an id of the wrong type.
  for (auto handler : {handle_archive_log, handle_restore_log, handle_delete_log}) {
    ApiReply missing = handler(*store_, json{{"id", id + 100}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.reason, "Not Found");
    EXPECT_EQ(missing.envelope(), failure_envelope("Log not found"));
    ApiReply bad = handler(*store_, json{{"id", "7"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.envelope()["error"], "Invalid log id");
    EXPECT_EQ(handler(*store_, std::nullopt).envelope()["error"], "Invalid log payload");
  }
  ApiReply deleted = handle_delete_log(*store_, body);
  EXPECT_EQ(deleted.envelope(), success_envelope({{"id", id}}));
  // Deleting is not repeatable as restoring is: the second call finds no row and says so.
  EXPECT_EQ(handle_delete_log(*store_, body).status, 404);
}

TEST_F(LogApi, MetricsAndStorageStats) {
  // With no rows the last timestamp is null, while the size is above zero because the tables and
  // indexes already take up pages.
  ApiReply empty = handle_storage_stats(*store_);
  EXPECT_EQ(empty.envelope()["data"]["total_logs"], 0);
  EXPECT_TRUE(empty.envelope()["data"]["last_log_timestamp"].is_null());
  EXPECT_GT(empty.envelope()["data"]["database_size_bytes"].get<std::int64_t>(), 0);

  std::int64_t archived = add("a", std::nullopt, RiskLevel::kCritical);
  add("a", std::nullopt, RiskLevel::kWarning);
  sql("UPDATE agent_logs SET archived_at = '2024-01-01T00:00:00.000Z' WHERE id = " +
      std::to_string(archived));
  // The critical row is archived, so the default count leaves it out of its level and of the
  // total.
  EXPECT_EQ(handle_log_metrics(*store_, {}).envelope()["data"],
            json({{"critical", 0}, {"total", 1}, {"warning", 1}}));
  // The level is given a blank and capitals, and the count below must still put it under warning.
  sql("UPDATE agent_logs SET risk_level = ' WARNING' WHERE risk_level = 'warning'");
  EXPECT_EQ(handle_log_metrics(*store_, {{"include_archived", "1"}}).envelope()["data"],
            json({{"critical", 1}, {"total", 2}, {"warning", 1}}));
  json stats = handle_storage_stats(*store_).envelope()["data"];
  // Storage figures cover what the file holds, so the archived row counts here without any flag.
  EXPECT_EQ(stats["total_logs"], 2);
  EXPECT_TRUE(stats["last_log_timestamp"].is_string());
}

TEST_F(LogApi, CleanupPreviewAndCleanupByAge) {
  std::int64_t old_active = add("a"), old_archived = add("a"), fresh = add("a");
  // Two rows go back to 2001, far past the ranges used below, and one of them is archived next.
  // Age alone decides, so both must be counted and deleted.
  sql("UPDATE agent_logs SET timestamp = '2001-01-01T00:00:00.000Z' WHERE id IN (" +
      std::to_string(old_active) + "," + std::to_string(old_archived) + ")");
  sql("UPDATE agent_logs SET archived_at = '2001-02-01T00:00:00.000Z' WHERE id = " +
      std::to_string(old_archived));

  // An empty value is an error here and not the same as leaving the parameter out, which on its
  // own selects all rows.
  for (const char* bad : {"0", "-1", "1.5", "abc", ""}) {
    ApiReply reply = handle_cleanup_preview(*store_, {{"older_than_days", bad}});
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_EQ(reply.envelope()["error"], "Invalid cleanup range");
  }
  EXPECT_EQ(handle_cleanup_preview(*store_, {}).envelope()["data"], json({{"target_count", 3}}));
  EXPECT_EQ(handle_cleanup_preview(*store_, {{"older_than_days", "+7"}}).envelope()["data"],
            json({{"target_count", 2}}));

  // The body must carry a JSON integer. The text "7" is refused although the preview takes it from
  // a query string, and an explicit null is not read as a missing key, which would delete
  // everything.
  for (const json& bad : {json{{"older_than_days", 0}}, json{{"older_than_days", -3}},
                          json{{"older_than_days", 2.5}}, json{{"older_than_days", "7"}},
                          json{{"older_than_days", nullptr}}, json{{"older_than_days", true}}}) {
    EXPECT_EQ(handle_cleanup_logs(*store_, bad).envelope()["error"], "Invalid cleanup range")
        << bad.dump();
  }
  // The first entry is no body at all and the last a body that holds JSON null. Both are refused,
  // so a request without an object never counts as a clean-up of all rows.
  for (const std::optional<json>& bad :
       {std::optional<json>(), std::optional<json>(json::array()), std::optional<json>(json("x")),
        std::optional<json>(json())}) {
    EXPECT_EQ(handle_cleanup_logs(*store_, bad).envelope()["error"], "Invalid cleanup payload");
  }
  EXPECT_EQ(handle_cleanup_preview(*store_, {}).envelope()["data"]["target_count"],
            3);  // nothing deleted

  json aged = handle_cleanup_logs(*store_, json{{"older_than_days", 30}}).envelope()["data"];
  EXPECT_EQ(aged["deleted_count"], 2);
  // The ids are sorted because the order in which rows are deleted is not part of what is checked.
  std::vector<std::int64_t> deleted = aged["deleted_log_ids"];
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::int64_t>{old_active, old_archived}));
  // A run that finds nothing still succeeds and gives an empty array, not null.
  EXPECT_EQ(handle_cleanup_logs(*store_, json{{"older_than_days", 30}}).envelope()["data"],
            json({{"deleted_count", 0}, {"deleted_log_ids", json::array()}}));
  // An empty object sets no age, so the row of today goes as well.
  EXPECT_EQ(handle_cleanup_logs(*store_, json::object()).envelope()["data"],
            json({{"deleted_count", 1}, {"deleted_log_ids", {fresh}}}));
}

TEST_F(LogApi, CleanupsOfManyRowsKeepTheWriteAheadLogSmall) {
  // 40,000 rows with 1,000-byte commands: one transaction deleting them all
  // leaves a log of over 40 MiB (SQLite overwrites what it deletes).
  const std::filesystem::path wal = db_.string() + "-wal";
  // The clean-up's batches alone, and beside the store's writer and
  // checkpointer as the server has them: the writer then adds the rows to
  // the search index while they are deleted, and its checkpointer copies
  // the log back at the same time as the clean-up does.
  for (bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "beside the writer" : "without a writer");
    // The earlier store is let go first, so that the file is never held by two stores at once.
    store_.reset();
    store_ = testing::open_test_store(db_, writer);
    ASSERT_TRUE(store_);
    // An open connection keeps the log file, which the last one to close
    // would remove.
    auto holder = sqlite::Connection::open(db_);
    // SQLite opens its files only when they are needed, so a query is run to make this connection
    // really take hold of the log.
    ASSERT_TRUE(holder.value().exec("SELECT COUNT(*) FROM agent_logs").ok());
    for (const char* body : {"{}", R"({"older_than_days": 30})"}) {
      SCOPED_TRACE(body);
      // A quarter of the rows, 10,000, lie in 2999 and survive the clean-up by age, which deletes
      // 30,000. This insert is one transaction and swells the log itself, so the log is cut to
      // nothing afterwards, and the size measured below comes from the clean-up alone.
      sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
          "INSERT INTO agent_logs (timestamp, agent_name, command, risk_level) SELECT "
          "CASE WHEN i % 4 = 0 THEN '2999-01-01T00:00:00.000Z' "
          "ELSE '2001-01-01T00:00:00.000Z' END, "
          "'a' || (i % 7), printf('%d %.*c', i, 1000, 'c'), 'safe' FROM n");
      // On a connection of the store's, so that it waits for a copy of the
      // checkpointer's under way instead of failing.
      ASSERT_TRUE(store_->parts()
                      .connect()
                      .value()
                      .checkpoint(sqlite::Connection::CheckpointMode::kTruncate)
                      .ok());
      std::vector<std::int64_t> expected;
      {
        // The block closes this connection before the clean-up starts. A reader left open could
        // keep the log from being copied back and reused.
        auto connection = sqlite::Connection::open(db_);
        auto targets = connection.value().prepare(
            std::string("SELECT id FROM agent_logs") +
            (body[1] == '}' ? "" : " WHERE timestamp < '2100-01-01'") + " ORDER BY id");
        while (targets.value().step().value())
          expected.push_back(targets.value().column_int64("id").value());
      }
      json data = handle_cleanup_logs(*store_, json::parse(body)).envelope()["data"];
      std::vector<std::int64_t> deleted = data["deleted_log_ids"];
      std::sort(deleted.begin(), deleted.end());
      EXPECT_EQ(deleted, expected);
      EXPECT_EQ(data["deleted_count"], expected.size());
      // 16 MiB, well under the 40 that a single transaction would leave. The file does not shrink
      // by itself, so its size shows the highest point the log reached.
      EXPECT_LT(std::filesystem::file_size(wal), 16u << 20);
      // Removes the rows of 2999 that the clean-up by age leaves, so that the next round starts
      // from an empty table.
      sql("DELETE FROM agent_logs");
    }
  }
}

// Reading a large row for a page takes memory that the allocator keeps once
// it is freed; the listing notes it, so that it goes back to the system.
TEST_F(LogApi, ListingLargeRowsLetsTheirMemoryBeGivenBack) {
  sql("INSERT INTO agent_logs (agent_name, output) VALUES ('a', printf('%.*c', 24 << 20, 'o'))");
  // Must come before the count is read, so that memory given back for earlier work is not taken
  // for this listing's.
  ASSERT_TRUE(testing::settle_memory_returns());
  const std::size_t returns = memory_returns();
  ApiReply reply = handle_list_logs(*store_, {});
  ASSERT_EQ(reply.status, 200);
  // One row of 24 MiB is over the page's byte cap and still comes, alone on its page.
  ASSERT_EQ(reply.envelope()["data"].size(), 1u);
  EXPECT_TRUE(testing::memory_returned_after(returns));
}

TEST_F(LogApi, StorageFailuresAnswer500WithTheDatabaseText) {
  // The store's folder removed under the program: no connection can open.
  const std::filesystem::path folder = dir_ / "removed-folder";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  Result<std::shared_ptr<LogStore>> opened = LogStore::open(folder / "logs.db");
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::filesystem::remove_all(folder);
  // The store object itself stays alive in opened. Only new connections fail, as they look the
  // file up by its path.
  LogStore& nowhere = *opened.value();
  ApiReply reply = handle_list_logs(nowhere, {});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Internal Server Error");
  // SQLite's own message reaches the client with nothing put in front.
  EXPECT_EQ(reply.envelope()["error"], "unable to open database file");
  // A handler that writes must answer 500 too. A 404 would claim that the row had been looked for.
  EXPECT_EQ(handle_archive_log(nowhere, json{{"id", 1}}).status, 500);
}

}  // namespace
}  // namespace quillfen
