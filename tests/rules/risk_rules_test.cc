#include "internal/risk_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/content_rules.h"
#include "rules/risk_assessment.h"

namespace quillfen {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> labels(const std::vector<PatternRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.label);
  return out;
}

const PatternRule& rule_labelled(const std::vector<PatternRule>& rules, const std::string& label) {
  for (const auto& r : rules)
    if (r.label == label) return r;
  ADD_FAILURE() << "no rule labelled " << label;
  static const PatternRule none;
  return none;
}

std::string repeat(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(unit);
  return out;
}

// ---------------------------------------------------------------------------
// The built-in documents

TEST(RuleDocuments, CommandRulesAreAllCaseInsensitiveInDocumentOrder) {
  const CommandRiskRules& rules = command_risk_rules();
  EXPECT_EQ(labels(rules.critical),
            (std::vector<std::string>{"rm -rf", "git reset hard", "git clean force",
                                      "Remove-Item -Recurse -Force", "del recursive quiet",
                                      "rd /s /q", "read .ssh", "chmod 777", "chmod recursive 777",
                                      "dd of device", "mkfs", "dd if=", "write to disk device"}));
  EXPECT_EQ(labels(rules.warning),
            (std::vector<std::string>{
                "curl download or execute", "web request download or execute", "Start-BitsTransfer",
                "wget download or execute", "npm install package", "git push",
                "pip install package", "apt-get install package", "package manager add",
                "global package install", "ssh", "sudo", "chown recursive", "remote file transfer",
                "Set-ExecutionPolicy", "RunAs", "registry edit", "registry property edit"}));
  for (const auto* list : {&rules.critical, &rules.warning})
    for (const auto& r : *list) EXPECT_EQ(r.flags, "i") << r.label;
}

TEST(RuleDocuments, ContentRulesInDocumentOrder) {
  const ContentRiskRules& rules = content_risk_rules();
  EXPECT_EQ(labels(rules.critical),
            (std::vector<std::string>{"secret-like assignment", "generic key assignment",
                                      "redacted secret mention", "private key block"}));
  EXPECT_EQ(labels(rules.warning),
            (std::vector<std::string>{"bearer token", "OpenAI API key", "GitHub token",
                                      "Slack token", "AWS access key", "Google API key",
                                      "Stripe API key", "npm token", "JWT"}));
  EXPECT_EQ(rules.excluded_path_parts,
            (std::vector<std::string>{"readme", "readme.md", "docs", "doc"}));
  EXPECT_EQ(rules.excluded_path_suffixes.size(), 12u);
}

// Every rule that finds a secret says which part of its match to mask; the
// mention of a redaction is no secret, and no command rule is one.
TEST(RuleDocuments, SecretRulesNameThePartToMask) {
  const ContentRiskRules& rules = content_risk_rules();
  std::vector<SecretPart> critical;
  for (const PatternRule& r : rules.critical) critical.push_back(r.secret);
  EXPECT_EQ(critical, (std::vector<SecretPart>{SecretPart::kValue, SecretPart::kValue,
                                               SecretPart::kNone, SecretPart::kBlock}));
  for (const PatternRule& r : rules.warning) EXPECT_EQ(r.secret, SecretPart::kToken) << r.label;
  for (const auto* list : {&command_risk_rules().critical, &command_risk_rules().warning})
    for (const PatternRule& r : *list) EXPECT_EQ(r.secret, SecretPart::kNone) << r.label;
}

TEST(RuleDocuments, PathRules) {
  const PathRiskRules& rules = path_risk_rules();
  EXPECT_EQ(rules.sensitive.env_label, "read .env");
  EXPECT_EQ(rules.sensitive.env_prefixes, std::vector<std::string>{".env."});
  ASSERT_EQ(rules.sensitive.critical_directories.size(), 5u);
  EXPECT_EQ(rules.sensitive.critical_directories[3].part, ".kube");
  ASSERT_EQ(rules.sensitive.critical_files.size(), 7u);
  EXPECT_FALSE(rules.sensitive.critical_files[0].parent);
  EXPECT_EQ(rules.sensitive.critical_files[3].parent, ".docker");
  EXPECT_EQ(rules.safe_read.home_directories, (std::vector<std::string>{".codex", ".claude"}));
  EXPECT_EQ(rules.safe_delete.matched_pattern, "delete generated artifact");
  EXPECT_EQ(rules.safe_delete.generated_directories.size(), 12u);
}

