// Setting Claude Code and the Codex CLI up in a temporary home, with a
// recording stand-in for the Claude Code command-line tool first on PATH.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_test_support.h"
#include "agents/claude_cli.h"
#include "agents/claude_setup.h"
#include "agents/codex_setup.h"

namespace quillfen {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// There is no final newline here, while the files written from it end in one. Expected file
// contents are therefore kRules plus "\n".
const std::string kRules = "## Quillfen Logging Rules\n- Call `log_note`.";

// The stand-in writes each call's arguments as one line to calls.log; the
// "get" call prints get.out and every call exits with the code in
// <verb>.exit (0 when there is none).
const char* kFakeClaude = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$*" >> "$dir/calls.log"
pwd >> "$dir/cwd.log"
[ "$2" = get ] && [ -f "$dir/get.out" ] && cat "$dir/get.out"
[ "$2" = add ] && [ -f "$dir/add.err" ] && cat "$dir/add.err" >&2
[ -f "$dir/$2.sleep" ] && sleep "$(cat "$dir/$2.sleep")"
[ -f "$dir/$2.exit" ] && exit "$(cat "$dir/$2.exit")"
exit 0
)sh";

// Each test gets its own temporary home and tool folder, but PATH belongs to the whole process, so
// it is saved in SetUp and restored in TearDown. The set-up functions see the home folder and the
// agents' variables only through env_, whose callbacks read the fixture's members at call time. A
// test can thus change variables_ or replace a callback after SetUp.
class AgentSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old PATH has to be saved before install_fake_claude overwrites it, and that call also
    // needs bin_ to be set.
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    bin_ = dir_.path() / "bin";
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    install_fake_claude();
    env_.home_dir = [this]() -> Result<fs::path> { return home_; };
    // The agents' folder variables of the machine running the tests play
    // no part; a test sets its own.
    env_.env = [this](const char* name) -> std::optional<std::string> {
      // A name that is absent yields nullopt, while one stored with an empty value yields "". The
      // two stay distinct so that tests can cover both.
      auto it = variables_.find(name);
      if (it == variables_.end()) return std::nullopt;
      return it->second;
    };
  }
  void TearDown() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }
  void install_fake_claude() {
    testing::write_file(bin_ / "claude", kFakeClaude);
    ::chmod((bin_ / "claude").c_str(), 0755);
    setenv("PATH", (bin_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  // Deleting the script is not enough, since a claude installed elsewhere on the machine would
  // then be found. PATH is therefore cut down to the emptied folder and one that does not exist.
  void remove_fake_claude() {
    fs::remove(bin_ / "claude");
    setenv("PATH", (bin_.string() + ":/nonexistent").c_str(), 1);
  }
  // The script looks for its control files beside itself, so a file written here takes effect from
  // the next call on and stays in force until it is overwritten.
  void fake(const std::string& file, const std::string& text) {
    testing::write_file(bin_ / file, text);
  }
  // The log grows over the whole test, so after a second set-up it holds the calls of both.
  std::string calls() { return testing::read_file(bin_ / "calls.log"); }
  fs::path claude_dir() const { return home_ / ".claude"; }
  fs::path codex_dir() const { return home_ / ".codex"; }

  testing::TempDir dir_;
  fs::path bin_;
  fs::path home_;
  std::optional<std::string> old_path_;
  // Empty at the start of each test, which makes every variable look unset.
  std::map<std::string, std::string> variables_;
  AgentSetupEnv env_;
};

// --- the command-line tool ---

TEST_F(AgentSetup, CliRunsWithAnArgumentVectorAndCapturesBothStreams) {
  fake("get.out", "quillfen: http://127.0.0.1:1/mcp\n");
  // A non-zero exit is a result, not a failure to run: the call still succeeds and hands back the
  // code and the output.
  fake("get.exit", "3");
  // Passed through a shell, this argument would be split at the semicolon and would create a file
  // named x. Reaching the log unchanged, with no such file made, shows that no shell read it.
  Result<ClaudeCliOutput> run = run_claude_cli({"mcp", "get", "a b;$(touch x)"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value().exit_code, 3);
  EXPECT_EQ(run.value().stdout_bytes, "quillfen: http://127.0.0.1:1/mcp\n");
  EXPECT_EQ(calls(), "mcp get a b;$(touch x)\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  // The two streams are joined without a separator, then trimmed at the outer ends, and the
  // invalid byte 0xff becomes U+FFFD, whose bytes are EF BF BD. The last byte is written in octal
  // as \275 because a hex escape would also swallow the "e" of "err".
  ClaudeCliOutput both{0, "  out\xff", "err \n"};
  EXPECT_EQ(claude_cli_output_text(both), "out\xEF\xBF\275err");
}

TEST_F(AgentSetup, CliReadsALongOutputWhileTheToolRuns) {
  // A pipe usually holds far less than 300000 bytes. A caller that waited for the tool to exit
  // before reading would block for good, with the tool stuck on a full pipe.
  testing::write_file(bin_ / "claude", "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\n");
  Result<ClaudeCliOutput> run = run_claude_cli({"mcp", "get", "quillfen"});
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run.value().stdout_bytes.size(), 300000u);
}

TEST_F(AgentSetup, CliFailuresSayWhatWentWrong) {
  // The tool sleeps 30 seconds against a limit of 300 milliseconds, so the error must come from
  // the limit. It names the full command, which tells the user which step hung.
  fake("get.sleep", "30");
  Result<ClaudeCliOutput> slow =
      run_claude_cli({"mcp", "get", "quillfen"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "Claude Code CLI timed out: claude mcp get quillfen");

  remove_fake_claude();
  Result<ClaudeCliOutput> missing = run_claude_cli({"mcp", "get", "quillfen"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Claude Code CLI was not found. claude: No such file or directory (os error 2)");
}

// --- Claude Code ---

TEST_F(AgentSetup, ClaudeSetupRegistersWritesMemoryAndHooksThenChangesNothing) {
  // The registration comes first, then the memory file, then the hooks. Several tests below depend
  // on that order when they check what a failed run leaves behind.
  Result<ClaudeSetupResult> first = run_claude_setup(43117, kRules, env_);
  ASSERT_TRUE(first.ok()) << first.error();
  // Comparing the dumped text also fixes the order of the members, which is not alphabetical here.
  EXPECT_EQ(to_json(first.value()).dump(),
            R"({"mcp_updated":true,"memory_updated":true,"hook_updated":true})");
  // The old entry is removed before the new one is added, because the tool may refuse to add a
  // name it already holds. Both calls name the user scope, and no "get" follows when the add
  // succeeds.
  EXPECT_EQ(calls(),
            "mcp remove --scope user quillfen\n"
            "mcp add --transport http --scope user quillfen http://127.0.0.1:43117/mcp\n");
  // One line per call: the tool runs in the home folder, not in the folder the program was started
  // from, which might have a project entry under the same name.
  EXPECT_EQ(testing::read_file(bin_ / "cwd.log"), home_.string() + "\n" + home_.string() + "\n");
  EXPECT_EQ(testing::read_file(claude_dir() / "CLAUDE.md"), kRules + "\n");
  std::string settings_text = testing::read_file(claude_dir() / "settings.json");
  json settings = json::parse(settings_text);
  EXPECT_EQ(settings["hooks"]["PostToolUse"].size(), 5u);
  EXPECT_EQ(settings["hooks"]["PostToolUseFailure"].size(), 5u);
  EXPECT_EQ(settings["hooks"]["UserPromptSubmit"].size(), 1u);
  // Parsing and dumping again gives the same bytes, so the file is written with sorted members, an
  // indent of two and a final newline.
  EXPECT_EQ(settings_text, settings.dump(2) + "\n");

  // The registration is renewed on every run, so mcp_updated stays true. The two files are
  // compared first and left alone when nothing differs.
  Result<ClaudeSetupResult> second = run_claude_setup(43117, kRules, env_);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(to_json(second.value()).dump(),
            R"({"mcp_updated":true,"memory_updated":false,"hook_updated":false})");
  EXPECT_EQ(testing::read_file(claude_dir() / "settings.json"), settings_text);
}

TEST_F(AgentSetup, ClaudeSettingsKeepTheirMembersSorted) {
  // The members are given out of order at both levels: "permissions" before "env", and "deny"
  // before "allow". The written file must sort them and place "hooks" between "env" and
  // "permissions".
  testing::write_file(claude_dir() / "settings.json",
                      R"({"permissions": {"deny": [], "allow": ["Bash"]}, "env": {"A": "1"}})");
  ASSERT_TRUE(run_claude_setup(43117, kRules, env_).ok());
  std::string text = testing::read_file(claude_dir() / "settings.json");
  EXPECT_EQ(text.find("{\n  \"env\": {\n    \"A\": \"1\"\n  },\n  \"hooks\": {"), 0u) << text;
  EXPECT_NE(
      text.find("\"permissions\": {\n    \"allow\": [\n      \"Bash\"\n    ],\n    \"deny\": []"),
      std::string::npos);

  // A file of nothing but whitespace is taken as empty settings instead of a parse error, so the
  // hooks are simply added.
  testing::write_file(claude_dir() / "settings.json", " \n\t");
  Result<ClaudeSetupResult> blank = run_claude_setup(43117, kRules, env_);
  ASSERT_TRUE(blank.ok());
  EXPECT_TRUE(blank.value().hook_updated);
}

TEST_F(AgentSetup, ClaudeSettingsThatCannotBeUsedAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error_start;
  };
  // The three inputs fail at different steps: broken JSON in the parser, a list in the check for
  // an object after parsing, and a bad byte while the text is read. Only the start of each message
  // is compared, since the parser words the rest.
  const Case cases[] = {
      {"not JSON", "{\"hooks\": ", "Failed to parse Claude Code settings: [json.exception"},
      {"a list", "[1, 2]",
       "Failed to parse Claude Code settings: the settings are not a JSON object"},
      {"not UTF-8", "{\"a\": \"\xff\"}", "Failed to read Claude Code settings: not valid UTF-8"},
  };
  for (const Case& c : cases) {
    testing::write_file(claude_dir() / "settings.json", c.bytes);
    Result<ClaudeSetupResult> result = run_claude_setup(43117, kRules, env_);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << c.name << ": " << result.error();
    // Settings that cannot be understood must keep their exact bytes, as replacing them would lose
    // what the user wrote.
    EXPECT_EQ(testing::read_file(claude_dir() / "settings.json"), c.bytes) << c.name;
  }
  // The registration and the memory file were done before.
  EXPECT_EQ(testing::read_file(claude_dir() / "CLAUDE.md"), kRules + "\n");
}

TEST_F(AgentSetup, ClaudeAddFailureIsJudgedByTheRegistration) {
  // Every add now fails, so the outcome hangs on the "get" that follows. It prints the wanted URL,
  // which means the server is registered after all and the set-up counts as done.
  fake("add.exit", "1");
  fake("add.err", "MCP server quillfen already exists\n");
  fake("get.out", "quillfen:\n  Type: http\n  URL: http://127.0.0.1:43117/mcp\n");
  ASSERT_TRUE(run_claude_setup(43117, kRules, env_).ok());
  EXPECT_NE(calls().find("mcp get quillfen\n"), std::string::npos);

  // Without the URL in the answer the add failure stands. The message carries what the add wrote
  // to its error stream, with the final newline trimmed, and not the text printed by "get".
  fake("get.out", "no such server");
  Result<ClaudeSetupResult> failed = run_claude_setup(43117, kRules, env_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to update Claude Code MCP server: MCP server quillfen already exists");
}

// A stand-in that keeps entries as the real tool does: one per user (in
// user.url) and one per project folder (./.quillfen-local.url, which a "get"
// in that folder shows first). A "remove" without a scope refuses a name
// that both hold, and an "add" refuses a name the user scope holds.
const char* kScopedClaude = R"sh(#!/bin/sh
dir=$(dirname "$0")
verb=$2
shift 2
case "$verb" in
  remove)
    if [ "$1" = --scope ]; then
      [ "$2" = user ] && [ -f "$dir/user.url" ] && rm "$dir/user.url" && exit 0
      echo "No $2-scoped MCP server found with name: quillfen" >&2; exit 1
    fi
    if [ -f "$dir/user.url" ] && [ -f .quillfen-local.url ]; then
      echo 'MCP server "quillfen" exists in multiple scopes' >&2; exit 1
    fi
    rm -f "$dir/user.url" .quillfen-local.url; exit 0 ;;
  add)
    for url; do :; done
    if [ -f "$dir/user.url" ]; then
      echo "MCP server quillfen already exists in user config" >&2; exit 1
    fi
    echo "$url" > "$dir/user.url"; exit 0 ;;
  get)
    [ -f .quillfen-local.url ] && echo "URL: $(cat .quillfen-local.url)" && exit 0
    [ -f "$dir/user.url" ] && echo "URL: $(cat "$dir/user.url")" && exit 0
    exit 1 ;;
esac
exit 2
)sh";

TEST_F(AgentSetup, ClaudeRenewsTheUserEntryBesideAProjectEntryWhereverItRuns) {
  testing::write_file(bin_ / "claude", kScopedClaude);
  // The user entry holds the old port 43117 and the run asks for 43118. Removing with the user
  // scope deletes this file, after which the add is accepted and writes the new address.
  testing::write_file(bin_ / "user.url", "http://127.0.0.1:43117/mcp\n");
  // The program was started in a folder with a project entry of its own.
  const fs::path started_in = dir_.path() / "project";
  // This entry points at port 1. A "get" run in this folder would print it in place of the user
  // entry, so the check reports ready only if the tool runs elsewhere.
  testing::write_file(started_in / ".quillfen-local.url", "http://127.0.0.1:1/mcp\n");
  // The working folder is shared by the whole process. It is restored before the first ASSERT,
  // which could otherwise return early and leave later tests in a folder that is about to vanish.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(started_in);
  Result<ClaudeSetupResult> setup = run_claude_setup(43118, kRules, env_);
  Result<ClaudeSetupStatus> check = run_claude_setup_check(43118, kRules, env_);
  fs::current_path(old_cwd);

  ASSERT_TRUE(setup.ok()) << setup.error();
  EXPECT_EQ(testing::read_file(bin_ / "user.url"), "http://127.0.0.1:43118/mcp\n");
  // The project entry is the user's own, and renewing the user entry must not remove it.
  EXPECT_TRUE(fs::exists(started_in / ".quillfen-local.url"));
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_TRUE(check.value().mcp_ready);
}

TEST_F(AgentSetup, ClaudeWithoutTheToolTouchesNoFile) {
  remove_fake_claude();
  // The whole cause reaches the page, which shows it under its own text.
  const std::string cause =
      "Claude Code CLI was not found. claude: No such file or directory (os error 2)";
  Result<ClaudeSetupResult> setup = run_claude_setup(43117, kRules, env_);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(), cause);
  // The tool is called before any file is written, so its absence leaves not even an empty folder
  // behind.
  EXPECT_FALSE(fs::exists(claude_dir()));
  // The check fails with the same cause instead of reporting a "missing" state, because without
  // the tool the registration cannot be known.
  Result<ClaudeSetupStatus> check = run_claude_setup_check(43117, kRules, env_);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), cause);
}

