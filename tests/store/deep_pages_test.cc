// A page of the list by level and archive state, at any depth, is the page
// the plain LIMIT/OFFSET query gives: found through the block counts where
// the rows stand in time order by id (runs of equal timestamps across the
// blocks' edges included), and the other ways while the counts are filled
// or the rows are out of order; and the counts stay exact as rows change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/log_search.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "store/log_queries.h"
#include "store/log_store.h"
#include "store/older_file.h"
#include "support/temp_files.h"
#include "store_files.h"

namespace quillfen {
namespace {

using nlohmann::json;
using testing::column_texts;

constexpr std::int64_t kBlockRows = std::int64_t{1} << kListBlockShift;
// A little over three blocks, and more than a start finishes itself.
constexpr int kRows = 3 * static_cast<int>(kBlockRows) + 1500;
static_assert(kRows > kMostRowsToFinishAtStart);

// Rows in time order by id, levels in mixed case, every tenth archived.
// Around each block's edge a few rows share one timestamp, and one run of
// equal timestamps covers more than the block around the third edge.
const std::string kRowsSql =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
    std::to_string(kRows) +
    "), keyed(i, k) AS (SELECT i, CASE"
    " WHEN i BETWEEN 3 * 4096 - 4200 AND 3 * 4096 + 300 THEN 3 * 4096 - 4200"
    " WHEN i % 4096 >= 4090 THEN (i / 4096 + 1) * 4096"
    " WHEN i % 4096 < 6 THEN (i / 4096) * 4096 ELSE i END FROM n)"
    " INSERT INTO agent_logs (timestamp, agent_name, command, risk_level, matched_pattern,"
    " archived_at) SELECT"
    " strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || k || ' seconds'), 'agent', 'cmd ' || i,"
    " CASE i % 7 WHEN 0 THEN 'critical' WHEN 1 THEN ' Warning ' WHEN 2 THEN 'info'"
    "   WHEN 3 THEN 'CRITICAL' ELSE 'safe' END, 'a rule',"
    " CASE WHEN i % 10 = 0 THEN '2024-06-01T00:00:00.000Z' END FROM keyed";

struct Filter {
  const char* risk_level;  // nullptr: no level filter
  const char* where;       // the same rows, as the plain query selects them
};
constexpr Filter kFilters[] = {
    {nullptr, "1"},
    {"safe", "LOWER(TRIM(risk_level)) IN ('safe')"},
    {"warning", "LOWER(TRIM(risk_level)) IN ('warning')"},
    {"critical, Warning", "LOWER(TRIM(risk_level)) IN ('critical', 'warning')"},
};

class DeepPages : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_ / "logs.db";
    store_ = testing::open_test_store(db_, true);
    ASSERT_TRUE(store_);
    sql(kRowsSql);
  }

  sqlite::Connection connect() { return testing::connect_to_file(db_); }
  void sql(const std::string& statement) { testing::run_sql(db_, statement); }
  bool in_id_order() {
    auto connection = connect();
    Result<bool> ordered = rows_in_id_order(connection);
    EXPECT_TRUE(ordered.ok()) << ordered.error();
    return ordered.ok() && ordered.value();
  }

  // The block counts hold what a count over agent_logs gives.
  void expect_blocks_exact() {
    EXPECT_EQ(column_texts(db_,
                           "SELECT block || ' ' || archived || ' ' || level || ' ' || n "
                           "FROM agent_logs_blocks ORDER BY block, archived, level"),
              column_texts(db_,
                           "SELECT (id >> 12) || ' ' || (archived_at IS NOT NULL) || ' ' || "
                           "LOWER(TRIM(risk_level)) || ' ' || COUNT(*) FROM agent_logs "
                           "GROUP BY id >> 12, archived_at IS NOT NULL, LOWER(TRIM(risk_level)) "
                           "ORDER BY id >> 12, archived_at IS NOT NULL, LOWER(TRIM(risk_level))"));
  }

