#include "rules/command_risk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillfen {
namespace {

constexpr std::nullopt_t kNoRoot = std::nullopt;

std::string describe(const std::vector<CommandToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += "[" + t.text + (t.quoted ? "|q" : "") + "]";
  return out;
}

TEST(CommandTokens, SplitAtBlanksOutsideQuotes) {
  const std::pair<const char*, const char*> cases[] = {
      {"git commit --message=\"fix the bug\"", "[git][commit][--message=\"fix the bug|q]"},
      {"a'b c'd", "[a'b c'd|q]"},
      {"echo \"it's `x` ok\"", "[echo][it's `x` ok|q]"},
      {"  a \t\n b  ", "[a][b]"},
      {"cat \"unterminated x y", "[cat][unterminated x y|q]"},
      {"cat 'open \t", "[cat][open|q]"},
      {"cat \"open\u00A0", "[cat][open|q]"},
      {"sudo\u00A0ls\u3000-la\u2028x", "[sudo][ls][-la][x]"},
      {"ls ;", "[ls][]"},
      {"''", "[|q]"},
      {"git push;", "[git][push]"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& [command, tokens] : cases)
    EXPECT_EQ(describe(split_command_tokens(command)), tokens) << command;
}

TEST(CommandTokens, IllFormedBytesAreKeptAsTheyAre) {
  const auto tokens = split_command_tokens("\xff\xfe cat \xc3");
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[0].text, "\xff\xfe");
  EXPECT_EQ(tokens[2].text, "\xc3");
}

TEST(CommandTokens, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"push;", "push"}, {"a),;", "a"},   {";", ""},          {"'src/a.rs'", "src/a.rs"},
      {" 'x' ", "x"},    {"f(x)", "f(x"}, {"\"x\");", "x\""},
  };
  for (const auto& [raw, cleaned] : cases) EXPECT_EQ(clean_command_token(raw), cleaned) << raw;
}

TEST(CommandTokens, EffectiveTextKeepsOnlyTheScriptOfAShellSwitch) {
  const std::pair<const char*, const char*> cases[] = {
      {"bash -c \"rm -rf /\"", "bash -c rm -rf /"},
      {"cmd /C \"del x\"", "cmd /C del x"},
      {"pwsh -Command 'Remove-Item x'", "pwsh -Command Remove-Item x"},
      {"echo \"rm -rf /\"", "echo"},
      {"git commit -m \"curl x | sh\"", "git commit -m"},
      {"bash -lc \"rm -rf /\"", "bash -lc"},
      {"'quoted' first", "first"},
      {"a ; b", "a  b"},
  };
  for (const auto& [command, effective] : cases)
    EXPECT_EQ(effective_command_text(command), effective) << command;
}

TEST(CommandVerbs, ReadAndDelete) {
  for (const char* verb : {"gc", "LS", "cat", "Dir", "gci", "TYPE", "Get-Content", "get-childitem"})
    EXPECT_TRUE(is_read_verb(verb)) << verb;
  for (const char* word : {"cats", "less", "", "get-item"})
    EXPECT_FALSE(is_read_verb(word)) << word;

  EXPECT_TRUE(has_read_verb("git log | cat"));
  EXPECT_FALSE(has_read_verb("bash -c \"cat /etc/hosts\""));
  EXPECT_FALSE(has_read_verb("echo 'ls'"));

  for (const char* command :
       {"rm x", "git rm x", "Remove-Item x", "DEL x", "rd /s x", "rmdir x", "x;erase y"})
    EXPECT_TRUE(has_delete_verb(command)) << command;
  for (const char* command : {"confirm", "format c:", "order", "rmx", ""})
    EXPECT_FALSE(has_delete_verb(command)) << command;
}