TEST_F(AgentSetup, ClaudeCheckReportsWhatIsInPlace) {
  // The lambda uses EXPECT because ASSERT contains a plain return, which does not compile in a
  // function that returns a value.
  auto state = [&] {
    Result<ClaudeSetupStatus> status = run_claude_setup_check(43117, kRules, env_);
    EXPECT_TRUE(status.ok()) << status.error();
    return to_json(status.value()).dump();
  };
  EXPECT_EQ(state(),
            R"({"state":"missing","mcp_ready":false,"memory_ready":false,"hook_ready":false})");
  // A memory file without the rules section is enough to turn "missing" into "outdated", even
  // though all three parts are still not ready.
  testing::write_file(claude_dir() / "CLAUDE.md", "# other\n");
  EXPECT_EQ(state(),
            R"({"state":"outdated","mcp_ready":false,"memory_ready":false,"hook_ready":false})");
  fake("get.out", "URL: http://127.0.0.1:43117/mcp");
  EXPECT_EQ(state(),
            R"({"state":"outdated","mcp_ready":true,"memory_ready":false,"hook_ready":false})")
      << "the registration alone records no tool use";
  // The get.out written above still names port 43117, so after this run all three parts are in
  // place and the state can become "ready".
  ASSERT_TRUE(run_claude_setup(43117, kRules, env_).ok());
  EXPECT_EQ(state(), R"({"state":"ready","mcp_ready":true,"memory_ready":true,"hook_ready":true})");

  // The user takes every hook out, or the rules section: the page offers
  // the set-up again instead of saying all is well.
  const std::string settings = testing::read_file(claude_dir() / "settings.json");
  testing::write_file(claude_dir() / "settings.json", "{\"hooks\": {}}\n");
  EXPECT_EQ(state(),
            R"({"state":"outdated","mcp_ready":true,"memory_ready":true,"hook_ready":false})");
  // Each part is put back before the next is broken, so every answer shows the effect of one
  // change.
  testing::write_file(claude_dir() / "settings.json", settings);
  const std::string memory = testing::read_file(claude_dir() / "CLAUDE.md");
  testing::write_file(claude_dir() / "CLAUDE.md", "# mine\n");
  EXPECT_EQ(state(),
            R"({"state":"outdated","mcp_ready":true,"memory_ready":false,"hook_ready":true})");
  testing::write_file(claude_dir() / "CLAUDE.md", memory);
  ASSERT_EQ(state(), R"({"state":"ready","mcp_ready":true,"memory_ready":true,"hook_ready":true})");
  // The URL is still printed, but now with exit code 1, and the registration no longer counts.
  // Readiness needs both the success code and the address.
  fake("get.exit", "1");
  fs::remove(claude_dir() / "CLAUDE.md");
  EXPECT_EQ(state(),
            R"({"state":"outdated","mcp_ready":false,"memory_ready":false,"hook_ready":true})");
}