  // Every page of interest of every filter, with and without archived
  // rows, against the plain query: the first and last pages, pages that
  // begin at each row next to a block's edge or a change of timestamp
  // there, and pages a stride apart in between.
  void expect_pages_match_rows() {
    for (const Filter& filter : kFilters) {
      for (bool archived : {false, true}) {
        const std::string where =
            std::string(" WHERE ") + filter.where + (archived ? "" : " AND archived_at IS NULL");
        const std::string order = " ORDER BY timestamp DESC, id ASC";
        const std::vector<std::string> listed =
            column_texts(db_, "SELECT id FROM agent_logs" + where + order);
        const std::vector<std::string> times =
            column_texts(db_, "SELECT timestamp FROM agent_logs" + where + order);
        const auto total = static_cast<std::int64_t>(listed.size());
        std::set<std::int64_t> offsets = {0, 1, total - 1, total, total + 1};
        for (std::int64_t at = 0; at < total; at += 331) offsets.insert(at);
        const auto same_time = [&](std::int64_t a, std::int64_t b) {
          return a >= 0 && b < total && times[a] == times[b];
        };
        for (std::int64_t at = 1; at < total; ++at) {
          const bool edge = (std::stoll(listed[at]) >> kListBlockShift) !=
                            (std::stoll(listed[at - 1]) >> kListBlockShift);
          const bool run_ends =
              !same_time(at - 1, at) && (same_time(at - 2, at - 1) || same_time(at, at + 1));
          if (!edge && !run_ends) continue;
          for (std::int64_t near = at - 2; near <= at + 2; ++near) offsets.insert(near);
        }
        for (std::int64_t offset : offsets) {
          if (offset < 0) continue;
          // Short pages and full ones, which run on past an edge.
          const std::int64_t limit = offset % 2 == 0 ? 3 : 200;
          QueryMap query{{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}};
          if (filter.risk_level) query["risk_level"] = filter.risk_level;
          if (archived) query["include_archived"] = "1";
          SCOPED_TRACE(json(query).dump());
          ApiReply reply = handle_list_logs(*store_, query);
          ASSERT_EQ(reply.status, 200) << reply.body;
          std::vector<std::string> got;
          for (const json& row : json(reply.envelope()["data"])) {
            got.push_back(std::to_string(row["id"].get<std::int64_t>()));
          }
          // The plain query's page: its rows from `offset`, `limit` of them.
          const std::int64_t from = std::min(offset, total);
          const std::vector<std::string> expected(listed.begin() + from,
                                                  listed.begin() + std::min(total, from + limit));
          ASSERT_EQ(got, expected);
        }
      }
    }
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::shared_ptr<LogStore> store_;
};

// Changes that move rows between the counts of one block and another, or
// out of them: archives and restores, levels changed, deletes of single
// rows, of the rows around an edge, and of most of a block.
const char* const kChanges[] = {
    "UPDATE agent_logs SET archived_at = '2025-01-01T00:00:00.000Z' WHERE id % 13 = 2 "
    "OR id BETWEEN 4090 AND 4100",
    "UPDATE agent_logs SET archived_at = NULL WHERE id % 20 = 0",
    "UPDATE agent_logs SET risk_level = 'Safe' WHERE id % 11 = 4 OR id BETWEEN 8186 AND 8200",
    "DELETE FROM agent_logs WHERE id % 17 = 5 OR id BETWEEN 4094 AND 4097",
    "DELETE FROM agent_logs WHERE id BETWEEN 4200 AND 8180",
    "INSERT INTO agent_logs (timestamp, agent_name, risk_level) SELECT timestamp, 'late', "
    "'warning' FROM agent_logs ORDER BY id DESC LIMIT 1",
};

TEST_F(DeepPages, MatchThePlainQueryAsRowsChange) {
  ASSERT_TRUE(in_id_order());
  expect_blocks_exact();
  expect_pages_match_rows();
  for (const char* change : kChanges) {
    SCOPED_TRACE(change);
    sql(change);
    expect_blocks_exact();
    expect_pages_match_rows();
  }
  // A row older than the one before it: the rows are out of id order for
  // good, and the pages are found the other ways.
  sql("INSERT INTO agent_logs (timestamp, agent_name, risk_level) "
      "VALUES ('2024-01-01T01:00:00.000Z', 'early', 'warning')");
  ASSERT_FALSE(in_id_order());
  expect_blocks_exact();
  expect_pages_match_rows();
}

// A file made before the block counts has its summaries ready and gets
// only the counts filled, a step at a time; the pages are right after
// every step whatever changes meanwhile, and the counts exact at the end.
TEST_F(DeepPages, MatchThePlainQueryWhileAnEarlierFileIsFilled) {
  sql("DROP TRIGGER agent_logs_blocks_insert; DROP TRIGGER agent_logs_blocks_delete;"
      "DROP TRIGGER agent_logs_blocks_update; DROP TABLE agent_logs_blocks;");
  ASSERT_TRUE(ensure_log_schema(db_).ok());
  auto connection = connect();
  ASSERT_TRUE(summaries_ready(connection).value());
  ASSERT_FALSE(blocks_ready(connection).value());
  Result<bool> complete = schema_complete(connection);
  ASSERT_TRUE(complete.ok()) << complete.error();
  EXPECT_FALSE(complete.value());
  std::int64_t span = 3000;
  std::size_t steps = 0;
  for (;;) {
    expect_pages_match_rows();
    if (steps < std::size(kChanges)) {
      SCOPED_TRACE(kChanges[steps]);
      sql(kChanges[steps]);
      expect_pages_match_rows();
    }
    Result<bool> done = fill_blocks_step(connection, span);
    ASSERT_TRUE(done.ok()) << done.error();
    ++steps;
    if (done.value()) break;
    EXPECT_FALSE(blocks_ready(connection).value());
    span = 3000;  // the same steps however fast the machine
  }
  EXPECT_GE(steps, 4u);
  EXPECT_TRUE(blocks_ready(connection).value());
  expect_blocks_exact();
  expect_pages_match_rows();
  // The plain triggers keep them from here on.
  sql("UPDATE agent_logs SET archived_at = '2025-02-01T00:00:00.000Z' WHERE id % 7 = 3");
  sql("DELETE FROM agent_logs WHERE id % 9 = 1");
  expect_blocks_exact();
  expect_pages_match_rows();
}

// A file without any summaries gets the block counts filled by the same
// upkeep, and its answers stay right meanwhile.
TEST(DeepPagesOfAnOlderFile, AreRightBeforeDuringAndAfterTheUpkeep) {
  testing::TempDir dir;
  const std::filesystem::path db = dir / "logs.db";
  testing::write_older_file(db, 3 * static_cast<int>(kMostRowsToFinishAtStart));
  Result<std::shared_ptr<LogStore>> store = LogStore::open(db);
  ASSERT_TRUE(store.ok()) << store.error();
  auto connection = sqlite::Connection::open(db);
  ASSERT_TRUE(connection.ok()) << connection.error();
  // The rows' time order is checked by the search index's upkeep.
  for (int i = 0; i < 1000; ++i) {
    Result<bool> done = keep_search_index(connection.value(), 1 << 20, false);
    ASSERT_TRUE(done.ok()) << done.error();
    if (done.value()) break;
  }
  ASSERT_TRUE(rows_in_id_order(connection.value()).value());
  std::int64_t span = 2000;
  Result<bool> done = fill_blocks_step(connection.value(), span);
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(done.value());
  testing::expect_answers_match_rows(*store.value());
  ASSERT_TRUE(run_log_upkeep(*store.value(), {}).ok());
  EXPECT_TRUE(blocks_ready(connection.value()).value());
  testing::expect_summaries_exact(db);
  testing::expect_answers_match_rows(*store.value());
}

}  // namespace
}  // namespace quillfen