// A rule that silently failed to compile would never warn about anything.
TEST(RuleDocuments, EveryBuiltInExpressionCompilesOnceAtLoad) {
  for (const auto* list : {&command_risk_rules().critical, &command_risk_rules().warning,
                           &content_risk_rules().critical, &content_risk_rules().warning}) {
    for (const auto& r : *list) {
      ASSERT_TRUE(r.compiled) << r.label;
      EXPECT_TRUE(r.compiled->has_value()) << r.label;
      EXPECT_EQ(pattern_rule_regex(r).get(), &**r.compiled) << r.label;
    }
  }
}

TEST(RuleDocuments, ParsedOnceForAllThreads) {
  std::vector<const void*> seen(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] {
      seen[i] = i % 3 == 0   ? static_cast<const void*>(&command_risk_rules())
                : i % 3 == 1 ? static_cast<const void*>(&path_risk_rules())
                             : static_cast<const void*>(&content_risk_rules());
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 3; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 3]);
}

// ---------------------------------------------------------------------------
// Parsing faulty documents

TEST(RuleDocumentParsing, FaultsNameTheDocumentAndTheRecord) {
  struct Case {
    const char* document;
    const char* json;
    const char* expected;
  };
  const Case cases[] = {
      {"command", "{", "[json.exception.parse_error"},
      {"command", "[]", "expected struct CommandRiskRules"},
      {"command", R"({"critical":[]})", "missing field `warning` in struct CommandRiskRules"},
      {"command", R"({"critical":[{"label":"x"}],"warning":[]})",
       "missing field `pattern` in struct PatternRule"},
      {"command", R"({"critical":[{"label":"x","pattern":"y","flags":3}],"warning":[]})",
       "for field `flags` in struct PatternRule"},
      {"command", R"({"critical":{},"warning":[]})",
       "for field `critical` in struct CommandRiskRules"},
      {"content",
       R"({"critical":[{"label":"x","pattern":"y","secret":"all"}],"warning":[],
           "excluded_path_parts":[],"excluded_path_suffixes":[]})",
       "unknown variant `all`, expected one of `token`, `value`, `block` for field `secret` in "
       "struct PatternRule"},
      {"content",
       R"({"critical":[],"warning":[],"excluded_path_parts":[1],"excluded_path_suffixes":[]})",
       "for field `excluded_path_parts` in struct ContentRiskRules"},
      // A \b that the dialect cannot give its meaning: refused with the
      // document, naming the rule, where another pattern that does not
      // compile only never matches.
      {"command", R"({"critical":[{"label":"rep","pattern":"(a|\\b)*x"}],"warning":[]})",
       "invalid pattern for field `pattern` in struct PatternRule `rep`: a word boundary (\\b) "
       "inside a repeated group is not supported"},
      {"content",
       R"({"critical":[],"warning":[{"label":"twin","pattern":"\\b(?:x)?\\b"}],
           "excluded_path_parts":[],"excluded_path_suffixes":[]})",
       "`twin`: two word boundaries (\\b) that can stand at one position are not supported"},
      {"path", "{}", "missing field `sensitive` in struct PathRiskRules"},
      {"path",
       R"({"sensitive":{"env_label":"e","env_example_parts":[],"env_parts":[],"env_prefixes":[],
           "critical_directories":[{"part":".ssh"}],"critical_files":[]}})",
       "missing field `label` in struct SensitiveDirectoryRule"},
      {"path",
       R"({"sensitive":{"env_label":"e","env_example_parts":[],"env_parts":[],"env_prefixes":[],
           "critical_directories":[],"critical_files":[{"part":"x","parent":false,"label":"l"}]}})",
       "for field `parent` in struct SensitiveFileRule"},
      {"path", R"({"sensitive":{"env_label":"e"}})",
       "missing field `env_example_parts` in struct SensitivePathRules"},
      {"path",
       R"({"sensitive":{"env_label":"e","env_example_parts":[],"env_parts":[],"env_prefixes":[],
           "critical_directories":[],"critical_files":[]},"safe_read":{"matched_pattern":"m"}})",
       "missing field `home_directories` in struct SafeReadPathRules"},
      {"path",
       R"({"sensitive":{"env_label":"e","env_example_parts":[],"env_parts":[],"env_prefixes":[],
           "critical_directories":[],"critical_files":[]},
           "safe_read":{"matched_pattern":"m","home_directories":[]},"safe_delete":{}})",
       "missing field `matched_pattern` in struct SafeDeletePathRules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    try {
      const std::string doc = c.document;
      if (doc == "command") parse_command_risk_rules(c.json);
      if (doc == "path") parse_path_risk_rules(c.json);
      if (doc == "content") parse_content_risk_rules(c.json);
      ADD_FAILURE() << "parsed";
    } catch (const RuleDocumentError& e) {
      EXPECT_THAT(e.what(),
                  StartsWith(std::string(c.document) + " risk rules must be valid JSON: "));
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
}