// After the port changes, Update leaves Claude Code posting to the new port
// only; the user's own hooks stay.
TEST_F(AgentSetup, ClaudeUpdateForANewPortLeavesNoHookOnTheOldOne) {
  ASSERT_TRUE(run_claude_setup(44310, kRules, env_).ok());
  json settings = json::parse(testing::read_file(claude_dir() / "settings.json"));
  const json theirs = {{"type", "command"}, {"command", "notify-send done"}};
  // The user's hook goes into the same group as the program's own. Removing whole groups would
  // lose it, so the update has to pick out single hooks.
  settings["hooks"]["PostToolUse"][0]["hooks"].push_back(theirs);
  testing::write_file(claude_dir() / "settings.json", settings.dump(2));

  Result<ClaudeSetupResult> update = run_claude_setup(44312, kRules, env_);
  ASSERT_TRUE(update.ok()) << update.error();
  EXPECT_TRUE(update.value().hook_updated);
  const std::string text = testing::read_file(claude_dir() / "settings.json");
  // Searching the raw text covers every event at once, including those this test does not look
  // into.
  EXPECT_EQ(text.find(":44310/"), std::string::npos) << text;
  settings = json::parse(text);
  // The group held the old hook and then the user's. The old one is taken out and the new one
  // appended, which leaves the user's hook first.
  EXPECT_EQ(
      settings["hooks"]["PostToolUse"][0]["hooks"],
      json::array({theirs, {{"type", "http"}, {"url", "http://127.0.0.1:44312/hooks/claude"}}}));
  fake("get.out", "URL: http://127.0.0.1:44312/mcp");
  Result<ClaudeSetupStatus> status = run_claude_setup_check(44312, kRules, env_);
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value().state, "ready");
}

