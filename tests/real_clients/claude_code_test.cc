// The Claude Code set-up against the real Claude Code command-line tool, in
// a temporary home: what the tool itself then shows, that a second set-up
// leaves every file as it was, and what a session of the tool records
// through the hooks the set-up wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/claude_setup.h"
#include "gateway/server.h"
#include "gateway/test_support.h"
#include "real_clients.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;

const std::string kRules = "## Quillfen Logging Rules\n- Call `log_note` after each step.";

class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_clients_installed());
    env_.home_dir = [this]() -> Result<fs::path> { return home_.path(); };
    // The first start of the tool may be slower than the program's limit.
    env_.cli_time_limit = std::chrono::seconds(30);
  }
  ChildRun claude(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv = {(kClientsBin / "claude").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv, dir);
  }
  // Every file the set-up or the tool keeps in the home folder.
  std::vector<std::string> home_files() {
    std::vector<std::string> files;
    for (const char* name : {".claude.json", ".claude/settings.json", ".claude/CLAUDE.md"}) {
      files.push_back(read_file(home_.path() / name));
    }
    return files;
  }

  ClientHome home_;
  AgentSetupEnv env_;
};

TEST_F(RealClaude, SetUpIsShownByTheToolAndASecondSetUpChangesNoFile) {
  Result<ClaudeSetupResult> first = run_claude_setup(43117, kRules, env_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first.value().hook_updated);

  ChildRun shown = claude({"mcp", "get", "quillfen"}, home_.path());
  ASSERT_EQ(shown.status, 0) << shown.what();
  EXPECT_NE(shown.out.find(claude_mcp_url(43117)), std::string::npos) << shown.what();

  std::vector<std::string> before = home_files();
  Result<ClaudeSetupResult> second = run_claude_setup(43117, kRules, env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(to_json(second.value()).dump(),
            R"({"mcp_updated":true,"memory_updated":false,"hook_updated":false})");
  EXPECT_EQ(home_files(), before);

  Result<ClaudeSetupStatus> check = run_claude_setup_check(43117, kRules, env_);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(to_json(check.value()).dump(),
            R"({"state":"ready","mcp_ready":true,"memory_ready":true,"hook_ready":true})");
}

// The tool also keeps entries per project folder. One of the same name in
// the folder the program was started in must not stop the set-up of the
// user entry, nor hide it from the check.
TEST_F(RealClaude, AProjectEntryWhereTheProgramStartedDoesNotGetInTheWay) {
  const fs::path project = home_.path() / "work" / "project";
  fs::create_directories(project);
  ChildRun local = claude({"mcp", "add", "--transport", "http", "--scope", "local", "quillfen",
                           "http://127.0.0.1:1/mcp"},
                          project);
  ASSERT_EQ(local.status, 0) << local.what();
  ASSERT_EQ(claude({"mcp", "add", "--transport", "http", "--scope", "user", "quillfen",
                    claude_mcp_url(43117)},
                   home_.path())
                .status,
            0);

  const fs::path started_in = fs::current_path();
  fs::current_path(project);
  Result<ClaudeSetupResult> setup = run_claude_setup(43118, kRules, env_);
  Result<ClaudeSetupStatus> check = run_claude_setup_check(43118, kRules, env_);
  fs::current_path(started_in);

  ASSERT_TRUE(setup.ok()) << setup.error();
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check.value().state, "ready");
  ChildRun user = claude({"mcp", "get", "quillfen"}, home_.path());
  EXPECT_NE(user.out.find(claude_mcp_url(43118)), std::string::npos) << user.what();
  // The project's own entry is the user's business and stays.
  ChildRun kept = claude({"mcp", "get", "quillfen"}, project);
  EXPECT_NE(kept.out.find("http://127.0.0.1:1/mcp"), std::string::npos) << kept.what();
}

// The tool's own hook calls, for a file whose lines hold secrets: the Read
// row stores the file's text with the values masked, and the write tools
// are recorded by their paths.
TEST_F(RealClaude, ASessionIsRecordedThroughTheSetUpHooksWithSecretsMasked) {
  auto started = start_mcp_server(0, home_.path() / "project", false, {});
  ASSERT_TRUE(started.ok()) << started.error();
  McpServerHandle gateway = std::move(started.value());
  const std::uint16_t port = gateway.port;
  ASSERT_TRUE(run_claude_setup(port, kRules, env_).ok());

  const fs::path work = home_.path() / "work";
  write_file(work / "secret.env",
             "# deploy\nexport OPENAI_API_KEY=sk-abcdef123456\nDB_PASSWORD=hunter2\n");
  ChildRun session = run_child({"node", (kClientsDir / "claude_session.mjs").string(),
                                (kClientsBin / "claude").string(), work.string()},
                               work, std::chrono::seconds(150));
  nlohmann::json rows = http(port, "GET", "/logs?limit=100").json()["data"];
  HttpReply leaked_key = http(port, "GET", "/logs?search=sk-abcdef");
  HttpReply leaked_password = http(port, "GET", "/logs?search=hunter2");
  stop_mcp_server(std::move(gateway));

  ASSERT_EQ(session.status, 0) << session.what();
  std::map<std::string, nlohmann::json> by_command;
  for (const nlohmann::json& row : rows) {
    if (row["agent_name"] == "Claude") by_command[row["command"]] = row;
  }
  const std::string read =
      "read_file: " + (work / "secret.env").string() + " reason: Claude Read hook";
  ASSERT_EQ(by_command.count(read), 1u) << rows.dump(2) << "\n" << session.what();
  EXPECT_EQ(by_command[read]["output"],
            "# deploy\nexport OPENAI_API_KEY=sk-a********\nDB_PASSWORD=********\n");
  for (const std::string verb : {"write_file: ", "edit_file: "}) {
    const std::string command = verb + (work / "notes.txt").string();
    ASSERT_EQ(by_command.count(command), 1u) << rows.dump(2);
    EXPECT_TRUE(by_command[command]["output"].is_null());
  }
  EXPECT_EQ(leaked_key.json()["data"].size(), 0u);
  EXPECT_EQ(leaked_password.json()["data"].size(), 0u);
}

