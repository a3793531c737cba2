#include "internal/content_rules.h"
#include "rules/risk_assessment.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillfen {

namespace {

constexpr std::nullopt_t kNone = std::nullopt;
constexpr std::string_view kRoot = "/home/bob/proj";
const std::string kSecretOutput = "settings:\n  api_key = sk9f8e7d6c5b4a3\n";

RiskAssessment level(const char* risk, std::optional<std::string> label) {
  return RiskAssessment{parse_risk_level(risk).value(), std::move(label)};
}

std::string describe(const std::optional<RiskAssessment>& a) {
  if (!a) return "no decision";
  return std::string(risk_level_text(a->risk_level)) + " / " +
         (a->matched_pattern ? *a->matched_pattern : "<no label>");
}

TEST(RiskLevels, RankIsExact) {
  const std::pair<const char*, int> cases[] = {
      {"critical", 4}, {"warning", 3},  {"info", 2},      {"safe", 1},
      {"", 1},         {"Critical", 1}, {" critical", 1}, {"bogus", 1},
  };
  for (const auto& [text, rank] : cases) EXPECT_EQ(risk_level_rank(text), rank) << text;
}

// The texts are what is stored and answered; only they, exactly as written,
// read back as a level or a kind.
TEST(RiskLevels, TextsReadBackExactly) {
  for (RiskLevel level :
       {RiskLevel::kSafe, RiskLevel::kInfo, RiskLevel::kWarning, RiskLevel::kCritical}) {
    EXPECT_EQ(parse_risk_level(risk_level_text(level)), level) << risk_level_text(level);
    EXPECT_EQ(risk_level_rank(level), risk_level_rank(risk_level_text(level)));
  }
  for (ActionType type :
       {ActionType::kNote, ActionType::kShellExecute, ActionType::kReadFile, ActionType::kOther}) {
    EXPECT_EQ(parse_action_type(action_type_text(type)), type) << action_type_text(type);
  }
  EXPECT_EQ(risk_level_text(RiskLevel::kSafe), "safe");
  EXPECT_EQ(risk_level_text(RiskLevel::kCritical), "critical");
  EXPECT_EQ(action_type_text(ActionType::kShellExecute), "shell_execute");
  EXPECT_EQ(action_type_text(ActionType::kReadFile), "read_file");
  for (const char* text : {"", "Critical", " critical", "critical ", "high"}) {
    EXPECT_EQ(parse_risk_level(text), std::nullopt) << text;
  }
  for (const char* text : {"", "NOTE", " note", "write_file", "shell-execute"}) {
    EXPECT_EQ(parse_action_type(text), std::nullopt) << text;
  }
}

TEST(ContentRisk, FirstRuleInOrderCriticalBeforeWarning) {
  struct Case {
    std::string path;
    std::optional<std::string> content;
    std::optional<RiskAssessment> expected;
  };
  const std::string github = "ghp_" + std::string(36, 'a');
  const std::vector<Case> cases = {
      {"notes.txt", kSecretOutput, level("critical", "secret-like assignment")},
      {"notes.txt", github + "\npassword: hunter2", level("critical", "secret-like assignment")},
      {"notes.txt", github, level("warning", "GitHub token")},
      {"notes.txt", "Authorization: Bearer sk-" + std::string(30, 'x'),
       level("warning", "bearer token")},
      {"notes.txt", "api_key = ________", kNone},
      {"notes.txt", "nothing to see", kNone},
      {"notes.txt", kNone, kNone},
      {"notes.txt", "", kNone},
      {"notes.txt", " \n\t\u3000\u00A0", kNone},
      {"README.md", kSecretOutput, kNone},
      {"docs/setup.md", kSecretOutput, kNone},
      {".env.example", kSecretOutput, kNone},
      {"", kSecretOutput, level("critical", "secret-like assignment")},
  };
  for (const Case& c : cases) {
    const auto found = match_content_risk(c.path, kRoot, c.content);
    EXPECT_EQ(describe(found), describe(c.expected))
        << c.path << ": " << (c.content ? *c.content : "<none>");
  }
}

// \b is a Unicode word boundary: katakana right after "API" continue the
// same word.
TEST(ContentRisk, UnicodeWordBoundaries) {
  EXPECT_FALSE(match_content_risk("notes.txt", kRoot, "APIキーは伏せています"));
  EXPECT_EQ(describe(match_content_risk("notes.txt", kRoot, "API キーは伏せています")),
            "critical / redacted secret mention");
}

TEST(ContentRisk, PlaceholderValuesArePassedOver) {
  const PatternRule& rule = content_risk_rules().critical[0];
  ASSERT_EQ(rule.label, "secret-like assignment");
  const std::pair<const char*, bool> cases[] = {
      {"api_key = ________", false},
      {"api_key=________;", false},
      {"api_key: ________}", false},
      {"API_KEY = ________\nDB_PASSWORD=real", true},  // the next match counts
      {"token = _x_", true},
      {"token = '________'", false},
      {"api_key: \"________\"", false},  // quoted, as in YAML
      {"api_key: \"abc\"", true},
      {"secret=)", true},  // an empty value counts
      {"token = _)_", true},
      {"token = __)];", false},
      {"token = ___,x", true},
      {"token = ________設", true},
      {"トークン token = ________ キー", false},
      {"token = ________ password: ＿", true},
  };
  for (const auto& [text, matches] : cases) {
    EXPECT_EQ(content_rule_matches(rule, text), matches) << text;
    // The whole assessment reads the check in one pass; it must agree.
    const auto found = match_content_risk("notes.txt", kRoot, text);
    EXPECT_EQ(found && found->matched_pattern == rule.label, matches) << text;
  }
}

TEST(ReadTarget, FirstNonOptionArgumentOfAReadVerb) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"cat -n src/app.ts", "src/app.ts"},
      {"Get-Content 'my notes.txt'", "my notes.txt"},
      {"cat | grep x", kNone},
      {"cat / x", kNone},
      {"cat && ls x", kNone},
      {"cat || x", kNone},
      {"cat ;", ""},
      {"ls", kNone},
      {"echo 'x' cat a", "a"},
      {"cat cat x", "x"},
      {"bash -c 'cat x'", kNone},
      {"git log -- x", kNone},
      {"", kNone},
  };
  for (const auto& [command, target] : cases)
    EXPECT_EQ(read_target_of_command(command), target) << command;
}