TEST_F(AgentSetup, WithoutAHomeFolderBothAgentsFail) {
  // No folder variable is set in this test, so both agents have to ask for the home folder. The
  // set-ups and the checks report the failure with the same text.
  env_.home_dir = []() -> Result<fs::path> { return fail("HOME is not set"); };
  for (const std::string& error :
       {run_claude_setup(1, kRules, env_).error(), run_claude_setup_check(1, kRules, env_).error(),
        setup_codex_connection(1, kRules, env_).error(),
        check_codex_connection_setup(1, kRules, env_).error()}) {
    EXPECT_EQ(error, "Failed to get home dir: HOME is not set");
  }
}

// --- Codex CLI ---

TEST_F(AgentSetup, CodexSetupWritesBothFilesOnceAndChecksThem) {
  auto check = [&] {
    return to_json(check_codex_connection_setup(43117, kRules, env_).value()).dump();
  };
  EXPECT_EQ(check(), R"({"state":"missing","config_ready":false,"agents_ready":false})");

  Result<CodexSetupResult> first = setup_codex_connection(43117, kRules, env_);
  ASSERT_TRUE(first.ok()) << first.error();
  // An ordered_json keeps members in the order they were inserted, so its first key shows which
  // member leads the answer.
  nlohmann::ordered_json answer = to_json(first.value());
  EXPECT_EQ(answer.begin().key(), "config_path");
  EXPECT_EQ(first.value().config_path, (codex_dir() / "config.toml").string());
  EXPECT_EQ(first.value().agents_path, (codex_dir() / "AGENTS.md").string());
  EXPECT_TRUE(first.value().config_updated);
  EXPECT_TRUE(first.value().agents_updated);
  // The config is compared byte for byte, including the blank line that follows the table.
  EXPECT_EQ(testing::read_file(codex_dir() / "config.toml"),
            "[mcp_servers.quillfen]\nurl = \"http://127.0.0.1:43117/mcp\"\n\n");
  EXPECT_EQ(testing::read_file(codex_dir() / "AGENTS.md"), kRules + "\n");
  EXPECT_EQ(check(), R"({"state":"ready","config_ready":true,"agents_ready":true})");

  Result<CodexSetupResult> second = setup_codex_connection(43117, kRules, env_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value().config_updated);
  EXPECT_FALSE(second.value().agents_updated);

  // With one of the two files gone the state is "outdated", not "missing", which is kept for when
  // neither part is there.
  fs::remove(codex_dir() / "config.toml");
  EXPECT_EQ(check(), R"({"state":"outdated","config_ready":false,"agents_ready":true})");
}