// With CLAUDE_CONFIG_DIR set, Claude Code keeps its registrations, its
// settings (hooks included) and CLAUDE.md there: the set-up writes there,
// the tool shows the server, and a session reports through the hooks.
TEST_F(RealClaude, WithClaudeConfigDirTheSetUpIsWhereTheToolReads) {
  const fs::path config_dir = home_.path() / "elsewhere" / "claude";
  ::setenv("CLAUDE_CONFIG_DIR", config_dir.c_str(), 1);
  auto started = start_mcp_server(0, home_.path() / "project", false, {});
  ASSERT_TRUE(started.ok()) << started.error();
  McpServerHandle gateway = std::move(started.value());
  const std::uint16_t port = gateway.port;
  Result<ClaudeSetupResult> setup = run_claude_setup(port, kRules, env_);
  Result<ClaudeSetupStatus> check = run_claude_setup_check(port, kRules, env_);
  ChildRun shown = claude({"mcp", "get", "quillfen"}, home_.path());

  const fs::path work = home_.path() / "work";
  write_file(work / "secret.env", "A=1\n");
  ChildRun session = run_child({"node", (kClientsDir / "claude_session.mjs").string(),
                                (kClientsBin / "claude").string(), work.string()},
                               work, std::chrono::seconds(150));
  nlohmann::json rows = http(port, "GET", "/logs?limit=100").json()["data"];
  stop_mcp_server(std::move(gateway));

  ASSERT_TRUE(setup.ok()) << setup.error();
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(to_json(check.value()).dump(),
            R"({"state":"ready","mcp_ready":true,"memory_ready":true,"hook_ready":true})");
  EXPECT_TRUE(fs::exists(config_dir / "settings.json"));
  EXPECT_TRUE(fs::exists(config_dir / "CLAUDE.md"));
  EXPECT_FALSE(fs::exists(home_.path() / ".claude" / "settings.json"));
  ASSERT_EQ(shown.status, 0) << shown.what();
  EXPECT_NE(shown.out.find(claude_mcp_url(port)), std::string::npos) << shown.what();
  ASSERT_EQ(session.status, 0) << session.what();
  std::size_t recorded = 0;
  for (const nlohmann::json& row : rows) recorded += row["agent_name"] == "Claude";
  EXPECT_GE(recorded, 3u) << rows.dump(2) << "\n" << session.what();
}

// After `cd sub` Claude Code reports the sub-folder as its cwd; the
// project is still the folder the session started in, so reading one of
// its files from there is no read outside the workspace.
TEST_F(RealClaude, TheWorkspaceIsTheFolderTheSessionStartedIn) {
  auto started = start_mcp_server(0, home_.path() / "project", false, {});
  ASSERT_TRUE(started.ok()) << started.error();
  McpServerHandle gateway = std::move(started.value());
  const std::uint16_t port = gateway.port;
  ASSERT_TRUE(run_claude_setup(port, kRules, env_).ok());

  const fs::path work = home_.path() / "work";
  write_file(work / "app.py", "print('hello')\n");
  fs::create_directories(work / "sub");
  ChildRun session = run_child({"node", (kClientsDir / "claude_session.mjs").string(),
                                (kClientsBin / "claude").string(), work.string(), "cd-sub"},
                               work, std::chrono::seconds(150));
  nlohmann::json rows = http(port, "GET", "/logs?limit=100").json()["data"];
  stop_mcp_server(std::move(gateway));

  ASSERT_EQ(session.status, 0) << session.what();
  std::map<std::string, nlohmann::json> by_command;
  for (const nlohmann::json& row : rows) {
    if (row["agent_name"] == "Claude") by_command[row["command"]] = row;
  }
  ASSERT_EQ(by_command.count("pwd"), 1u) << rows.dump(2) << "\n" << session.what();
  // The shell did move.
  EXPECT_EQ(by_command["pwd"]["output"], (work / "sub").string());
  const std::string read = "read_file: " + (work / "app.py").string() + " reason: Claude Read hook";
  ASSERT_EQ(by_command.count(read), 1u) << rows.dump(2);
  EXPECT_EQ(by_command[read]["risk_level"], "safe") << by_command[read].dump(2);
  EXPECT_EQ(by_command[read]["project_root"], work.string());
}

}  // namespace
}  // namespace quillfen
