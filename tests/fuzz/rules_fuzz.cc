// The command, path and content rules and the masking of secrets on any
// text. Properties: masking a masked text changes nothing; a token, key or
// private-key block planted in the text leaves no piece of 12 characters
// in the clear; the literal prefilter and the single-pass scans never
// change a verdict; the normal form of a path is its own normal form.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "internal/content_rules.h"
#include "internal/risk_rules.h"
#include "rules/command_risk.h"
#include "rules/masking.h"
#include "rules/path_risk.h"
#include "rules/regex/prefilter.h"
#include "rules/risk_assessment.h"

namespace quillfen {
namespace {

// Secrets of the kinds the content rules name, in forms that have been let
// through before: a key block whose last line ends in "=", a token beside
// an assignment.
const char* const kSecrets[] = {
    "AKIAR8ZGQV4DJJFKYHX1",
    "ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8",
    "sk-proj-Abc123Def456Ghi789Jkl012Mno345",
    "xoxb-1234567890-abcdefghijKLMNOP",
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "MIIEowIBAAKCAQEAx2Vt0n3rW6oQfKzH1sPq8cL0yN4mB2dE5fG7hJ9kL1mN3pQ5\n"
    "Qk9zRm3Tq8Vw2Xy4Za6Bc8De0Fg2Hi4Jk6Lm8No==\n"
    "-----END RSA PRIVATE KEY-----\n",
};

// The pieces of the secret that must not survive: every run of 12
// characters of its lines, the block's markers left out.
std::vector<std::string> secret_pieces(std::string_view secret) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  while (pos <= secret.size()) {
    std::size_t end = secret.find('\n', pos);
    if (end == std::string_view::npos) end = secret.size();
    std::string_view line = secret.substr(pos, end - pos);
    if (!line.starts_with("-----")) {
      for (std::size_t i = 0; i + 12 <= line.size(); ++i) pieces.emplace_back(line.substr(i, 12));
    }
    pos = end + 1;
  }
  return pieces;
}

const LiteralPrefilter& rule_prefilter(std::vector<const PatternRule*>& rules) {
  static std::vector<const PatternRule*> all;
  static const LiteralPrefilter prefilter = [] {
    std::vector<regex::RegexSet::Expression> expressions;
    for (const auto* list : {&command_risk_rules().critical, &command_risk_rules().warning,
                             &content_risk_rules().critical, &content_risk_rules().warning}) {
      for (const PatternRule& rule : *list) {
        all.push_back(&rule);
        expressions.push_back({rule.pattern, pattern_rule_options(rule)});
      }
    }
    return LiteralPrefilter(expressions);
  }();
  rules = all;
  return prefilter;
}

}  // namespace
}  // namespace quillfen

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  if (size < 2) return 0;
  const std::uint8_t choice = data[0];
  const std::uint8_t where = data[1];
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::optional<std::string_view> root =
      (choice & 0x80) ? std::optional<std::string_view>("/home/dev/project") : std::nullopt;

  // Masking.
  const std::optional<std::string> masked = mask_secrets(text);
  FUZZ_CHECK("masking-idempotent", mask_secrets(masked) == masked);
  FUZZ_CHECK("masking-idempotent", mask_secret_assignments(mask_secret_assignments(text)) ==
                                       mask_secret_assignments(text));

  // A secret planted at a line break or a blank of the text.
  const std::string_view secret = kSecrets[choice % std::size(kSecrets)];
  std::size_t at = text.empty() ? 0 : where % (text.size() + 1);
  const std::string separator = (choice & 0x40) ? "\n" : " ";
  const std::string planted =
      text.substr(0, at) + separator + std::string(secret) + separator + text.substr(at);
  const std::optional<std::string> planted_masked = mask_secrets(planted);
  for (const std::string& piece : secret_pieces(secret)) {
    if (text.find(piece) != std::string::npos) continue;  // the text had it already
    FUZZ_CHECK("masking-planted-secret", planted_masked->find(piece) == std::string::npos);
  }

  // Verdicts: the quick content scan against the rule-by-rule one, and the
  // prefilter against every rule's own expression.
  const std::string_view path = (choice & 0x20) ? "/home/dev/project/.env" : "src/main.rs";
  FUZZ_CHECK("content-scan-same-verdict", match_content_risk(path, root, text) ==
                                              match_content_risk_rule_by_rule(path, root, text));
  std::vector<const PatternRule*> rules;
  const LiteralPrefilter& prefilter = rule_prefilter(rules);
  if (!prefilter.may_match(text)) {
    for (const PatternRule* rule : rules) {
      std::shared_ptr<const regex::Regex> expression = pattern_rule_regex(*rule);
      FUZZ_CHECK("prefilter-keeps-verdicts", !expression || !expression->search(text));
    }
  }

  // The assessments never fail; the normal form is stable.
  (void)assess_command_risk(text, root);
  (void)assess_shell_execution_risk(text, text, root);
  (void)assess_file_read_risk(text, root, std::nullopt, std::nullopt, text);
  const std::string normal = normalize_path_text(text);
  FUZZ_CHECK("path-normal-form-stable", normalize_path_text(normal) == normal);
  return 0;
}