TEST_F(AgentSetup, CodexConfigDefiningTheServerElsewhereIsLeftAsItIs) {
  const std::string existing =
      "# mine\n[mcp_servers]\nquillfen = { url = \"http://127.0.0.1:43117/mcp\" }\n";
  testing::write_file(codex_dir() / "config.toml", existing);
  Result<CodexSetupResult> setup = setup_codex_connection(43117, kRules, env_);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(),
            "Failed to write Codex config: mcp_servers.quillfen is already defined as an inline "
            "table at line 3");
  EXPECT_EQ(testing::read_file(codex_dir() / "config.toml"), existing);
  // The config is written before AGENTS.md, and its failure ends the set-up, so the rules are not
  // installed for a server that Codex was not told about.
  EXPECT_FALSE(fs::exists(codex_dir() / "AGENTS.md"));
  EXPECT_EQ(to_json(check_codex_connection_setup(43117, kRules, env_).value()).dump(),
            R"({"state":"outdated","config_ready":false,"agents_ready":false})");
}

TEST_F(AgentSetup, CodexConfigThatCannotBeReadIsLeftAsItIs) {
  testing::write_file(codex_dir() / "config.toml", "model = \"\xff\"\n");
  Result<CodexSetupResult> setup = setup_codex_connection(43117, kRules, env_);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(), "Failed to read Codex config: not valid UTF-8 text");
  EXPECT_EQ(testing::read_file(codex_dir() / "config.toml"), "model = \"\xff\"\n");
  // The check does not fail on a file it cannot read. It reports "outdated", since the file exists
  // but cannot be confirmed.
  EXPECT_EQ(to_json(check_codex_connection_setup(43117, kRules, env_).value())["state"],
            "outdated");

  // With a plain file as home, the path below it cannot be followed. That is a read failure and
  // must not be mistaken for a config that is merely missing.
  testing::write_file(home_ / "plain", "x");
  env_.home_dir = [this]() -> Result<fs::path> { return home_ / "plain"; };
  Result<CodexSetupResult> no_dir = setup_codex_connection(43117, kRules, env_);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().rfind("Failed to read Codex config: ", 0), 0u) << no_dir.error();
}

