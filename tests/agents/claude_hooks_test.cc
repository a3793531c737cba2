// The program's HTTP hook entries in Claude Code's settings.
#include "agents/claude_hooks.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

using nlohmann::json;

json own(std::uint16_t port) { return {{"type", "http"}, {"url", claude_hook_url(port)}}; }

TEST(ClaudeHooks, AnEmptySettingsObjectGainsAnEntryPerTool) {
  json settings = json::object();
  EXPECT_FALSE(claude_hooks_complete(settings, "PostToolUse", 43117));
  EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 43117));
  const json& entries = settings["hooks"]["PostToolUse"];
  ASSERT_EQ(entries.size(), 5u);
  const char* tools[] = {"Bash", "Read", "Edit", "Write", "MultiEdit"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(entries[i], (json{{"hooks", json::array({own(43117)})}, {"matcher", tools[i]}}));
  }
  EXPECT_EQ(
      entries[0].dump(),
      R"({"hooks":[{"type":"http","url":"http://127.0.0.1:43117/hooks/claude"}],"matcher":"Bash"})");
  EXPECT_TRUE(claude_hooks_complete(settings, "PostToolUse", 43117));
  EXPECT_FALSE(claude_hooks_complete(settings, "PostToolUseFailure", 43117));

  json again = settings;
  EXPECT_FALSE(merge_claude_hooks(again, "PostToolUse", 43117));
  EXPECT_EQ(again, settings);
}

TEST(ClaudeHooks, LegacyCommandHooksAreRemovedAndOthersKept) {
  json legacy = {{"type", "command"}, {"command", "node /x/quillfen-hooks.js"}};
  json other1 = {{"type", "command"}, {"command", "echo hi"}};
  json other2 = {{"type", "http"}, {"url", "http://example.test/quillfen-hooks"}};
  json settings = {
      {"hooks",
       {{"PostToolUse",
         json::array({{{"matcher", "Bash"}, {"hooks", json::array({other1, legacy, other2})}}})}}}};
  EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 1));
  EXPECT_EQ(settings["hooks"]["PostToolUse"][0]["hooks"], json::array({other1, other2, own(1)}));

  // With the own hook already there, removing a legacy one alone is a change.
  settings["hooks"]["PostToolUse"][0]["hooks"].push_back(
      {{"type", "command"}, {"command", "node"}, {"args", json::array({"--x", "quillfen-hooks"})}});
  EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 1));
  EXPECT_EQ(settings["hooks"]["PostToolUse"][0]["hooks"], json::array({other1, other2, own(1)}));
  EXPECT_FALSE(merge_claude_hooks(settings, "PostToolUse", 1));
}

TEST(ClaudeHooks, RecognisesOnlyItsOwnAndLegacyHooks) {
  EXPECT_TRUE(is_own_http_hook(own(5), 5));
  EXPECT_FALSE(is_own_http_hook(own(5), 6));
  EXPECT_FALSE(is_own_http_hook({{"type", "HTTP"}, {"url", claude_hook_url(5)}}, 5));
  EXPECT_FALSE(is_own_http_hook("http", 5));
  EXPECT_TRUE(is_legacy_command_hook({{"type", "command"}, {"command", "quillfen-hooks"}}));
  EXPECT_TRUE(is_legacy_command_hook(
      {{"type", "command"}, {"command", 7}, {"args", json::array({1, "a/quillfen-hooks"})}}));
  EXPECT_FALSE(is_legacy_command_hook({{"type", "http"}, {"command", "quillfen-hooks"}}));
  EXPECT_FALSE(is_legacy_command_hook({{"type", "command"}, {"args", "quillfen-hooks"}}));
}

// After the port changes, Claude Code must not go on posting every tool's
// input and output to the old port, which another program may hold by now:
// our hook of any earlier port gives way to the current one, wherever it
// stands, and the current one is added once; a hook at another address or
// path is the user's and stays.
TEST(ClaudeHooks, AnEarlierPortsHookGivesWayToTheCurrentOne) {
  struct Case {
    const char* url;
    bool ours;
  };
  const Case cases[] = {
      {"http://127.0.0.1:43117/hooks/claude", true},
      {"http://localhost:1/hooks/claude", true},
      {"http://[::1]:65535/hooks/claude", true},
      {"http://127.0.0.2:43117/hooks/claude", true},
      {"http://192.168.1.5:43117/hooks/claude", false},
      {"http://127.0.0.1.example.test:43117/hooks/claude", false},
      {"http://127.0.0.1:43117/hooks/claude/x", false},
      {"http://127.0.0.1:43117/other", false},
      {"https://127.0.0.1:43117/hooks/claude", false},
      {"http://127.0.0.1/hooks/claude", false},
  };
  const json theirs = {{"type", "command"}, {"command", "notify"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const json earlier = {{"type", "http"}, {"url", c.url}};
    json settings = {
        {"hooks",
         {{"PostToolUse",
           json::array({{{"matcher", "Read"}, {"hooks", json::array({theirs, earlier})}},
                        {{"matcher", "Grep"}, {"hooks", json::array({earlier})}}})}}}};
    EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 43118));
    const json& entries = settings["hooks"]["PostToolUse"];
    EXPECT_EQ(entries[0]["hooks"], c.ours ? json::array({theirs, own(43118)})
                                          : json::array({theirs, earlier, own(43118)}));
    // An entry holding only the earlier hook goes with it.
    const json bash = {{"hooks", json::array({own(43118)})}, {"matcher", "Bash"}};
    const json grep = {{"hooks", json::array({earlier})}, {"matcher", "Grep"}};
    EXPECT_EQ(entries[1], c.ours ? bash : grep);
    EXPECT_TRUE(claude_hooks_complete(settings, "PostToolUse", 43118));
    EXPECT_FALSE(merge_claude_hooks(settings, "PostToolUse", 43118));
  }

  // A whole earlier set-up: each tool ends with the current hook once.
  json settings = json::object();
  merge_claude_hooks(settings, "PostToolUse", 43117);
  settings["hooks"]["PostToolUse"][2]["hooks"].push_back(own(43118));
  EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 43118));
  ASSERT_EQ(settings["hooks"]["PostToolUse"].size(), 5u);
  for (const json& entry : settings["hooks"]["PostToolUse"]) {
    EXPECT_EQ(entry["hooks"], json::array({own(43118)})) << entry.dump();
  }
  EXPECT_FALSE(claude_hooks_complete(settings, "PostToolUse", 43117));
}

