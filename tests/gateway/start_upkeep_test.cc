// A start on a file that an earlier version wrote, without the summaries
// and later indexes: the server answers before the store's upkeep has read
// the file, hook calls are stored and counted while it works, and a stop
// in the middle of it is prompt and leaves the next start to end it.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gateway/server.h"
#include "internal/schema.h"
#include "internal/sqlite.h"
#include "store/older_file.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

constexpr int kRows = 3 * static_cast<int>(kMostRowsToFinishAtStart);

class StartOnOlderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.data_home());
    write_older_file(db(), kRows);
  }
  void TearDown() override {
    if (handle_) stop_mcp_server(std::move(*handle_));
  }

  void start(ServerOptions options = {}) {
    auto started = start_mcp_server(0, home_.path() / "project", false, options);
    ASSERT_TRUE(started.ok()) << started.error();
    handle_ = std::move(started.value());
  }
  std::uint16_t port() const { return handle_->port; }
  std::filesystem::path db() const { return home_.data_home() / "logs.db"; }

  // A hook call as Claude Code makes it after a shell command.
  int hook_call(int n) {
    return http(port(), "POST", "/hooks/claude",
                hook("PostToolUse", "Bash", {{"command", "echo " + std::to_string(n)}},
                     {{"stdout", ""}})
                    .dump())
        .status;
  }
  std::int64_t active_rows() {
    return plain_count(db(), "SELECT COUNT(*) FROM agent_logs WHERE archived_at IS NULL");
  }
  std::int64_t metrics_total() {
    return http(port(), "GET", "/logs/metrics").json()["data"]["total"].get<std::int64_t>();
  }
  // The upkeep has done all: the summaries, the four indexes, the labels.
  bool upkeep_done() {
    return column_texts(db(),
                        "SELECT (SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' "
                        "AND name IN ('idx_archived_at', 'idx_unlabelled_risk', "
                        "'idx_agent_folded', 'idx_listing')) || ' ' || (SELECT COUNT(*) "
                        "FROM sqlite_master WHERE name = 'agent_logs_summary_fill') || ' ' "
                        "|| (SELECT COUNT(*) FROM agent_logs WHERE matched_pattern IS NULL AND "
                        "LOWER(TRIM(risk_level)) IN ('critical', 'warning'))") ==
           std::vector<std::string>{"4 0 0"};
  }
  bool filling() {
    return column_texts(db(),
                        "SELECT name FROM sqlite_master WHERE name = "
                        "'agent_logs_summary_fill'")
               .size() == 1;
  }

  TempHome home_;
  std::optional<McpServerHandle> handle_;
};

TEST_F(StartOnOlderFile, AnswersBeforeTheFileIsReadAndCountsRightAllAlong) {
  StepGate gate("summaries", 1);
  ServerOptions options;
  options.before_upkeep_step = gate.hook();
  start(options);
  // The upkeep waits before its first step, and the server answers.
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(http(port(), "GET", "/health").status, 200);
  for (int n = 0; n < 5; ++n) EXPECT_EQ(hook_call(n) / 100, 2) << n;
  EXPECT_EQ(metrics_total(), active_rows());
  EXPECT_EQ(active_rows(), kRows - kRows / 10 + 5);

  // Hook calls go on while the upkeep fills and indexes.
  gate.release();
  int stored = 0;
  for (int n = 5; n < 40; ++n) stored += hook_call(n) / 100 == 2 ? 1 : 0;
  EXPECT_EQ(stored, 35);
  EXPECT_EQ(metrics_total(), active_rows());
  ASSERT_TRUE(wait_until([&] { return upkeep_done(); }));
  EXPECT_EQ(active_rows(), kRows - kRows / 10 + 40);
  EXPECT_EQ(metrics_total(), active_rows());
  expect_summaries_exact(db());
  expect_answers_match_rows(*server_context(*handle_).store);
}

TEST_F(StartOnOlderFile, AStopMidFillEndsTheUpkeepAndTheNextStartEndsIt) {
  StepGate gate("summaries", 3);
  ServerOptions options;
  options.before_upkeep_step = gate.hook();
  start(options);
  ASSERT_TRUE(gate.wait_reached());
  EXPECT_EQ(hook_call(0) / 100, 2);
  // The gate lets go at the stop, and the upkeep takes no further step.
  stop_mcp_server(std::move(*handle_));
  handle_.reset();
  EXPECT_TRUE(filling());

  start();
  EXPECT_EQ(hook_call(1) / 100, 2);
  ASSERT_TRUE(wait_until([&] { return upkeep_done(); }));
  EXPECT_EQ(active_rows(), kRows - kRows / 10 + 2);
  EXPECT_EQ(metrics_total(), active_rows());
  expect_summaries_exact(db());
}

}  // namespace
}  // namespace quillfen
