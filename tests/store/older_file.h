// A logs.db as an earlier version (or a backup copied from one) has it:
// agent_logs with its columns and first indexes, and no summaries, search
// index or later indexes; what the answers over it must be; a gate that
// holds the store's upkeep at a step. Shared by the store's and the
// gateway's tests.
#ifndef QUILLFEN_TESTS_STORE_OLDER_FILE_H
#define QUILLFEN_TESTS_STORE_OLDER_FILE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/stop_signal.h"
#include "internal/sqlite.h"
#include "store/log_queries.h"
#include "support/wait_until.h"

namespace quillfen::testing {

// `rows` rows, newest last, with agent names and levels in mixed case and
// with blanks, roots missing, blank or repeated, every tenth row archived
// and critical and warning rows without a rule label (which the label
// pass gives them).
inline void write_older_file(const std::filesystem::path& path, int rows) {
  auto connection = sqlite::Connection::open(path);
  ASSERT_TRUE(connection.ok()) << connection.error();
  Status made = connection.value().exec(
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE agent_logs (id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
      " agent_name TEXT NOT NULL, project_root TEXT, note TEXT, command TEXT, output TEXT,"
      " risk_level TEXT NOT NULL DEFAULT 'safe', action_type TEXT NOT NULL DEFAULT 'other',"
      " matched_pattern TEXT, archived_at TEXT);"
      "CREATE INDEX idx_timestamp ON agent_logs (timestamp DESC);"
      "CREATE INDEX idx_risk_level ON agent_logs (risk_level);"
      "CREATE INDEX idx_agent_name ON agent_logs (agent_name);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) +
      ") INSERT INTO agent_logs (timestamp, agent_name, project_root, command, risk_level,"
      " action_type, matched_pattern, archived_at) SELECT"
      " strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || i || ' seconds'),"
      " CASE i % 5 WHEN 0 THEN 'Codex' WHEN 1 THEN ' Claude' WHEN 2 THEN 'claude '"
      "   WHEN 3 THEN '  ' ELSE 'agent-' || (i % 97) END,"
      " CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN '  ' WHEN 2 THEN '/w/p1'"
      "   ELSE '/w/p' || (i % 41) END,"
      " 'cmd ' || i,"
      " CASE i % 7 WHEN 0 THEN 'critical' WHEN 1 THEN ' Warning ' WHEN 2 THEN 'info'"
      "   WHEN 3 THEN 'CRITICAL' ELSE 'safe' END,"
      " 'shell_execute',"
      " CASE WHEN i % 3 = 0 THEN 'a rule' END,"
      " CASE WHEN i % 10 = 0 THEN '2024-06-01T00:00:00.000Z' END FROM n");
  ASSERT_TRUE(made.ok()) << made.error();
}

// The first column of every row of `sql`, as text whatever its type (""
// for NULL); read with SQLite's own calls, which turn any value to text.
inline std::vector<std::string> column_texts(const std::filesystem::path& db,
                                             const std::string& sql) {
  std::vector<std::string> texts;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return texts;
  }
  sqlite3_busy_timeout(handle, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  } else {
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      texts.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    if (code != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return texts;
}

inline std::int64_t plain_count(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> texts = column_texts(db, sql);
  return texts.empty() ? -1 : std::stoll(texts[0]);
}

// Every answer that the summaries may give against the plain query over
// agent_logs: header counts, agents, projects, storage and clean-up
// counts, and pages deep down the list, with and without filters.
inline void expect_answers_match_rows(LogStore& store) {
  using nlohmann::json;
  const std::filesystem::path& db = store.path();
  for (bool archived : {false, true}) {
    SCOPED_TRACE(archived ? "with archived rows" : "active rows");
    QueryMap query;
    if (archived) query["include_archived"] = "1";
    const std::string where = archived ? "" : " WHERE archived_at IS NULL";
    ApiReply metrics = handle_log_metrics(store, query);
    ASSERT_EQ(metrics.status, 200) << metrics.envelope().dump();
    const json data = metrics.envelope()["data"];
    EXPECT_EQ(data["total"], plain_count(db, "SELECT COUNT(*) FROM agent_logs" + where));
    for (const char* level : {"critical", "warning"}) {
      EXPECT_EQ(data[level], plain_count(db, "SELECT COUNT(*) FROM agent_logs" +
                                                 (where.empty() ? " WHERE " : where + " AND ") +
                                                 "LOWER(TRIM(risk_level)) = '" + level + "'"))
          << level;
    }
  }

  json agents = json::array();
  for (std::string& name : column_texts(db,
                                        "SELECT DISTINCT TRIM(agent_name) AS agent_name "
                                        "FROM agent_logs WHERE TRIM(agent_name) != '' "
                                        "ORDER BY agent_name ASC")) {
    agents.push_back({{"agent_name", name}});
  }
  EXPECT_EQ(handle_list_agents(store).envelope()["data"], agents);

  // The roots here end in no separator and have no blanks around them.
  std::map<std::string, std::string> by_name;
  for (std::string& root : column_texts(db,
                                        "SELECT DISTINCT project_root FROM agent_logs "
                                        "WHERE project_root IS NOT NULL AND "
                                        "TRIM(project_root) != '' ORDER BY project_root")) {
    by_name.try_emplace(root.substr(root.find_last_of('/') + 1), root);
  }
  json projects = json::array();
  for (auto& [name, root] : by_name) {
    projects.push_back({{"project_name", name}, {"project_root", root}});
  }
  EXPECT_EQ(handle_list_projects(store).envelope()["data"], projects);

  const std::int64_t total = plain_count(db, "SELECT COUNT(*) FROM agent_logs");
  EXPECT_EQ(handle_storage_stats(store).envelope()["data"]["total_logs"], total);
  EXPECT_EQ(handle_cleanup_preview(store, {}).envelope()["data"]["target_count"], total);

  struct Page {
    QueryMap query;
    std::string where;
    int limit;
    int offset;
  };
  const std::string active = "archived_at IS NULL";
  const Page pages[] = {
      {{{"offset", "120"}, {"limit", "30"}}, active, 30, 120},
      // in the older half, counted from the oldest row once counts are kept
      {{{"offset", std::to_string(total - 40)}, {"include_archived", "1"}},
       "",
       200,
       static_cast<int>(total - 40)},
      {{{"offset", std::to_string(total)}}, active, 200, static_cast<int>(total)},
      {{{"risk_level", "critical, warning"}, {"offset", "500"}, {"limit", "20"}},
       active + " AND LOWER(TRIM(risk_level)) IN ('critical', 'warning')",
       20,
       500},
      // a rare agent: its rows alone, once its index is there
      {{{"agent_name", "AGENT-5"}, {"offset", "2"}, {"limit", "10"}},
       active + " AND LOWER(TRIM(agent_name)) = 'agent-5'",
       10,
       2},
      {{{"agent_name", "claude"}, {"offset", "40"}, {"limit", "10"}},
       active + " AND LOWER(TRIM(agent_name)) = 'claude'",
       10,
       40},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE(json(page.query).dump());
    std::vector<std::string> expected = column_texts(
        db, "SELECT id FROM agent_logs" + (page.where.empty() ? "" : " WHERE " + page.where) +
                " ORDER BY timestamp DESC, id ASC LIMIT " + std::to_string(page.limit) +
                " OFFSET " + std::to_string(page.offset));
    ApiReply reply = handle_list_logs(store, page.query);
    ASSERT_EQ(reply.status, 200) << reply.envelope().dump();
    std::vector<std::string> got;
    for (const json& row : json(reply.envelope()["data"]))
      got.push_back(std::to_string(row["id"].get<std::int64_t>()));
    EXPECT_EQ(got, expected);
  }
}

// The summary tables hold exactly what a count over agent_logs gives.
inline void expect_summaries_exact(const std::filesystem::path& db) {
  EXPECT_EQ(column_texts(db,
                         "SELECT archived || ' ' || level || ' ' || n FROM agent_logs_counts "
                         "WHERE n != 0 ORDER BY 1"),
            column_texts(db,
                         "SELECT (archived_at IS NOT NULL) || ' ' || LOWER(TRIM(risk_level)) "
                         "|| ' ' || COUNT(*) FROM agent_logs "
                         "GROUP BY archived_at IS NOT NULL, LOWER(TRIM(risk_level)) ORDER BY 1"));
  EXPECT_EQ(column_texts(db, "SELECT name || ' ' || n FROM agent_logs_agents ORDER BY 1"),
            column_texts(db,
                         "SELECT TRIM(agent_name) || ' ' || COUNT(*) FROM agent_logs "
                         "WHERE TRIM(agent_name) != '' GROUP BY TRIM(agent_name) ORDER BY 1"));
  EXPECT_EQ(column_texts(db, "SELECT root || ' ' || n FROM agent_logs_projects ORDER BY 1"),
            column_texts(db,
                         "SELECT project_root || ' ' || COUNT(*) FROM agent_logs WHERE "
                         "project_root IS NOT NULL AND TRIM(project_root) != '' "
                         "GROUP BY project_root ORDER BY 1"));
}

// A gate before the upkeep's steps: the test holds it at the step it
// names (its `at`-th time there) and sees it arrive; a stop lets it go.
class StepGate {
 public:
  StepGate(std::string step, int at) : step_(std::move(step)), at_(at) {}
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view step) {
      if (step != step_ || ++seen_ != at_) return;
      std::unique_lock lock(mutex_);
      reached_ = true;
      changed_.notify_all();
      // A stop of the upkeep is seen through its stop signal.
      while (!released_ && !stop_requested()) {
        changed_.wait_for(lock, std::chrono::milliseconds(1));
      }
    };
  }
  bool wait_reached() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }

 private:
  std::string step_;
  int at_;
  int seen_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool released_ = false;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_STORE_OLDER_FILE_H
