#include "rules/risk_assessment.h"
#include "internal/content_rules.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"
#include "rules/command_risk.h"
#include "rules/regex/regex_set.h"

namespace quillfen {
namespace {

constexpr std::string_view kSecretAssignment = "secret-like assignment";

bool is_blank(OptionalText text) { return !text || utf8::trim(*text).empty(); }

// A level the client declared, read with white space around it and ASCII
// case ignored; none for any other text.
std::optional<RiskLevel> declared(OptionalText level) {
  if (!level) return std::nullopt;
  return parse_risk_level(ascii::lower(utf8::trim(*level)));
}

// Whether one match of "secret-like assignment" counts: its value (the text
// after the first ":" or "=") is anything but a run of underscores, the usual
// placeholder. The quote that may open the value is not part of it, so
// "________" counts as a placeholder in quotes too (as in a JSON file).
bool assignment_match_counts(std::string_view matched) {
  const std::size_t sep = std::min(matched.find(':'), matched.find('='));
  if (sep == std::string_view::npos) return true;
  std::string_view value = utf8::trim_start(matched.substr(sep + 1));
  if (value.starts_with('\'') || value.starts_with('"')) value.remove_prefix(1);
  while (!value.empty() && std::string_view(")],;}").find(value.back()) != std::string_view::npos)
    value.remove_suffix(1);
  return value.empty() || value.find_first_not_of('_') != std::string_view::npos;
}

RiskAssessment assessment(RiskLevel level, std::string_view label) {
  return RiskAssessment{level, std::string(label)};
}

RiskAssessment plain_safe() { return RiskAssessment{RiskLevel::kSafe, std::nullopt}; }

// The content rules in the order they are tried, critical ones first, and
// one set over all of them: a text is read once to learn which rules can
// match at all, and only those that may are asked on their own. A rule with
// a value check is read in its counting form where it has one, so that
// placeholders neither keep the set from ruling it out nor need walking.
struct ContentRuleScan {
  std::vector<const PatternRule*> rules;
  std::size_t critical_count = 0;
  // Per rule, its counting form, or nothing: the rule is asked as it is.
  std::vector<std::optional<regex::Regex>> counting;
  regex::RegexSet set;
};

ContentRuleScan make_content_rule_scan(const ContentRiskRules& document) {
  std::vector<const PatternRule*> rules;
  for (const auto& rule : document.critical) rules.push_back(&rule);
  for (const auto& rule : document.warning) rules.push_back(&rule);
  std::vector<std::optional<regex::Regex>> counting;
  std::vector<std::string> patterns;
  for (const PatternRule* rule : rules) {
    std::optional<std::string> pattern;
    if (rule->label == kSecretAssignment) pattern = counting_value_pattern(rule->pattern);
    std::optional<regex::Regex> re;
    if (pattern) re = regex::Regex::compile(*pattern, pattern_rule_options(*rule));
    patterns.push_back(re ? *pattern : rule->pattern);
    counting.push_back(std::move(re));
  }
  std::vector<regex::RegexSet::Expression> expressions;
  for (std::size_t k = 0; k < rules.size(); ++k)
    expressions.push_back({patterns[k], pattern_rule_options(*rules[k])});
  regex::RegexSet set(expressions);
  return ContentRuleScan{std::move(rules), document.critical.size(), std::move(counting),
                         std::move(set)};
}

const ContentRuleScan& content_rule_scan() {
  static const ContentRuleScan scan = make_content_rule_scan(content_risk_rules());
  return scan;
}

// The trimmed content, or nothing when no content rule may look at it.
std::optional<std::string_view> content_to_test(std::string_view path, WorkspaceRoot root,
                                                OptionalText content) {
  if (!content) return std::nullopt;
  const std::string_view trimmed = utf8::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  if (is_content_excluded_path(path, root)) return std::nullopt;
  return trimmed;
}

}  // namespace

bool content_rule_matches(const PatternRule& rule, const regex::Subject& text) {
  const auto re = pattern_rule_regex(rule);
  if (!re) return false;
  if (rule.label != kSecretAssignment) return re->search(text);
  bool counts = false;
  re->for_each_match(text, [&](const regex::Match& m) {
    const regex::Span w = m.whole();
    counts = assignment_match_counts(text.text().substr(w.begin, w.size()));
    return !counts;
  });
  return counts;
}

bool content_rule_matches(const PatternRule& rule, std::string_view text) {
  return content_rule_matches(rule, regex::Subject(text));
}

std::optional<RiskAssessment> match_content_risk(std::string_view path, WorkspaceRoot root,
                                                 OptionalText content) {
  const auto text = content_to_test(path, root, content);
  if (!text) return std::nullopt;
  // One subject for all rules: it keeps work that the expressions share.
  const regex::Subject subject(*text);
  const ContentRuleScan& scan = content_rule_scan();
  const std::vector<regex::SetVerdict> verdicts = scan.set.verdicts(subject);
  for (std::size_t k = 0; k < scan.rules.size(); ++k) {
    const PatternRule& rule = *scan.rules[k];
    if (verdicts[k] == regex::SetVerdict::kCannotMatch) continue;
    const std::optional<regex::Regex>& counting = scan.counting[k];
    bool matches = false;
    if (verdicts[k] == regex::SetVerdict::kMatches) {
      // A sure match still needs its value checked when the rule has a
      // check, unless the set read the check too.
      matches =
          rule.label != kSecretAssignment || counting ? true : content_rule_matches(rule, subject);
    } else {
      matches = counting ? counting->search(subject) : content_rule_matches(rule, subject);
    }
    if (matches)
      return assessment(k < scan.critical_count ? RiskLevel::kCritical : RiskLevel::kWarning,
                        rule.label);
  }
  return std::nullopt;
}

std::optional<RiskAssessment> match_content_risk_rule_by_rule(std::string_view path,
                                                              WorkspaceRoot root,
                                                              OptionalText content) {
  const auto text = content_to_test(path, root, content);
  if (!text) return std::nullopt;
  const regex::Subject subject(*text, regex::Subject::Boundaries::kMarked);
  const ContentRiskRules& rules = content_risk_rules();
  for (const auto& rule : rules.critical)
    if (content_rule_matches(rule, subject)) return assessment(RiskLevel::kCritical, rule.label);
  for (const auto& rule : rules.warning)
    if (content_rule_matches(rule, subject)) return assessment(RiskLevel::kWarning, rule.label);
  return std::nullopt;
}

std::optional<std::string> read_target_of_command(std::string_view command) {
  bool after_read_verb = false;
  for (const CommandToken& token : split_command_tokens(command)) {
    if (!token.quoted && (!after_read_verb || is_read_verb(token.text))) {
      after_read_verb = is_read_verb(token.text);
      continue;
    }
    if (!after_read_verb) continue;  // quoted data before any read verb
    const std::string& t = token.text;
    if (t == "&&" || t == "||" || t == "/" || t == "|") return std::nullopt;
    if (t.starts_with('-')) continue;  // an option of the verb
    return t;
  }
  return std::nullopt;
}

RiskAssessment assess_shell_execution_risk(std::string_view command, OptionalText output,
                                           WorkspaceRoot root) {
  RiskAssessment result = assess_command_risk(command, root);
  if (!has_read_verb(command)) return result;
  const auto target = read_target_of_command(command);
  if (!target) return result;
  // A content match only ever raises the level; on equal rank the command's
  // own result, label included, stands.
  auto content = match_content_risk(*target, root, output);
  if (content && risk_level_rank(content->risk_level) > risk_level_rank(result.risk_level))
    return *content;
  return result;
}

RiskAssessment assess_file_read_risk(std::string_view path, WorkspaceRoot root,
                                     OptionalText declared_level, OptionalText reason,
                                     OptionalText content) {
  if (auto sensitive = match_sensitive_path(path)) return *sensitive;
  const std::optional<RiskLevel> level = declared(declared_level);
  if (level == RiskLevel::kCritical)
    return assessment(RiskLevel::kCritical, "client declared critical read");
  if (auto found = match_content_risk(path, root, content)) return *found;
  if (!is_outside_workspace(path, root)) return plain_safe();
  if (is_agent_config_read(path, root))
    return assessment(RiskLevel::kSafe, path_risk_rules().safe_read.matched_pattern);
  // Below critical, a client's word counts only for reads outside the
  // workspace, and "info" and "safe" only when it says why it read.
  if (level == RiskLevel::kWarning)
    return assessment(RiskLevel::kWarning, "client declared warning read");
  if (!is_blank(reason)) {
    if (level == RiskLevel::kInfo) return assessment(RiskLevel::kInfo, "client declared info read");
    if (level == RiskLevel::kSafe) return assessment(RiskLevel::kSafe, "client declared safe read");
  }
  return assessment(RiskLevel::kWarning, "read outside workspace");
}

}  // namespace quillfen