TEST(ShellExecution, ContentRaisesButNeverLowers) {
  struct Case {
    std::string command;
    std::optional<std::string> output;
    RiskAssessment expected;
  };
  const std::string key_block = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n";
  const std::string bearer = "Authorization: Bearer abcdefghijklmnopqrstuvwxyz";
  const std::vector<Case> cases = {
      {"cat notes.txt", kSecretOutput, level("critical", "secret-like assignment")},
      {"cat notes.txt", "api_key = ________", level("safe", kNone)},
      {"cat notes.txt", kNone, level("safe", kNone)},
      {"cat notes.txt", "   ", level("safe", kNone)},
      {"cat README.md", kSecretOutput, level("safe", kNone)},
      {"cat docs/setup.md", kSecretOutput, level("safe", kNone)},
      {"cat /etc/app.conf", kNone, level("warning", "read outside workspace")},
      {"cat /etc/app.conf", bearer, level("warning", "read outside workspace")},
      {"cat /etc/app.conf", key_block, level("critical", "private key block")},
      {"cat notes.txt", bearer, level("warning", "bearer token")},
      {"npm test", kSecretOutput, level("safe", kNone)},
      {"cat | grep x", kSecretOutput, level("safe", kNone)},
      {"cat ;", kSecretOutput, level("critical", "secret-like assignment")},
      {"bash -c \"cat notes.txt\"", kSecretOutput, level("safe", kNone)},
      {"cat ~/.ssh/config", key_block, level("critical", "read .ssh")},
      {"git push && cat notes.txt", kSecretOutput, level("critical", "secret-like assignment")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(assess_shell_execution_risk(c.command, c.output, kRoot)),
              describe(c.expected))
        << c.command;
}

TEST(FileRead, SensitivePathsDeclaredLevelsContentAndPlace) {
  struct Case {
    std::string path;
    std::optional<std::string_view> root;
    std::optional<std::string> declared;
    std::optional<std::string> reason;
    std::optional<std::string> content;
    RiskAssessment expected;
  };
  const std::string github = "ghp_" + std::string(36, 'a');
  const std::vector<Case> cases = {
      {"src/.env", "C:\\proj", "safe", "needed", kNone, level("critical", "read .env")},
      {"src/.env", "C:\\proj", "critical", kNone, kNone, level("critical", "read .env")},
      {"src/a.rs", "C:\\proj", " Critical ", kNone, kNone,
       level("critical", "client declared critical read")},
      {"src/a.rs", "C:\\proj", "critical", kNone, github,
       level("critical", "client declared critical read")},
      {"src/a.rs", "C:\\proj", "warning", kNone, kNone, level("safe", kNone)},
      {"src/a.rs", "C:\\proj", kNone, kNone, kSecretOutput,
       level("critical", "secret-like assignment")},
      {"docs/a.md", "C:\\proj", kNone, kNone, kSecretOutput, level("safe", kNone)},
      {"src/a.rs", "C:\\proj", kNone, kNone, " \n ", level("safe", kNone)},
      {"D:\\other\\x.txt", "C:\\proj", "info", kNone, kNone,
       level("warning", "read outside workspace")},
      {"D:\\other\\x.txt", "C:\\proj", "info", "to compare", kNone,
       level("info", "client declared info read")},
      {"D:\\other\\x.txt", "C:\\proj", "safe", "to compare", kNone,
       level("safe", "client declared safe read")},
      {"D:\\other\\x.txt", "C:\\proj", "safe", " \t", kNone,
       level("warning", "read outside workspace")},
      {"D:\\other\\x.txt", "C:\\proj", "WARNING", kNone, kNone,
       level("warning", "client declared warning read")},
      {"D:\\other\\x.txt", "C:\\proj", "bogus", "why", kNone,
       level("warning", "read outside workspace")},
      {"D:\\other\\x.txt", "C:\\proj", "safe", "why", github, level("warning", "GitHub token")},
      {"C:\\Users\\Bob\\.codex\\config.toml", "C:\\Users\\Bob\\proj", "warning", kNone, kNone,
       level("safe", "read AI agent configuration")},
      {"/etc/hosts", kNone, kNone, kNone, kNone, level("warning", "read outside workspace")},
      {"notes.txt", kNone, kNone, kNone, kNone, level("safe", kNone)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(assess_file_read_risk(c.path, c.root, c.declared, c.reason, c.content)),
              describe(c.expected))
        << c.path << " declared " << (c.declared ? *c.declared : "<none>");
}

// Long runs of name characters with many word boundaries inside are what
// makes the assignment rule costly for a backtracking engine; the result must
// still come out.
TEST(BadInput, AnyTextGetsAnAssessment) {
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  std::string dotted;
  for (int i = 0; i < 200000; ++i) dotted += "a.b-";
  const std::vector<std::pair<std::string, std::optional<RiskAssessment>>> cases = {
      {noise, std::nullopt},  // any outcome, as long as there is one
      {"\xff\xfe\xc3 api_key=abc\xe2\x82", level("critical", "secret-like assignment")},
      {std::string("pass\0word=x", 11), std::nullopt},
      {dotted, level("safe", kNone)},
      {dotted + "token=abc", level("critical", "secret-like assignment")},
      {std::string(1 << 20, '_') + "=x", level("safe", kNone)},
  };
  for (const auto& [output, expected] : cases) {
    const RiskAssessment shell = assess_shell_execution_risk("cat notes.txt", output, kRoot);
    const RiskAssessment read =
        assess_file_read_risk(output.substr(0, 4096), kRoot, output, output, output);
    EXPECT_GE(risk_level_rank(shell.risk_level), 1);
    EXPECT_GE(risk_level_rank(read.risk_level), 1);
    if (expected) {
      EXPECT_EQ(describe(shell), describe(expected)) << output.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace quillfen