TEST(RuleDocumentParsing, OptionalMembersMayBeAbsentOrNullAndUnknownOnesAreIgnored) {
  const CommandRiskRules rules = parse_command_risk_rules(
      R"({"critical":[{"label":"a","pattern":"x"},{"label":"b","pattern":"y","flags":null,"note":1}],
          "warning":[],"version":2})");
  ASSERT_EQ(rules.critical.size(), 2u);
  EXPECT_FALSE(rules.critical[0].flags);
  EXPECT_FALSE(rules.critical[1].flags);
}

// ---------------------------------------------------------------------------
// Flags and compilation

TEST(PatternRules, FlagLettersCountAnywhereAndOnlyInLowerCase) {
  struct Case {
    std::optional<std::string> flags;
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {std::nullopt, "abc", "xABCx", false},
      {"", "abc", "xABCx", false},
      {"I", "abc", "xABCx", false},
      {"i", "abc", "xABCx", true},
      {"xyzi!", "abc", "xABCx", true},
      {"ii", "abc", "ABC", true},
      {std::nullopt, "^b", "a\nb", false},
      {"m", "^b", "a\nb", true},
      {"M", "^b", "a\nb", false},
      {std::nullopt, "a.b", "a\nb", false},
      {"s", "a.b", "a\nb", true},
      {"ims", "^X.Y$", "w\nx\ny\nz", true},
  };
  for (const Case& c : cases) {
    const PatternRule rule{"t", c.pattern, c.flags, nullptr};
    EXPECT_EQ(pattern_rule_matches(rule, c.text), c.matches)
        << (c.flags ? *c.flags : "<none>") << " " << c.pattern;
  }
}