TEST(ClaudeHooks, MembersOfTheWrongTypeAreReplaced) {
  struct Case {
    const char* name;
    json settings;
    bool changed_before_tools;  // the replacement itself is a change
  };
  const Case cases[] = {
      {"hooks as a list", {{"hooks", json::array({1})}}, true},
      {"event as an object", {{"hooks", {{"PostToolUse", {{"a", 1}}}}}}, true},
      {"event as null", {{"hooks", {{"PostToolUse", nullptr}}}}, true},
  };
  for (const Case& c : cases) {
    json settings = c.settings;
    EXPECT_TRUE(merge_claude_hooks(settings, "PostToolUse", 9)) << c.name;
    EXPECT_EQ(settings["hooks"]["PostToolUse"].size(), 5u) << c.name;
  }
  // A tool's hooks given as a text become a list holding only ours.
  json settings = {
      {"hooks", {{"PostToolUse", json::array({{{"matcher", "Read"}, {"hooks", "x"}}})}}}};
  merge_claude_hooks(settings, "PostToolUse", 9);
  EXPECT_EQ(settings["hooks"]["PostToolUse"][0]["hooks"], json::array({own(9)}));
  EXPECT_EQ(settings["hooks"]["PostToolUse"].size(), 5u);
}

TEST(ClaudeHooks, CompletenessNeedsEveryToolWithOurHook) {
  json settings = json::object();
  merge_claude_hooks(settings, "PostToolUse", 3);
  json without_multiedit = settings;
  without_multiedit["hooks"]["PostToolUse"].erase(4);
  EXPECT_FALSE(claude_hooks_complete(without_multiedit, "PostToolUse", 3));

  // A combined matcher is not recognised: the merge adds entries beside it.
  json combined = {{"hooks",
                    {{"PostToolUse", json::array({{{"matcher", "Bash|Read|Edit|Write|MultiEdit"},
                                                   {"hooks", json::array({own(3)})}}})}}}};
  EXPECT_FALSE(claude_hooks_complete(combined, "PostToolUse", 3));
  EXPECT_TRUE(merge_claude_hooks(combined, "PostToolUse", 3));
  EXPECT_EQ(combined["hooks"]["PostToolUse"].size(), 6u);

  // Any entry with the matcher may hold the hook, not only the first.
  json later = {{"hooks", {{"PostToolUse", json::array()}}}};
  for (const char* tool : {"Bash", "Read", "Edit", "Write", "MultiEdit"}) {
    later["hooks"]["PostToolUse"].push_back({{"matcher", tool}, {"hooks", json::array()}});
    later["hooks"]["PostToolUse"].push_back({{"matcher", tool}, {"hooks", json::array({own(3)})}});
  }
  EXPECT_TRUE(claude_hooks_complete(later, "PostToolUse", 3));
  EXPECT_FALSE(claude_hooks_complete(json::array(), "PostToolUse", 3));
  EXPECT_FALSE(
      claude_hooks_complete({{"hooks", {{"PostToolUse", json::array()}}}}, "PostToolUse", 3));
}

// The prompt's entry tells the endpoint where a session started. A set-up
// written before it existed is brought up to date; the user's own prompt
// hooks stay beside it, and an earlier port's entry is brought to the
// current port in its place.
TEST(ClaudeHooks, ThePromptEventGainsOneEntryWithOurHook) {
  json theirs = {{"hooks", json::array({{{"type", "command"}, {"command", "lint-prompt"}}})}};
  json settings = {{"hooks", {{"UserPromptSubmit", json::array({theirs})}}}};
  for (std::string_view event : kClaudeHookEvents) merge_claude_hooks(settings, event, 43118);
  EXPECT_FALSE(claude_prompt_hook_complete(settings, 43118));

  EXPECT_TRUE(merge_claude_prompt_hook(settings, 43118));
  EXPECT_EQ(settings["hooks"]["UserPromptSubmit"],
            json::array({theirs, {{"hooks", json::array({own(43118)})}}}));
  EXPECT_TRUE(claude_prompt_hook_complete(settings, 43118));
  json moved = settings;
  EXPECT_TRUE(merge_claude_prompt_hook(moved, 43119));
  EXPECT_EQ(moved["hooks"]["UserPromptSubmit"],
            json::array({theirs, {{"hooks", json::array({own(43119)})}}}));
  EXPECT_FALSE(claude_prompt_hook_complete(moved, 43118));
  json again = settings;
  EXPECT_FALSE(merge_claude_prompt_hook(again, 43118));
  EXPECT_EQ(again, settings);

  json wrong_type = {{"hooks", {{"UserPromptSubmit", "x"}}}};
  EXPECT_FALSE(claude_prompt_hook_complete(wrong_type, 43118));
  EXPECT_TRUE(merge_claude_prompt_hook(wrong_type, 43118));
  EXPECT_EQ(wrong_type["hooks"]["UserPromptSubmit"],
            json::array({{{"hooks", json::array({own(43118)})}}}));
}

}  // namespace
}  // namespace quillfen
