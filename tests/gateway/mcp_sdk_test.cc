// The official MCP TypeScript SDK client against the running server: the
// client in tests/gateway/mcp_sdk connects over Streamable HTTP, lists the
// tools and calls each one; the rows must reach the database and /events.
#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "internal/sqlite.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

const std::filesystem::path kSdkDir = std::filesystem::path(__FILE__).parent_path() / "mcp_sdk";

// Runs a shell command and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The SDK comes from the committed lock file; installed once per checkout.
bool ensure_sdk_installed() {
  if (std::filesystem::exists(kSdkDir / "node_modules" / "@modelcontextprotocol" / "sdk"))
    return true;
  auto [output, status] =
      run("cd '" + kSdkDir.string() + "' && npm ci --no-audit --no-fund --loglevel=error 2>&1");
  if (status != 0) ADD_FAILURE() << "npm ci failed:\n" << output;
  return status == 0;
}

using McpSdk = ServerFixture;

TEST_F(McpSdk, OfficialClientListsAndCallsTheThreeTools) {
  ASSERT_TRUE(ensure_sdk_installed());
  EventSubscriber events(port_);
  auto [output, status] =
      run("node '" + (kSdkDir / "client.mjs").string() + "' " + std::to_string(port_) + " 2>&1");
  ASSERT_EQ(status, 0) << output;
  json report = json::parse(output);

  EXPECT_EQ(report["serverVersion"], json({{"name", "Quillfen"}, {"version", "0.9.0"}}));
  EXPECT_EQ(report["sessionId"].get<std::string>().rfind("session-", 0), 0u);
  std::vector<std::string> names;
  for (const json& tool : report["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"log_note", "log_shell_execute", "log_read_file"}));

  ASSERT_EQ(report["calls"].size(), 3u);
  std::vector<std::int64_t> ids;
  const char* prefixes[] = {"Logged note id=", "Logged shell id=", "Logged file_read id="};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string text = report["calls"][i]["content"][0]["text"];
    EXPECT_EQ(text.rfind(prefixes[i], 0), 0u) << text;
    ids.push_back(std::stoll(text.substr(text.find("id=") + 3)));
  }
  EXPECT_EQ(report["missingNote"]["code"], -32602);

  auto connection = sqlite::Connection::open(home_.data_home() / "logs.db");
  auto rows =
      connection.value().prepare("SELECT id, agent_name, action_type FROM agent_logs ORDER BY id");
  std::vector<std::string> types;
  while (rows.value().step().value()) {
    EXPECT_EQ(rows.value().column_text("agent_name").value(), "sdk-agent");
    types.push_back(rows.value().column_text("action_type").value());
  }
  EXPECT_EQ(types, (std::vector<std::string>{"note", "shell_execute", "read_file"}));

  std::vector<std::string> messages = events.wait_for(3);
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(json::parse(messages[i])["id"], ids[i]);
  // The client ended its session on the way out.
  EXPECT_EQ(get("/health").json()["mcpSessions"], 0);
}

}  // namespace
}  // namespace quillfen