// Each agent's folder is where its tool reads it from: the folder its
// variable names (a relative one taken from home), else the one in home.
TEST_F(AgentSetup, EachAgentsFilesGoWhereItsVariableSays) {
  // An empty variable counts as unset, so the first two cases share their folders. A relative
  // value such as "conf/cx" ends up under home, not under the working folder.
  const struct {
    const char* name;
    std::optional<std::string> codex_home;
    std::optional<std::string> claude_dir;
    fs::path codex;  // under the temporary folder
    fs::path claude;
  } cases[] = {
      {"unset", std::nullopt, std::nullopt, "home/.codex", "home/.claude"},
      {"empty", "", "", "home/.codex", "home/.claude"},
      {"absolute", (dir_.path() / "cx").string(), (dir_.path() / "cl").string(), "cx", "cl"},
      {"relative", "conf/cx", "conf/cl", "home/conf/cx", "home/conf/cl"},
  };
  for (const auto& c : cases) {
    // Without this, a variable set by one case would still apply in the next.
    variables_.clear();
    if (c.codex_home) variables_["CODEX_HOME"] = *c.codex_home;
    if (c.claude_dir) variables_["CLAUDE_CONFIG_DIR"] = *c.claude_dir;
    Result<CodexSetupResult> codex = setup_codex_connection(43117, kRules, env_);
    ASSERT_TRUE(codex.ok()) << c.name << ": " << codex.error();
    EXPECT_EQ(codex.value().config_path, (dir_.path() / c.codex / "config.toml").string())
        << c.name;
    EXPECT_TRUE(fs::exists(dir_.path() / c.codex / "config.toml")) << c.name;
    EXPECT_TRUE(fs::exists(dir_.path() / c.codex / "AGENTS.md")) << c.name;
    EXPECT_EQ(check_codex_connection_setup(43117, kRules, env_).value().state, "ready") << c.name;

    Result<ClaudeSetupResult> claude = run_claude_setup(43117, kRules, env_);
    ASSERT_TRUE(claude.ok()) << c.name << ": " << claude.error();
    EXPECT_TRUE(fs::exists(dir_.path() / c.claude / "settings.json")) << c.name;
    EXPECT_TRUE(fs::exists(dir_.path() / c.claude / "CLAUDE.md")) << c.name;
    EXPECT_TRUE(run_claude_setup_check(43117, kRules, env_).value().hook_ready) << c.name;
    // The "unset" and "empty" cases use the same folders, so files left by the first would let the
    // second pass without writing anything.
    fs::remove_all(dir_.path() / c.codex);
    fs::remove_all(dir_.path() / c.claude);
  }
  // A folder named outright needs no home folder.
  variables_ = {{"CODEX_HOME", (dir_.path() / "cx").string()}};
  env_.home_dir = []() -> Result<fs::path> { return fail("HOME is not set"); };
  EXPECT_TRUE(setup_codex_connection(43117, kRules, env_).ok());
}