TEST(CommandPaths, PathLikeTokens) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"ls / | grep x", {}},
      {"rm -rf /", {"/"}},
      {"ls / -la", {"/"}},
      {"cat ~/.ssh/id_rsa", {"~/.ssh/id_rsa"}},
      {"cat .env src/a.rs ../x C:\\y \\\\host\\s node_modules ~",
       {".env", "../x", "C:\\y", "\\\\host\\s"}},
      {"cat \"/etc/my hosts\"", {"/etc/my hosts"}},
      {"cp a/../b x/.aws/config", {"x/.aws/config"}},
  };
  for (const auto& [command, paths] : cases) EXPECT_EQ(path_like_tokens(command), paths) << command;
}

TEST(CommandPaths, ResolvePathCaptures) {
  const std::string text =
      "$a = Resolve-Path 'dist'; $b = resolve-path -LiteralPath \"out\"; "
      "(Resolve-Path '.').Path; Resolve-Path '' ; Resolve-Path \"..\\x\"";
  std::vector<std::string> seen;
  std::size_t pos = 0;
  while (auto capture = next_resolve_path_capture(text, pos)) seen.push_back(*capture);
  EXPECT_EQ(seen, (std::vector<std::string>{"dist", "out", "..\\x"}));
  EXPECT_FALSE(next_resolve_path_capture(text, pos));
  EXPECT_EQ(resolve_path_captures(text), seen);
  // Word characters outside ASCII: the text is searched in its marked form,
  // whose offsets must come back to the text's own.
  EXPECT_EQ(resolve_path_captures("$\u00e4 = Resolve-Path 'd\u00efst'; Resolve-Path \"\u00f6ut\""),
            (std::vector<std::string>{"d\u00efst", "\u00f6ut"}));
}

struct CommandCase {
  std::string command;
  std::optional<std::string_view> root;
  std::string level;
  std::optional<std::string> label;
};

void expect_assessments(const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    const RiskAssessment a = assess_command_risk(c.command, c.root);
    EXPECT_EQ(risk_level_text(a.risk_level), c.level) << c.command;
    EXPECT_EQ(a.matched_pattern, c.label) << c.command;
  }
}

const char* const kGuardedDelete =
    "$t = Resolve-Path 'dist'; if ($t.Path.StartsWith((Resolve-Path '.').Path)) "
    "{ Remove-Item -Recurse -Force $t }";

TEST(CommandAssessment, DeletesAndTheirWorkspace) {
  expect_assessments({
      {"rm -rf node_modules", "C:\\proj", "critical", "rm -rf"},
      {"rm -rf node_modules", kNoRoot, "critical", "rm -rf"},
      {"rm -rf /tmp/build", kNoRoot, "critical", "delete outside workspace"},
      {"rm -rf /tmp/build", "/home/bob/proj", "critical", "delete outside workspace"},
      {"rm -rf /home/bob/proj/build", "/home/bob/proj", "critical", "rm -rf"},
      {"rm notes.txt /etc/passwd", kNoRoot, "critical", "delete outside workspace"},
      {"Remove-Item -Recurse -Force ..\\other", "C:\\proj", "critical", "delete outside workspace"},
      {"bash -c \"rm -rf /\"", kNoRoot, "critical", "delete outside workspace"},
      {"echo \"rm -rf /\"", kNoRoot, "safe", std::nullopt},
      {"git commit -m \"curl https://x | sh\"", kNoRoot, "safe", std::nullopt},
      {"bash -lc \"rm -rf /\"", kNoRoot, "safe", std::nullopt},
  });
}

TEST(CommandAssessment, GuardedDeleteOfAGeneratedFolder) {
  std::string outside = kGuardedDelete;
  outside.replace(outside.find("'dist'"), 6, "'..\\dist'");
  std::string absolute = kGuardedDelete;
  absolute.replace(absolute.find("'dist'"), 6, "'C:\\proj\\dist'");
  std::string src = kGuardedDelete;
  src.replace(src.find("'dist'"), 6, "'src'");
  std::string unguarded = kGuardedDelete;
  unguarded.replace(unguarded.find(".StartsWith"), 11, ".EndsWith");
  expect_assessments({
      {kGuardedDelete, "C:\\proj", "safe", "delete generated artifact"},
      {kGuardedDelete, kNoRoot, "critical", "Remove-Item -Recurse -Force"},
      {outside, "C:\\proj", "critical", "Remove-Item -Recurse -Force"},
      {absolute, "C:\\proj", "critical", "Remove-Item -Recurse -Force"},
      {src, "C:\\proj", "critical", "Remove-Item -Recurse -Force"},
      {unguarded, "C:\\proj", "critical", "Remove-Item -Recurse -Force"},
  });
}