TEST(PatternRules, AnExpressionThatDoesNotCompileNeverMatches) {
  for (const char* pattern : {"(", "a{2,1}", "[z-a]"}) {
    const PatternRule rule{"bad", pattern, "i", nullptr};
    EXPECT_FALSE(compile_pattern_rule(rule)) << pattern;
    EXPECT_FALSE(pattern_rule_regex(rule)) << pattern;
    EXPECT_FALSE(pattern_rule_matches(rule, pattern)) << pattern;
    EXPECT_FALSE(pattern_rule_matches(rule, "")) << pattern;
  }
  // Also when it comes from a document.
  const CommandRiskRules rules = parse_command_risk_rules(
      R"({"critical":[{"label":"bad","pattern":"(","flags":"i"}],"warning":[]})");
  EXPECT_FALSE(rules.critical[0].compiled->has_value());
  EXPECT_FALSE(pattern_rule_matches(rules.critical[0], "("));
}

// ---------------------------------------------------------------------------
// The command rules, one by one

TEST(CommandRules, MatchWhatTheyNameAndNotTheLookAlikes) {
  struct Case {
    const char* label;
    std::vector<const char*> match;
    std::vector<const char*> no_match;
  };
  const Case cases[] = {
      {"rm -rf", {"rm -rf build", "RM  -RF x", "farm -rf x"}, {"rm -r x", "rm build"}},
      {"git reset hard", {"git reset --hard HEAD~1"}, {"git reset --soft HEAD"}},
      {"git clean force",
       {"git clean -fdx", "git clean -xf", "git clean --force"},
       {"git clean -n"}},
      {"Remove-Item -Recurse -Force",
       {"Remove-Item -Recurse -Force x", "remove-item x -r -f"},
       {"Remove-Item x -Recurse"}},
      {"del recursive quiet", {"del /s x", "erase x /q"}, {"del x", "model /s"}},
      {"rd /s /q", {"rd x /s /q"}, {"rd /q /s x"}},
      {"read .ssh", {"cat ~/.ssh/id_rsa", "type C:\\Users\\me\\.ssh\\config"}, {"cat ssh.txt"}},
      {"chmod 777", {"chmod 777 x"}, {"chmod 755 x"}},
      {"chmod recursive 777", {"chmod -R 777 x", "chmod 777 --recursive x"}, {"chmod -R 755 x"}},
      {"dd of device", {"dd if=x of=/dev/sda", "dd of=/dev/nvme0n1"}, {"dd of=/tmp/img"}},
      {"mkfs", {"mkfs.ext4 /dev/sdb1"}, {"mkfs /dev/sdb1"}},
      {"dd if=", {"dd if=/dev/zero of=x", "add if=x"}, {"dd of=x"}},
      {"write to disk device", {"echo x > /dev/sdb", "cat x >/dev/sda"}, {"echo x > /dev/null"}},
      {"curl download or execute",
       {"curl https://x | sh", "curl -o out https://x", "curl -O https://x/a"},
       {"curl https://x"}},
      {"web request download or execute",
       {"iwr https://x | iex", "Invoke-WebRequest https://x -OutFile a.zip"},
       {"Invoke-WebRequest https://x"}},
      {"Start-BitsTransfer", {"Start-BitsTransfer -Source x"}, {"Start-Bits"}},
      {"wget download or execute",
       {"wget -O x https://y", "wget https://x | bash"},
       {"wget https://x"}},
      {"npm install package", {"npm install lodash"}, {"npm install", "npm install "}},
      {"git push", {"git push", "git push origin main"}, {"git pull"}},
      {"pip install package", {"pip install requests"}, {"pip install"}},
      {"apt-get install package",
       {"apt-get install curl", "apt get install curl"},
       {"apt install curl"}},
      {"package manager add", {"pnpm add x", "yarn add x", "bun add x"}, {"yarn add"}},
      {"global package install",
       {"npm install -g x", "yarn global add x --global"},
       {"npm install x"}},
      {"ssh", {"ssh host"}, {"sshd", "ssh"}},
      {"sudo", {"sudo ls", "x && sudo\tls"}, {"sudo", "visudo -c", "sudoedit x"}},
      {"chown recursive", {"chown -R me x"}, {"chown me x"}},
      {"remote file transfer", {"scp a me@host:b", "rsync -a a me@host:b"}, {"scp a b"}},
      {"Set-ExecutionPolicy", {"Set-ExecutionPolicy Bypass"}, {"Get-ExecutionPolicy"}},
      {"RunAs",
       {"Start-Process powershell -Verb RunAs", "start-process cmd -ArgumentList x -verb runas"},
       {"Start-Process powershell", "Start-Process x -Verb RunAsUser"}},
      {"registry edit", {"reg add HKCU\\x", "REG DELETE HKCU\\x"}, {"reg query HKCU\\x"}},
      {"registry property edit",
       {"Set-ItemProperty -Path x", "New-ItemProperty x"},
       {"Get-ItemProperty x"}},
  };
  const CommandRiskRules& rules = command_risk_rules();
  std::vector<PatternRule> all = rules.critical;
  all.insert(all.end(), rules.warning.begin(), rules.warning.end());
  for (const Case& c : cases) {
    const PatternRule& rule = rule_labelled(all, c.label);
    for (const char* text : c.match)
      EXPECT_TRUE(pattern_rule_matches(rule, text)) << c.label << ": " << text;
    for (const char* text : c.no_match)
      EXPECT_FALSE(pattern_rule_matches(rule, text)) << c.label << ": " << text;
  }
}

// \s is Unicode White_Space and \b a Unicode word boundary.
TEST(CommandRules, UnicodeBlanksAndWordBoundaries) {
  const PatternRule& sudo = rule_labelled(command_risk_rules().warning, "sudo");
  EXPECT_TRUE(pattern_rule_matches(sudo, "sudo\u00A0ls"));
  EXPECT_TRUE(pattern_rule_matches(sudo, "sudo\u3000ls"));
  EXPECT_FALSE(pattern_rule_matches(sudo, "\u00E9sudo ls"));
}

// ---------------------------------------------------------------------------
// The content rules, one by one

TEST(ContentRules, MatchTheirFormsAndNotTheLookAlikes) {
  const std::string b36 = repeat("aB3x", 9);  // 36 letters and digits
  struct Case {
    const char* label;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  };
  const Case cases[] = {
      {"secret-like assignment",
       {"api_key = abc123", "DB_PASSWORD=hunter2", "notes\nPassword: s3cret",
        "my.secret.value: 'x'", "PRIVATE-KEY=xyz", "app.token:\"v\"",
        "api_key = ________\ntoken = real"},
       {"api_key = ________", "tokens are nice", "password:", "the password is hunter2",
        "api_key: \"________\"", "TOKEN='__'"}},
      {"generic key assignment",
       {"key = abcdef", "API: 123456", "key:'abcdefgh'"},
       {"key = abc", "monkey = abcdefgh", "keys = abcdefgh"}},
      {"redacted secret mention",
       {"API key: [REDACTED]", "the token was masked", "Password (masked)",
        "secret は含まれています"},
       {"password " + std::string(40, 'x') + " redacted", "the file was redacted"}},
      {"private key block",
       {"-----BEGIN PRIVATE KEY-----", "x\n-----BEGIN RSA PRIVATE KEY-----\nMII",
        "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN ENCRYPTED PRIVATE KEY-----",
        "-----BEGIN EC PRIVATE KEY-----"},
       {"-----BEGIN PUBLIC KEY-----", "-----BEGIN CERTIFICATE-----",
        "-----begin rsa private key-----", "-----BEGIN RSA PRIVATE KEY----",
        "-----BEGIN rsa PRIVATE KEY-----"}},
      {"bearer token",
       {"Authorization: Bearer abcdefghijklmnop1234", "authorization:bearer a.b-c_d~e+f/g" + b36},
       {"Authorization: Bearer short", "Authorization: Basic " + b36}},
      {"OpenAI API key",
       {"sk-" + b36, "key sk-proj-" + b36 + "_x-y.", "sk-svcacct-" + b36,
        "sk-" + std::string(20, 'a')},
       {"sk-" + std::string(19, 'a'), "task-" + b36, "SK-" + b36, "sk_" + b36}},
      {"GitHub token",
       {"ghp_" + b36, "gho_" + b36, "ghu_" + b36, "ghs_" + b36, "ghr_" + b36, "(ghp_" + b36 + ")"},
       {"ghx_" + b36, "ghp_" + std::string(19, 'a'), "xghp_" + b36, "GHP_" + b36, "ghp-" + b36}},
      {"Slack token",
       {"xoxb-1234567890-1234567890-" + b36, "xoxa-" + b36, "xoxp-" + b36, "xoxr-" + b36,
        "xoxs-" + b36},
       {"xoxc-" + b36, "xoxb-" + std::string(19, 'a'), "xoxb_" + b36, "XOXB-" + b36}},
      {"AWS access key",
       {"AKIAIOSFODNN7EXAMPLE", "id=ASIA0123456789ABCDEF;"},
       {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPLE1", "akiaiosfodnn7example",
        "AKIAIOSFODNn7EXAMPLE", "XAKIAIOSFODNN7EXAMPLE", "ABIAIOSFODNN7EXAMPLE"}},
      {"Google API key",
       {"AIza" + std::string(35, 'Q'), "key=AIza" + repeat("a_-B3", 7) + "&x"},
       {"AIza" + std::string(34, 'Q'), "AIza" + std::string(36, 'Q'),
        "aiza" + std::string(35, 'Q')}},
      {"Stripe API key",
       {"sk_live_" + b36, "rk_test_" + std::string(16, 'a'), "pk_live_" + std::string(24, '9')},
       {"sk_live_" + std::string(15, 'a'), "sk_prod_" + b36, "xk_live_" + b36,
        "sk_live_" + b36 + "_x"}},
      {"npm token",
       {"npm_" + b36, "npm_" + std::string(32, 'z')},
       {"npm_" + std::string(31, 'z'), "NPM_" + b36, "npm_" + std::string(20, 'a') + "_" + b36}},
      {"JWT",
       {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
        "Bearer eyJ0eXAiOiJKV1Qi.eyJpc3MiOiJ4In0.abcdefgh-_"},
       {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0", "eyJhbGciOi.abcdefgh.abcdefgh",
        "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.dozjgNryP4J3",
        "eyjhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.dozjgNryP4J3",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWI.dozjgNryP4J3"}},
  };
  const ContentRiskRules& rules = content_risk_rules();
  std::vector<PatternRule> all = rules.critical;
  all.insert(all.end(), rules.warning.begin(), rules.warning.end());
  for (const Case& c : cases) {
    const PatternRule& rule = rule_labelled(all, c.label);
    for (const auto& text : c.match)
      EXPECT_TRUE(content_rule_matches(rule, text)) << c.label << ": " << text;
    for (const auto& text : c.no_match)
      EXPECT_FALSE(content_rule_matches(rule, text)) << c.label << ": " << text;
  }
}

// \b is a Unicode word boundary: katakana right after "API" continue the
// word, so it is not the word "API".
TEST(ContentRules, UnicodeWordBoundaries) {
  const PatternRule& rule = rule_labelled(content_risk_rules().critical, "redacted secret mention");
  EXPECT_FALSE(content_rule_matches(rule, "APIキーは伏せています"));
  EXPECT_TRUE(content_rule_matches(rule, "API キーは伏せています"));
  EXPECT_TRUE(content_rule_matches(rule, "パスワード: token\u3000は伏せました"));
}

}  // namespace
}  // namespace quillfen