// --- the agents' files ---

// Each file the set-ups write, with the step that writes it and the
// failure's prefix.
struct AgentFileCase {
  // This name only labels failures; the file name is a separate member that is joined to the
  // agent's folder.
  const char* name;
  const char* file;
  bool codex;  // written by the Codex set-up, else by Claude Code's
  const char* prefix;
};

// Within each agent the files stand in the order in which they are written. For the second one,
// the first is written normally beforehand, so the failure that comes back belongs to the file
// under test.
const AgentFileCase kAgentFiles[] = {
    {"config.toml", "config.toml", true, "Failed to write Codex config: "},
    {"AGENTS.md", "AGENTS.md", true, "Failed to write AGENTS.md: "},
    {"CLAUDE.md", "CLAUDE.md", false, "Failed to write CLAUDE.md: "},
    {"settings.json", "settings.json", false, "Failed to write Claude Code settings: "},
};

// The set-up that writes the file: its failure, or "" when it succeeded.
std::string setup_error(const AgentFileCase& c, const AgentSetupEnv& env) {
  if (c.codex) {
    Result<CodexSetupResult> setup = setup_codex_connection(43117, kRules, env);
    return setup.ok() ? "" : setup.error();
  }
  Result<ClaudeSetupResult> setup = run_claude_setup(43117, kRules, env);
  return setup.ok() ? "" : setup.error();
}