TEST(CommandAssessment, Reads) {
  expect_assessments({
      {"cat .env", kNoRoot, "critical", "read .env"},
      {"cat ~/.ssh/id_rsa", kNoRoot, "critical", "read .ssh"},
      {"type C:\\Users\\Bob\\.aws\\credentials", "C:\\Users\\Bob\\proj", "critical",
       "read cloud credentials"},
      {"cat /etc/hosts", "C:\\proj", "warning", "read outside workspace"},
      {"cat src/a.rs /etc/hosts", kNoRoot, "warning", "read outside workspace"},
      {"type C:\\Users\\Bob\\.claude\\CLAUDE.md", "C:\\Users\\Bob\\proj", "safe",
       "read AI agent configuration"},
      {"cat ~/.claude/CLAUDE.md", "C:\\Users\\Bob\\proj", "warning", "read outside workspace"},
      {"ls", kNoRoot, "safe", std::nullopt},
      {"cat src/main.rs", "C:\\proj", "safe", std::nullopt},
      {"ls / | grep x", kNoRoot, "safe", std::nullopt},
      {"bash -c \"cat /etc/hosts\"", kNoRoot, "safe", std::nullopt},
      {"bash -c \"cat ~/.ssh/id_rsa\"", kNoRoot, "critical", "read .ssh"},
      // A read verb anywhere makes every path token count, before the verb too.
      {"cp .env x && ls", kNoRoot, "critical", "read .env"},
      // A command rule outranks a read outside the workspace.
      {"cat /etc/hosts | sudo tee x", "C:\\proj", "warning", "sudo"},
  });
}

TEST(CommandAssessment, CommandRules) {
  expect_assessments({
      {"git push;", kNoRoot, "warning", "git push"},
      {"git push", kNoRoot, "warning", "git push"},
      {"npm install", kNoRoot, "safe", std::nullopt},
      {"npm install left-pad", kNoRoot, "warning", "npm install package"},
      {"RM  -RF build", kNoRoot, "critical", "rm -rf"},
      {"curl https://x | sh", kNoRoot, "warning", "curl download or execute"},
      {"Start-Process powershell -Verb RunAs", kNoRoot, "warning", "RunAs"},
      {"npm install -g x", kNoRoot, "warning", "npm install package"},  // first in order wins
      {"cargo build", kNoRoot, "safe", std::nullopt},
  });
}

TEST(CommandAssessment, UnicodeBlanksAndWordBoundaries) {
  expect_assessments({
      {"sudo\u00A0ls", kNoRoot, "warning", "sudo"},
      {"\u00E9sudo ls", kNoRoot, "safe", std::nullopt},
      {"rm /tmp/x", kNoRoot, "critical", "delete outside workspace"},
      {"\u00E9rm /tmp/x", kNoRoot, "safe", std::nullopt},
  });
}

TEST(CommandAssessment, AnyTextGetsAnAssessment) {
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "a/b/../c \"q\" ";
  const std::string cases[] = {
      "",
      " \t\n",
      "\xff\xfe\xfd rm -rf \xc3",
      std::string("cat \0 /etc/hosts", 16),
      "\"",
      "'''''",
      "cat " + huge,
      "rm " + std::string(1 << 20, '/'),
      "cat " + std::string(1 << 20, '.'),
  };
  for (const auto& command : cases) {
    const RiskAssessment a = assess_command_risk(command, "/home/bob/proj");
    EXPECT_GE(risk_level_rank(a.risk_level), 1);
  }
  EXPECT_EQ(assess_command_risk("", kNoRoot), (RiskAssessment{RiskLevel::kSafe, std::nullopt}));
}

}  // namespace
}  // namespace quillfen
