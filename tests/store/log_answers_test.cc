// The log API's answers come from kept counts, the search index and pages
// found from either end; after every kind of change they must stay exactly
// what the plain queries over the whole table give.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/log_search.h"
#include "internal/log_writer.h"
#include "internal/store_parts.h"
#include "internal/sqlite.h"
#include "store/agent_log.h"
#include "store/log_queries.h"
#include "store/log_store.h"
#include "support/temp_files.h"

namespace quillfen {
namespace {

using nlohmann::json;
using Ids = std::vector<std::int64_t>;

// The searched texts, for the plain query.
std::string like_all(const std::string& term) {
  std::string pattern = "'%" + term + "%'";
  return "(project_root LIKE " + pattern + " OR note LIKE " + pattern + " OR command LIKE " +
         pattern + " OR output LIKE " + pattern + " OR matched_pattern LIKE " + pattern + ")";
}

struct ListCase {
  QueryMap query;
  std::string where;  // of the plain statement, without WHERE
  int limit;
  int offset;
};

std::vector<ListCase> list_cases() {
  const std::string active = "archived_at IS NULL";
  std::vector<ListCase> cases = {
      {{}, active, 200, 0},
      {{{"include_archived", "1"}}, "", 200, 0},
      {{{"limit", "5"}, {"offset", "3"}}, active, 5, 3},
      // pages in the older half, the last one, one cut short and one past the end
      {{{"limit", "4"}, {"offset", "30"}}, active, 4, 30},
      {{{"limit", "7"}, {"offset", "41"}, {"include_archived", "1"}}, "", 7, 41},
      {{{"limit", "50"}, {"offset", "20"}}, active, 50, 20},
      {{{"offset", "1000"}}, active, 200, 1000},
      {{{"risk_level", " CRITICAL,warning"}, {"offset", "9"}, {"limit", "3"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')",
       3,
       9},
      {{{"risk_level", "info"}, {"offset", "2"}, {"include_archived", "yes"}},
       "LOWER(TRIM(risk_level)) IN ('info')",
       200,
       2},
      // first pages of levels, as the log page asks for them: found through
      // the level index, ties of timestamps across a page's end included
      {{{"risk_level", "critical,warning"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')",
       200,
       0},
      {{{"risk_level", "critical"}, {"limit", "4"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('critical')",
       4,
       0},
      {{{"risk_level", "Warning , info"},
        {"limit", "7"},
        {"offset", "2"},
        {"include_archived", "1"}},
       "LOWER(TRIM(risk_level)) IN ('warning', 'info')",
       7,
       2},
      {{{"risk_level", "safe,critical,info,warning"}, {"limit", "9"}, {"offset", "5"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('safe', 'critical', 'info', 'warning')",
       9,
       5},
      {{{"risk_level", "none"}}, active + " AND LOWER(TRIM(risk_level)) IN ('none')", 200, 0},
      {{{"agent_name", "claude"}, {"offset", "6"}, {"limit", "3"}},
       active + " AND LOWER(TRIM(agent_name)) = 'claude'",
       3,
       6},
      {{{"agent_name", " CODEX"}, {"search", "cmd"}},
       active + " AND LOWER(TRIM(agent_name)) = 'codex' AND " + like_all("cmd"),
       200,
       0},
      {{{"agent_name", "  "}}, active + " AND LOWER(TRIM(agent_name)) = ''", 200, 0},
      {{{"agent_name", "nobody"}}, active + " AND LOWER(TRIM(agent_name)) = 'nobody'", 200, 0},
  };
  // Terms of every kind: long and short, any case, wildcards, quotes,
  // non-ASCII letters (which LIKE compares by case), none that match.
  for (const char* term :
       {"needle",       "NEEDLE", "nEe",    "ne",      "x",           "need%le",
        "ne_dle",       "ed_e",   "é",      "ÉCOLE",   "école",       "\"quoted\"",
        "no such text", "rm -rf", "/w/p1",  "rule",    "%",           "_",
        "a\"b",         "%%%",    "le\xC3", "\xFFnee", "e\xC3\251co", "dle\xC3"}) {
    cases.push_back({{{"search", term}}, active + " AND " + like_all(term), 200, 0});
    cases.push_back({{{"search", term}, {"include_archived", "1"}, {"limit", "3"}, {"offset", "1"}},
                     like_all(term),
                     3,
                     1});
  }
  return cases;
}

// Each test runs on a file whose rows stand in time order by id, as the
// program stores them (a search then walks them newest first), and on one
// whose timestamps are out of that order (it then sorts what may match).
class LogAnswers : public ::testing::TestWithParam<bool> {
 protected:
  bool in_order() const { return GetParam(); }

  void SetUp() override {
    db_ = dir_ / "logs.db";
    ASSERT_TRUE(ensure_log_schema(db_).ok());
    // Its readers and no writer: the index stays as each test leaves it,
    // with no upkeep of the writer's in between.
    store_ = std::make_shared<LogStore>(std::make_unique<LogStore::Parts>(db_));
  }
  // Through a store of its own, closed again once the row is stored.
  Result<AgentLog> insert(const NewAgentLog& log) {
    Result<std::shared_ptr<LogStore>> store = LogStore::open(db_);
    if (!store.ok()) return fail(store.error());
    return insert_agent_log(*store.value(), log);
  }

  // What the writer does while idle: adds every row the index lacks, a few
  // rows at a time.
  void index_everything() {
    auto connection = connect();
    for (;;) {
      Result<bool> done = keep_search_index(connection, 2000);
      ASSERT_TRUE(done.ok()) << done.error();
      if (done.value()) break;
    }
    EXPECT_EQ(plain_rows("SELECT CAST(unindexed_upto AS TEXT) FROM agent_logs_search_marks "
                         "WHERE NOT EXISTS (SELECT 1 FROM agent_logs WHERE id > indexed_through)"),
              json::array({json::array({"0"})}));
    check_index();
  }
  std::string marks() {
    return plain_rows(
        "SELECT unindexed_upto || ' ' || indexed_through FROM "
        "agent_logs_search_marks")[0][0];
  }
  void check_index() {
    sql("INSERT INTO agent_logs_search (agent_logs_search) VALUES ('integrity-check')");
    sql("INSERT INTO agent_logs_search_slices (agent_logs_search_slices) VALUES "
        "('integrity-check')");
  }

  sqlite::Connection connect() {
    auto connection = sqlite::Connection::open(db_);
    EXPECT_TRUE(connection.ok());
    return std::move(connection.value());
  }
  void sql(const std::string& statement) {
    Status done = connect().exec(statement);
    ASSERT_TRUE(done.ok()) << statement << ": " << done.error();
  }
  json plain_rows(const std::string& statement) {
    auto connection = connect();
    auto query = connection.prepare(statement);
    EXPECT_TRUE(query.ok()) << statement << ": " << query.error();
    json rows = json::array();
    if (!query.ok()) return rows;
    while (query.value().step().value()) {
      json row = json::array();
      for (int i = 0; i < query.value().column_count(); ++i) {
        auto text = query.value().column_optional_text(i);
        row.push_back(text.ok() && text.value() ? json(*text.value()) : json());
      }
      rows.push_back(row);
    }
    return rows;
  }
  // A search's answer, page after page as a client asks for them.
  Ids searched(const std::string& term) {
    Ids got;
    for (;;) {
      ApiReply reply = handle_list_logs(
          *store_,
          {{"search", term}, {"include_archived", "1"}, {"offset", std::to_string(got.size())}});
      EXPECT_EQ(reply.status, 200) << reply.envelope().dump();
      if (reply.status != 200 || json(reply.envelope()["data"]).empty()) return got;
      for (const json& row : json(reply.envelope()["data"])) got.push_back(row["id"]);
    }
  }
  Ids plain_search(const std::string& term) {
    return plain_ids("SELECT CAST(id AS TEXT) FROM agent_logs WHERE " + like_all(term) +
                     " ORDER BY timestamp DESC, id ASC");
  }
  Ids plain_ids(const std::string& statement) {
    Ids ids;
    for (const json& row : plain_rows(statement))
      ids.push_back(std::stoll(row[0].get<std::string>()));
    return ids;
  }

  // Rows with ties in their timestamps, levels and names in mixed case and
  // with blanks, roots that are missing, blank or repeated, and texts that
  // hold the search terms in various cases.
  void add_rows(int from, int to) {
    sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
        " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
        ") INSERT INTO agent_logs (timestamp, agent_name, project_root, note, command, output, "
        "risk_level, action_type, matched_pattern) SELECT " +
        std::string(in_order() ? "printf('2024-01-01T00:%02d:%02d.000Z', i / 180, (i / 3) % 60), "
                               : "printf('2024-01-%02dT00:00:00.000Z', 1 + (i * 7) % 5), ") +
        "CASE i % 4 WHEN 0 THEN 'Codex' WHEN 1 THEN ' Claude' WHEN 2 THEN 'claude ' ELSE '  ' END, "
        "CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN '   ' WHEN 2 THEN '/w/p1' WHEN 3 THEN 'C:\\w\\p1\\' "
        "  ELSE '/w/p' || (i % 3) END, "
        "CASE WHEN i % 13 = 0 THEN printf('%.*c', 300000, 'o') || CASE WHEN i % 2 = 0 THEN ' NEEDLE' "
        "  ELSE '' END WHEN i % 5 = 1 THEN 'note with NEEDLE' WHEN i % 5 = 2 THEN 'L''École \"quoted\"' END, "
        "'cmd ' || i || CASE WHEN i % 7 = 0 THEN ' needle' WHEN i % 7 = 1 THEN ' rm -rf x' ELSE '' END, "
        "CASE WHEN i % 50 = 45 THEN printf('%.*c', 4200000, 'o') || ' needle ' "
        "  WHEN i % 9 = 0 THEN 'ooo nEeDlE ooo' WHEN i % 9 = 1 THEN 'école a\"b' END, "
        "CASE i % 5 WHEN 0 THEN 'critical' WHEN 1 THEN ' Warning ' WHEN 2 THEN 'info' "
        "  WHEN 3 THEN 'CRITICAL' ELSE 'safe' END, "
        "CASE WHEN i % 2 = 0 THEN 'note' ELSE 'shell_execute' END, "
        "CASE WHEN i % 11 = 0 THEN 'needle rule' END FROM n");
  }

  // Every answer against its plain query, first with the rows stored and
  // changed since the index was last kept read directly, then with them
  // in the index.
  void expect_plain_answers(const std::string& when) {
    expect_plain_answers_now(when + ", newest rows not indexed");
    index_everything();
    expect_plain_answers_now(when + ", every row indexed");
  }
  void expect_plain_answers_now(const std::string& when) {
    SCOPED_TRACE(when);
    {
      auto connection = connect();
      Result<bool> ordered = rows_in_id_order(connection);
      ASSERT_TRUE(ordered.ok()) << ordered.error();
      walked_ = walked_ || ordered.value();
      sorted_ = sorted_ || !ordered.value();
      checked_ = true;
    }
    for (bool archived : {false, true}) {
      QueryMap query;
      if (archived) query["include_archived"] = "1";
      std::string where = archived ? "" : " WHERE archived_at IS NULL";
      json counts = plain_rows(
          "SELECT CAST(COUNT(*) AS TEXT), "
          "CAST(COALESCE(SUM(CASE WHEN LOWER(TRIM(risk_level)) = 'critical' THEN 1 ELSE 0 END), 0) "
          "AS TEXT), "
          "CAST(COALESCE(SUM(CASE WHEN LOWER(TRIM(risk_level)) = 'warning' THEN 1 ELSE 0 END), 0) "
          "AS TEXT) FROM agent_logs" +
          where)[0];
      json metrics = handle_log_metrics(*store_, query).envelope()["data"];
      EXPECT_EQ(std::to_string(metrics["total"].get<std::int64_t>()), counts[0]) << archived;
      EXPECT_EQ(std::to_string(metrics["critical"].get<std::int64_t>()), counts[1]) << archived;
      EXPECT_EQ(std::to_string(metrics["warning"].get<std::int64_t>()), counts[2]) << archived;
    }

    json agents = json::array();
    for (const json& row : plain_rows("SELECT DISTINCT TRIM(agent_name) AS agent_name FROM "
                                      "agent_logs WHERE TRIM(agent_name) != '' ORDER BY "
                                      "agent_name ASC")) {
      agents.push_back({{"agent_name", row[0]}});
    }
    EXPECT_EQ(handle_list_agents(*store_).envelope()["data"], agents);

    std::map<std::string, std::string> by_name;
    for (const json& row : plain_rows("SELECT DISTINCT project_root FROM agent_logs WHERE "
                                      "project_root IS NOT NULL AND TRIM(project_root) != '' "
                                      "ORDER BY project_root ASC")) {
      std::string root = row[0];
      std::string trimmed = root.substr(0, root.find_last_not_of(" \\/") + 1);
      trimmed = trimmed.substr(trimmed.find_first_not_of(' '));
      std::size_t cut = trimmed.find_last_of("/\\");
      by_name.try_emplace(cut == std::string::npos ? trimmed : trimmed.substr(cut + 1), root);
    }
    json projects = json::array();
    for (auto& [name, root] : by_name)
      projects.push_back({{"project_name", name}, {"project_root", root}});
    EXPECT_EQ(handle_list_projects(*store_).envelope()["data"], projects);

    json stats = plain_rows("SELECT CAST(COUNT(*) AS TEXT), MAX(timestamp) FROM agent_logs")[0];
    json answered = handle_storage_stats(*store_).envelope()["data"];
    EXPECT_EQ(std::to_string(answered["total_logs"].get<std::int64_t>()), stats[0]);
    EXPECT_EQ(answered["last_log_timestamp"], stats[1]);
    EXPECT_EQ(std::to_string(handle_cleanup_preview(*store_, {})
                                 .envelope()["data"]["target_count"]
                                 .get<std::int64_t>()),
              stats[0]);

    for (const ListCase& c : list_cases()) {
      SCOPED_TRACE(json(c.query).dump(-1, ' ', false, json::error_handler_t::replace));
      // Rows with equal timestamps come in id order, the timestamp index's.
      Ids expected = plain_ids("SELECT CAST(id AS TEXT) FROM agent_logs" +
                               (c.where.empty() ? "" : " WHERE " + c.where) +
                               " ORDER BY timestamp DESC, id ASC LIMIT " + std::to_string(c.limit) +
                               " OFFSET " + std::to_string(c.offset));
      ApiReply reply = handle_list_logs(*store_, c.query);
      ASSERT_EQ(reply.status, 200) << reply.envelope().dump();
      Ids got;
      for (const json& row : json(reply.envelope()["data"])) got.push_back(row["id"]);
      EXPECT_EQ(got, expected);
    }
  }

  void TearDown() override {
    // Each way of finding a page must have been taken at least once.
    if (HasFailure() || !checked_) return;
    if (in_order()) {
      EXPECT_TRUE(walked_);
    } else {
      EXPECT_TRUE(sorted_);
    }
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LogStore> store_;
  bool walked_ = false;
  bool checked_ = false;
  bool sorted_ = false;
};

INSTANTIATE_TEST_SUITE_P(Files, LogAnswers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& file) {
                           return file.param ? "RowsInTimeOrder" : "RowsOutOfTimeOrder";
                         });

TEST_P(LogAnswers, StayThoseOfThePlainQueriesAfterEveryKindOfChange) {
  expect_plain_answers("empty");
  add_rows(1, 60);
  std::int64_t stored = insert({.agent_name = "Gemini",
                                .project_root = std::filesystem::path("/w/new"),
                                .note = "needle note",
                                .command = "echo needle",
                                .output = "out",
                                .risk_level = RiskLevel::kCritical,
                                .action_type = ActionType::kShellExecute,
                                .matched_pattern = "rule needle"})
                            .value()
                            .id;
  // Texts that are not well-formed UTF-8 around the terms.
  sql("INSERT INTO agent_logs (agent_name, command, output, risk_level, action_type) VALUES "
      "('x', CAST(X'FF6E65656446C3' AS TEXT) || 'needle', CAST(X'E0C3A9636F6C65' AS TEXT), 'info', "
      "'note'), ('x', 'needle' || CAST(X'C3' AS TEXT), CAST(X'80' AS TEXT) || 'école', 'info', 'note')");
  expect_plain_answers("inserted");

  for (int id : {3, 10, 11, 12, 40}) {
    ASSERT_EQ(handle_archive_log(*store_, json{{"id", id}}).status, 200);
  }
  ASSERT_EQ(handle_archive_log(*store_, json{{"id", 10}}).status, 200);  // twice
  expect_plain_answers("archived");

  ASSERT_EQ(handle_restore_log(*store_, json{{"id", 11}}).status, 200);
  ASSERT_EQ(handle_restore_log(*store_, json{{"id", 20}}).status, 200);  // an active row
  expect_plain_answers("restored");

  // Rows the index holds and rows it does not yet hold go and change.
  add_rows(61, 70);
  for (std::int64_t id : {std::int64_t{4}, std::int64_t{12}, stored, std::int64_t{65}}) {
    ASSERT_EQ(handle_delete_log(*store_, json{{"id", id}}).status, 200);
  }
  expect_plain_answers("deleted");

  // Changes no route makes but an older version or a user's tool might.
  add_rows(71, 80);
  sql("UPDATE agent_logs SET agent_name = 'Other', risk_level = 'warning', project_root = '/w/p9',"
      " command = 'now a needle', matched_pattern = NULL WHERE id IN (5, 6, 7, 72)");
  // Rows that grow past what the index takes, and shrink below it.
  sql("UPDATE agent_logs SET note = 'small needle' WHERE id IN (13, 26, 78)");
  sql("UPDATE agent_logs SET output = printf('%.*c', 300000, 'z') || 'needle' WHERE id IN (8, 9, 73)");
  expect_plain_answers("updated");
  // A row that grew while it was not yet indexed and shrank once it was.
  sql("UPDATE agent_logs SET output = 'needle again' WHERE id IN (73, 8)");
  expect_plain_answers("shrunk");
  for (int id : {73, 8, 13}) ASSERT_EQ(handle_delete_log(*store_, json{{"id", id}}).status, 200);
  expect_plain_answers("large rows deleted");

  sql("UPDATE agent_logs SET timestamp = '2001-01-01T00:00:00.000Z' WHERE id % 3 = 0");
  ASSERT_EQ(handle_cleanup_logs(*store_, json{{"older_than_days", 30}}).status, 200);
  expect_plain_answers("cleaned up by age");

  ASSERT_EQ(handle_cleanup_logs(*store_, json::object()).status, 200);
  expect_plain_answers("all deleted");
  add_rows(100, 130);
  expect_plain_answers("stored again");
}

// A file written before the summaries and the search index existed: the
// counts are built from its rows at once, the index a few rows at a time,
// and the answers stay right at every stage, also while rows change in
// between.
TEST_P(LogAnswers, AreRightForAnOlderFileWhileItsRowsAreIndexed) {
  add_rows(1, 45);
  sql(std::string("DROP TRIGGER agent_logs_summary_insert; DROP TRIGGER agent_logs_summary_delete;"
                  "DROP TRIGGER agent_logs_summary_update; DROP TABLE agent_logs_counts;"
                  "DROP TABLE agent_logs_agents; DROP TABLE agent_logs_projects;"
                  "DROP TRIGGER agent_logs_order_insert; DROP TRIGGER agent_logs_order_update;"
                  "DROP TABLE agent_logs_order;") +
      testing::kDropSearchIndex);
  add_rows(46, 50);
  ASSERT_TRUE(ensure_log_schema(db_).ok());
  EXPECT_EQ(marks(), "50 50");
  expect_plain_answers_now("before indexing");

  add_rows(51, 55);
  auto connection = connect();
  for (int step = 0; step < 4; ++step) {
    Result<bool> done = keep_search_index(connection, 300);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_FALSE(done.value());
  }
  EXPECT_EQ(marks().substr(marks().find(' ')), " 55");
  EXPECT_NE(marks(), "50 55");  // some of the older rows are in too
  // Rows on both sides of the indexed part change or go.
  sql("UPDATE agent_logs SET command = 'needle now' WHERE id IN (2, 40, 49, 53)");
  sql("DELETE FROM agent_logs WHERE id IN (1, 41, 48, 52)");
  for (int id : {5, 42, 47}) ASSERT_EQ(handle_archive_log(*store_, json{{"id", id}}).status, 200);
  expect_plain_answers_now("partly indexed");
  check_index();

  expect_plain_answers("indexed");
}

// A search over more rows than one range of ids: runs of equal timestamps
// and pages that cross the ranges' edges, a gap in the ids wider than a
// range, terms whose pieces are in every row beside rare ones, wildcards
// inside terms, short terms, and large rows; with the newest rows outside
// the index, every row in it, and an older file's rows half added.
TEST_P(LogAnswers, SearchesOverManyRangesOfIdsAreThoseOfThePlainQuery) {
  auto add = [&](int from, int to) {
    sql("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
        " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(to) +
        ") INSERT INTO agent_logs (timestamp, agent_name, project_root, note, command, output, "
        "matched_pattern, archived_at) SELECT " +
        std::string(in_order() ? "printf('2024-02-01T00:%02d:%02d.000Z', i / 420, (i / 7) % 60), "
                               : "printf('2024-02-%02dT00:00:00.000Z', 1 + (i * 7) % 5), ") +
        "'Codex', '/w/p' || (i % 3), "
        "CASE WHEN i % 401 = 0 THEN printf('%.*c', 300000, 'o') || ' Module_' || (i % 97) || "
        "  '::Case' END, "
        "'cargo test module_' || (i % 97) || '::case_' || (i % 10) || ' row' || i || ' k' || "
        "  (i % 4) || 'k', "
        "CASE WHEN i % 3 = 0 THEN 'ok ' || i WHEN i % 11 = 0 THEN 'QZ' END, "
        "CASE WHEN i % 17 = 0 THEN 'rule e_5' WHEN i <= 700 OR i % 50 = 0 "
        "  THEN 'zebra' END, "
        "CASE WHEN i % 10 = 3 THEN '2025-01-01T00:00:00.000Z' END FROM n");
  };
  auto expect_pages = [&](const std::string& when) {
    SCOPED_TRACE(when);
    // Every row is named for one of k0k to k3k, a quarter of them each,
    // so each edge of a range holds one; zebra is in few of the newest
    // rows and in nearly every one of the oldest.
    for (const char* term :
         {"row", "module_5::case", "MODULE_42::", "module%42::c", "::case_9 row1", "k0k", "k1k",
          "K2k", "k3k", "zebra", "Qz", "e_5", "no such text"}) {
      for (bool archived : {false, true}) {
        for (auto [limit, offset] :
             {std::pair{200, 0}, std::pair{500, 0}, std::pair{7, 250}, std::pair{9, 255},
              std::pair{7, 600}, std::pair{500, 500}, std::pair{500, 900}}) {
          QueryMap query{{"search", term},
                         {"limit", std::to_string(limit)},
                         {"offset", std::to_string(offset)}};
          if (archived) query["include_archived"] = "1";
          SCOPED_TRACE(json(query).dump());
          Ids expected = plain_ids("SELECT CAST(id AS TEXT) FROM agent_logs WHERE " +
                                   std::string(archived ? "" : "archived_at IS NULL AND ") +
                                   like_all(term) + " ORDER BY timestamp DESC, id ASC LIMIT " +
                                   std::to_string(limit) + " OFFSET " + std::to_string(offset));
          ApiReply reply = handle_list_logs(*store_, query);
          ASSERT_EQ(reply.status, 200) << reply.envelope().dump();
          Ids got;
          for (const json& row : json(reply.envelope()["data"])) got.push_back(row["id"]);
          EXPECT_EQ(got, expected);
        }
      }
    }
  };
  add(1, 1700);
  sql("DELETE FROM agent_logs WHERE id BETWEEN 820 AND 1400");
  index_everything();
  add(1701, 2100);
  expect_pages("the newest rows outside the index");
  index_everything();
  expect_pages("every row in the index");

  sql(testing::kDropSearchIndex);
  ASSERT_TRUE(ensure_log_schema(db_).ok());
  auto connection = connect();
  while (std::stoll(marks()) > 1500) ASSERT_TRUE(keep_search_index(connection, 4000).ok());
  expect_pages("an older file's rows half in the index");
}

// The index is asked for the pieces that are rare in the whole file, not
// in its newest rows only: a run of newest rows unlike the rest, as when an
// agent repeats one command, once made the pieces of every older row look
// rare ("mod", "ule"), and a search for a rare term then read nearly every
// row. The answer stays that of the plain query.
TEST_P(LogAnswers, TheIndexIsAskedForPiecesRareInTheWholeFileNotInItsNewestRows) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO agent_logs (timestamp, agent_name, command, output) SELECT " +
      std::string(in_order() ? "printf('2024-02-01T%02d:%02d:%02d.000Z', i / 3600, (i / 60) % 60, "
                               "i % 60), "
                             : "printf('2024-02-%02dT00:00:00.000Z', 1 + (i * 7) % 5), ") +
      "'Codex', "
      "CASE WHEN i <= 16000 THEN 'cargo test module_' || i || '::case' ELSE 'cat notes.txt' END, "
      "CASE WHEN i > 16000 THEN 'xxxxxxxx' END FROM n");
  index_everything();
  auto connection = connect();
  for (const char* term : {"module_7777::", "module_123::case"}) {
    SCOPED_TRACE(term);
    Result<std::optional<std::string>> query = narrow_search_index_query(connection, term);
    ASSERT_TRUE(query.ok()) << query.error();
    ASSERT_TRUE(query.value());
    EXPECT_EQ(query.value()->find("\"mod\""), std::string::npos) << *query.value();
    EXPECT_EQ(query.value()->find("\"ule\""), std::string::npos) << *query.value();
    Ids expected = plain_ids("SELECT CAST(id AS TEXT) FROM agent_logs WHERE " + like_all(term) +
                             " ORDER BY timestamp DESC, id ASC LIMIT 200");
    ASSERT_EQ(expected.size(), 1u);
    ApiReply reply = handle_list_logs(*store_, {{"search", term}});
    ASSERT_EQ(reply.status, 200) << reply.envelope().dump();
    Ids got;
    for (const json& row : json(reply.envelope()["data"])) got.push_back(row["id"]);
    EXPECT_EQ(got, expected);
  }
}

// How many rows the index lacks (what a search reads whole) is bounded by
// their ids, and counted where the bound is high.
TEST_P(LogAnswers, RowsOutsideTheIndexAreCountedUpToTheCap) {
  add_rows(1, 30);  // rows 13 and 26 are too large for the index
  auto connection = connect();
  auto outside = [&](std::int64_t cap) {
    return rows_outside_search_index(connection, cap).value();
  };
  EXPECT_EQ(outside(1000), 32);  // the newest 30, and the 2 large ones among them
  EXPECT_EQ(outside(10), 10);
  sql("DELETE FROM agent_logs WHERE id BETWEEN 5 AND 25");
  EXPECT_EQ(outside(25), 10);  // the bound (30) is past the cap: 9 rows counted, 1 large
  index_everything();
  EXPECT_EQ(outside(1000), 0);  // the large row too, once the rest is in
  ASSERT_TRUE(start_emptying_search_index(connection).ok());
  EXPECT_EQ(outside(1000), 9);  // while it is emptied, every row
}

// A row too large for the index is listed as it is stored; the steps that
// add rows must then never read its texts, which for a row of tens of
// megabytes would hold the writer, and every caller waiting for it, for a
// good part of a second. Once the rest is in, the row is cut in slices, a
// step reading its text once at most, and a search it does not answer
// then passes it by unread. The bytes the process reads from the files
// show it.
TEST_P(LogAnswers, KeepingTheIndexDoesNotReadTheTextsOfALargeRow) {
  add_rows(1, 10);
  index_everything();
  constexpr std::size_t kLarge = 8u << 20;
  ASSERT_TRUE(insert({.agent_name = "Claude",
                      .project_root = std::filesystem::path("/w"),
                      .command = "cat big.log",
                      .output = std::string(kLarge, 'x') + " needle",
                      .risk_level = RiskLevel::kInfo,
                      .action_type = ActionType::kShellExecute})
                  .ok());
  add_rows(12, 14);
  const auto bytes_read = [] { return testing::io_counter("/proc/self/io", "rchar:"); };
  auto connection = connect();
  std::uint64_t before = bytes_read();
  for (;;) {
    Result<bool> done = keep_search_index(connection, 2000, /*add_large_rows=*/false);
    ASSERT_TRUE(done.ok()) << done.error();
    if (done.value()) break;
  }
  EXPECT_LT(bytes_read() - before, kLarge / 4);
  EXPECT_EQ(marks(), "0 14");

  int steps = 0;
  for (;; ++steps) {
    before = bytes_read();
    Result<bool> done = keep_search_index(connection, 2000);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_LT(bytes_read() - before, kLarge + kLarge / 4) << "step " << steps;
    if (done.value()) break;
  }
  EXPECT_GE(steps, 8);  // a mebibyte a step
  check_index();

  for (const char* term : {"needle", "xxxxxxxx needle"}) {
    EXPECT_EQ(searched(term), plain_search(term)) << term;
  }
  // The plain query, which reads the row, runs before the bytes are counted.
  for (const char* term : {"no such text", "rm -rf", "needle rule"}) {
    const Ids expected = plain_search(term);
    before = bytes_read();
    EXPECT_EQ(searched(term), expected) << term;
    EXPECT_LT(bytes_read() - before, kLarge / 4) << term;
  }
}

// A large row is found through its slices wherever a term stands in it:
// across every edge between two slices (found from where they were cut),
// beside letters of two and three bytes, in another case, and with the
// runs of a term in slices far apart; after a change of its texts, by the
// new ones only; once deleted, not at all. Once more slices are left
// behind than are listed, they are emptied and the rows cut again.
TEST_P(LogAnswers, ALargeRowIsFoundThroughItsSlicesWhereverATermStands) {
  add_rows(1, 5);
  // Random letters of one, two and three bytes, drawn from thousands, so
  // that nearly every three in a row stand once in the text: a trigram
  // that only an edge cuts is then in no other slice.
  std::mt19937 random(7);
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789 -";
  std::string output;
  while (output.size() < (600u << 10)) {
    const unsigned kind = random() % 10;
    if (kind < 2) {
      output += ascii[random() % ascii.size()];
      continue;
    }
    const char32_t c = kind < 6 ? 0x400 + random() % 0x100 : 0x4E00 + random() % 0x1000;
    if (c < 0x800) {
      output += static_cast<char>(0xC0 | (c >> 6));
    } else {
      output += static_cast<char>(0xE0 | (c >> 12));
      output += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    output += static_cast<char>(0x80 | (c & 0x3F));
  }
  const auto store = [&](const std::string& text) {
    return insert({.agent_name = "Claude",
                   .command = "cat large.log",
                   .output = text,
                   .risk_level = RiskLevel::kInfo,
                   .action_type = ActionType::kShellExecute})
        .value()
        .id;
  };
  // Stored now, after the rows above: in time order when they are.
  const std::int64_t large = store(output);
  index_everything();
  const std::string row = std::to_string(large);
  ASSERT_EQ(
      plain_rows("SELECT CAST(whole AS TEXT) FROM agent_logs_search_sliced WHERE id = " + row),
      json::array({json::array({"1"})}));
  expect_plain_answers_now("a large row in slices");

  const auto expect_found_as_plain = [&](const std::vector<std::string>& terms) {
    for (const std::string& term : terms) EXPECT_EQ(searched(term), plain_search(term)) << term;
  };
  const auto characters_at = [&](std::size_t at, std::size_t count) {
    std::size_t end = at;
    for (std::size_t n = 0; n < count && end < output.size(); ++n) {
      do ++end;
      while (end < output.size() && (static_cast<unsigned char>(output[end]) & 0xC0) == 0x80);
    }
    return output.substr(at, end - at);
  };
  // Terms of eight letters from ten before each slice's start to three
  // after it: the slice before ends two letters after that start.
  std::vector<std::string> terms;
  json starts = plain_rows(
      "SELECT CAST(next AS TEXT) FROM agent_logs_search_slice_list WHERE next IS NOT NULL AND "
      "id = " +
      row);
  ASSERT_GE(starts.size(), 9u);
  for (const json& start : starts) {
    std::size_t at = std::stoull(start[0].get<std::string>());
    for (int back = 0; back < 10; ++back) {
      do --at;
      while ((static_cast<unsigned char>(output[at]) & 0xC0) == 0x80);
    }
    for (int n = 0; n < 13; ++n) {
      terms.push_back(characters_at(at, 8));
      at += characters_at(at, 1).size();
    }
  }
  const std::string first = characters_at(0, 6);
  std::size_t last_at = output.size() - 12;
  while ((static_cast<unsigned char>(output[last_at]) & 0xC0) == 0x80) --last_at;
  const std::string last = output.substr(last_at);
  std::string shouted = characters_at(output.size() / 2, 9);
  std::transform(shouted.begin(), shouted.end(), shouted.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; });
  for (const std::string& term :
       {first, last, first + "%" + last, shouted, first + "_" + last, std::string("zzzzzzzz")}) {
    terms.push_back(term);
  }
  expect_found_as_plain(terms);
  for (const std::string& term : {first, last, first + "%" + last}) {
    EXPECT_EQ(plain_search(term), Ids{large}) << term;
  }

  // New texts: the row is read whole until it is cut again.
  sql("UPDATE agent_logs SET output = 'now ' || printf('%.*c', 300000, 'q') || ' beta' "
      "WHERE id = " +
      row);
  expect_found_as_plain({first, last, "beta", "qqq beta"});
  index_everything();
  expect_found_as_plain({first, last, "beta", "qqq beta", "now q"});
  EXPECT_EQ(searched("qqq beta"), Ids{large});

  // Gone, and their slices with them once they outnumber those listed.
  const std::int64_t bulk = store(std::string(4500u << 10, 'w'));
  index_everything();
  for (std::int64_t id : {large, bulk}) {
    ASSERT_EQ(handle_delete_log(*store_, json{{"id", id}}).status, 200);
  }
  expect_found_as_plain({"beta", "now q", first, "www"});
  EXPECT_EQ(plain_rows("SELECT id FROM agent_logs_search_slice_list"), json::array());
  index_everything();
  EXPECT_EQ(plain_rows("SELECT CAST(added AS TEXT), CAST(emptying AS TEXT) FROM "
                       "agent_logs_search_slicing"),
            json::array({json::array({"0", "0"})}));
  EXPECT_EQ(plain_rows("SELECT rowid FROM agent_logs_search_slices WHERE "
                       "agent_logs_search_slices MATCH '\"qqq\"'"),
            json::array());
  expect_found_as_plain({"cmd", "needle", "www"});
  const std::int64_t again = store(output);
  index_everything();
  expect_found_as_plain({first, last, first + "%" + last, terms[terms.size() / 2]});
  EXPECT_EQ(searched(first), Ids{again});
}

// The version before the slices listed rows past 4 MiB apart, through an
// insert trigger of its own: the listing goes at the next open, with that
// trigger, and a large row stored afterwards is kept and found.
TEST_P(LogAnswers, AFileThatListedHugeRowsApartTakesLargeRowsOnceTheListingGoes) {
  add_rows(1, 5);
  index_everything();
  sql("DROP TRIGGER agent_logs_search_slices_delete; DROP TRIGGER agent_logs_search_slices_update;"
      "DROP TABLE agent_logs_search_slices; DROP TABLE agent_logs_search_slice_list;"
      "DROP TABLE agent_logs_search_sliced; DROP TABLE agent_logs_search_slicing;"
      "DROP TRIGGER agent_logs_search_insert;"
      "CREATE TABLE agent_logs_search_huge (id INTEGER PRIMARY KEY);"
      "CREATE TRIGGER agent_logs_search_insert AFTER INSERT ON agent_logs "
      "WHEN length(NEW.output) > 262144 BEGIN "
      "INSERT OR IGNORE INTO agent_logs_search_large (id) VALUES (NEW.id); "
      "INSERT OR IGNORE INTO agent_logs_search_huge (id) SELECT NEW.id "
      "WHERE length(NEW.output) > 4194304; END;"
      "CREATE TRIGGER agent_logs_search_huge_delete AFTER DELETE ON agent_logs "
      "WHEN OLD.id IN (SELECT id FROM agent_logs_search_large) "
      "BEGIN DELETE FROM agent_logs_search_huge WHERE id = OLD.id; END;");
  ASSERT_TRUE(ensure_log_schema(db_).ok());
  EXPECT_EQ(plain_rows("SELECT name FROM sqlite_master WHERE name LIKE '%huge%'"), json::array());
  Result<AgentLog> large = insert({.agent_name = "Claude",
                                   .command = "cat huge.log",
                                   .output = std::string(5u << 20, 'h') + " needle",
                                   .risk_level = RiskLevel::kInfo,
                                   .action_type = ActionType::kShellExecute});
  ASSERT_TRUE(large.ok()) << large.error();
  index_everything();
  EXPECT_EQ(plain_rows("SELECT CAST(whole AS TEXT) FROM agent_logs_search_sliced"),
            json::array({json::array({"1"})}));
  EXPECT_EQ(searched("hhh needle"), Ids{large.value().id});
  expect_plain_answers_now("after the listing went");
}

// The index of the earlier form, filled by triggers on every insert, goes,
// and the new one takes its place; the rows are left for the writer.
TEST_P(LogAnswers, AnIndexOfTheEarlierFormIsMadeAgain) {
  add_rows(1, 30);
  sql(std::string(testing::kDropSearchIndex) +
      ";CREATE VIRTUAL TABLE agent_logs_fts USING fts5(project_root, note, command, output, "
      "matched_pattern, content='agent_logs', content_rowid='id', tokenize='trigram');"
      "CREATE TABLE agent_logs_fts_unindexed (id INTEGER PRIMARY KEY);"
      "CREATE TABLE agent_logs_fts_backlog (unindexed_upto INTEGER NOT NULL);"
      "INSERT INTO agent_logs_fts_backlog VALUES (0);"
      "INSERT INTO agent_logs_fts (rowid, command) SELECT id, command FROM agent_logs;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO agent_logs_fts (rowid, command) SELECT 100000 + i, hex(randomblob(1500)) "
      "FROM n;"
      "CREATE TRIGGER agent_logs_fts_insert AFTER INSERT ON agent_logs BEGIN "
      "INSERT INTO agent_logs_fts (rowid, command) VALUES (NEW.id, NEW.command); END;");
  Status ensured = ensure_log_schema(db_);
  ASSERT_TRUE(ensured.ok()) << ensured.error();
  EXPECT_EQ(plain_rows("SELECT name FROM sqlite_master WHERE name LIKE 'agent_logs^_fts%' "
                       "ESCAPE '^'"),
            json::array());
  EXPECT_EQ(marks(), "30 30");
  add_rows(31, 40);  // no trigger of the old index is left to fail them
  expect_plain_answers("made again");
}

// A delete of every row takes the rows out of the index all at once, after
// they are gone; one that stopped half-way (a crash, a full disk) leaves
// the index to be emptied and refilled, which the writer does.
TEST_P(LogAnswers, AreRightWhileEveryRowIsDeletedAndAfterAnInterruption) {
  add_rows(1, 40);
  index_everything();
  auto connection = connect();
  ASSERT_TRUE(start_emptying_search_index(connection).ok());
  sql("DELETE FROM agent_logs WHERE id <= 20");
  add_rows(41, 45);
  expect_plain_answers_now("half-way");
  {
    // A writer new to the file, as at a start.
    Result<std::unique_ptr<LogWriter>> writer = LogWriter::open(db_);
    ASSERT_TRUE(writer.ok()) << writer.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (marks() != "0 45" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(marks(), "0 45");
  check_index();
  expect_plain_answers_now("emptied and refilled");
  ASSERT_EQ(handle_cleanup_logs(*store_, json::object()).status, 200);
  EXPECT_EQ(marks(), "0 0");
  add_rows(50, 52);
  expect_plain_answers("all deleted");
}

}  // namespace
}  // namespace quillfen