// A file its owner may not write was made read-only on purpose: it is
// neither written nor replaced through its folder (which root could do).
TEST_F(AgentSetup, AReadOnlyAgentFileIsRefusedAndKept) {
  for (const AgentFileCase& c : kAgentFiles) {
    const fs::path file = (c.codex ? codex_dir() : claude_dir()) / c.file;
    // The settings must be a valid JSON object, or the set-up would stop at parsing and never
    // reach the refused write. The odd spacing would also reveal a rewrite that kept the same
    // values. Wrapping one side in std::string compares characters, not pointers.
    const std::string mine =
        c.file == std::string("settings.json") ? "{ \"mine\": 1 }\n" : "# mine\n";
    testing::write_file(file, mine);
    ::chmod(file.c_str(), 0444);
    // The refusal is expected for root as well, so this test has no skip for it.
    EXPECT_EQ(setup_error(c, env_), std::string(c.prefix) + "Permission denied (os error 13)")
        << c.name;
    EXPECT_EQ(testing::read_file(file), mine) << c.name;
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u) << c.name;
    // A read-only config.toml left from one case would make the next one, for AGENTS.md, fail at
    // the earlier step with the wrong prefix. Deleting it works because removal needs write access
    // to the folder, not to the file.
    fs::remove_all(home_);
  }
}

// A file kept elsewhere (in a dotfiles folder, say) and linked in before it
// exists: the link stays and the file it names is made.
TEST_F(AgentSetup, ALinkToAFileNotThereYetStaysALink) {
  for (const AgentFileCase& c : kAgentFiles) {
    // Starting from an empty home makes sure the target is created by this case's own run.
    fs::remove_all(home_);
    const fs::path link = (c.codex ? codex_dir() : claude_dir()) / c.file;
    const fs::path target = home_ / "dotfiles" / c.file;
    fs::create_directories(target.parent_path());
    fs::create_directories(link.parent_path());
    // A relative link is resolved from the folder that holds it: ".." leads from the agent's
    // folder to home, and from there to "dotfiles". Code that follows the link by hand must not
    // resolve it from the working folder.
    fs::create_symlink(fs::path("..") / "dotfiles" / c.file, link);
    EXPECT_EQ(setup_error(c, env_), "") << c.name;
    // is_symlink looks at the link itself without following it, so this fails if the link was
    // replaced by a regular file. The next check makes sure the text arrived at the target.
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_TRUE(fs::is_regular_file(target)) << c.name;
    EXPECT_NE(testing::read_file(target), "") << c.name;
  }
}

}  // namespace
}  // namespace quillfen
