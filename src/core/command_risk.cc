/*
 * Rates a shell command's risk by splitting it into tokens and testing them in a fixed order,
 * where the first hit decides. Two readings of the command are used: the effective text, from
 * which quoted arguments are dropped unless they are scripts to run, and the full token list, in
 * which quoted paths still count. Deletes outside the workspace come first, then guarded deletes
 * of generated folders, sensitive reads, the pattern rules and finally other reads outside the
 * workspace. Moving a test changes which level and label a command gets when several apply.
 */
#include "core/command_risk.h"

#include "core/regex.h"
#include "core/risk_rules.h"
#include "core/utf8.h"

namespace quillfen {
namespace {

constexpr std::string_view kDeleteOutside = "delete outside workspace";
constexpr std::string_view kReadOutside = "read outside workspace";

bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

RiskAssessment assessment(std::string_view level, std::string_view label) {
  return RiskAssessment{std::string(level), std::string(label)};
}

// Searches with one of this module's fixed expressions; they are valid, and
// one that did not compile would simply never match.
bool fixed_search(const std::optional<regex::Regex>& re, std::string_view text) {
  return re && re->search(text);
}

std::string join_kept(const std::vector<CommandToken>& tokens) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!keep_command_token(tokens, i)) continue;
    if (!first) out.push_back(' ');
    out.append(tokens[i].text);
    first = false;
  }
  return out;
}

bool any_unquoted_read_verb(const std::vector<CommandToken>& tokens) {
  for (const auto& t : tokens)
    if (!t.quoted && is_read_verb(t.text)) return true;
  return false;
}

// Quoted tokens are candidates too, and all texts are gathered first because the path test can
// look at a token's neighbour.
std::vector<std::string> path_tokens_of(const std::vector<CommandToken>& tokens) {
  std::vector<std::string> texts;
  texts.reserve(tokens.size());
  for (const auto& t : tokens) texts.push_back(t.text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (is_path_like_token(texts, i)) out.push_back(texts[i]);
  return out;
}

// A delete guarded by a test that the resolved target starts with the
// resolved current folder, aimed at a generated build folder.
bool is_guarded_generated_delete(std::string_view command, WorkspaceRoot root) {
  static const auto guard = regex::Regex::compile(
      R"re((?i)\.StartsWith\s*\(\s*\(\s*Resolve-Path\s+['\"]\.['\"]\s*\)\.Path\s*\))re");
  if (!fixed_search(guard, command)) return false;
  std::size_t pos = 0;
  // Captures of "." are skipped by the helper, so the guard's own Resolve-Path '.' is never taken
  // for the target.
  while (auto target = next_resolve_path_capture(command, pos))
    if (is_generated_artifact_path(*target, root)) return true;
  return false;
}

std::optional<RiskAssessment> match_command_rules(std::string_view effective) {
  const CommandRiskRules& rules = command_risk_rules();
  const regex::Subject subject(effective);
  // Critical rules go first so that a command matching both lists is rated critical; within a list
  // the earliest match supplies the label.
  for (const auto& rule : rules.critical)
    if (pattern_rule_matches(rule, subject)) return assessment(kRiskCritical, rule.label);
  for (const auto& rule : rules.warning)
    if (pattern_rule_matches(rule, subject)) return assessment(kRiskWarning, rule.label);
  return std::nullopt;
}

}  // namespace

// Quotes may open inside a word, so a"b c"d e gives two raw tokens, a"b c"d and e, the first
// marked quoted. An unclosed quote runs to the end of the command.
std::vector<CommandToken> split_command_tokens(std::string_view command) {
  std::vector<CommandToken> tokens;
  std::string raw;
  bool quoted = false;
  char open = 0;  // the quote character that is open, or 0
  std::size_t pos = 0;
  while (pos < command.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode(command, pos);
    // The original bytes are kept, ill-formed ones included.
    const std::string_view bytes = command.substr(start, pos - start);
    if (open) {
      raw.append(bytes);
      if (static_cast<char32_t>(static_cast<unsigned char>(open)) == c) open = 0;
    } else if (utf8::is_white_space(c)) {
      if (!raw.empty()) tokens.push_back({clean_command_token(raw), quoted});
      raw.clear();
      quoted = false;
    } else {
      raw.append(bytes);
      if (c < 0x80 && is_quote(static_cast<char>(c))) {
        open = static_cast<char>(c);
        quoted = true;
      }
    }
  }
  if (!raw.empty()) tokens.push_back({clean_command_token(raw), quoted});
  return tokens;
}

std::string clean_command_token(std::string_view raw) {
  std::string_view s = strip_path_quotes(raw);
  while (!s.empty() && (s.back() == ';' || s.back() == ',' || s.back() == ')')) s.remove_suffix(1);
  return std::string(s);
}

// Quoted text is treated as data, so echo "rm x" leaves only echo, while in bash -c "rm x" the
// argument is kept because it is a script to run. `index` must be below tokens.size().
bool keep_command_token(const std::vector<CommandToken>& tokens, std::size_t index) {
  if (!tokens[index].quoted) return true;
  if (index == 0) return false;
  const std::string before = ascii_lower(tokens[index - 1].text);
  return before == "-c" || before == "/c" || before == "-command";
}

std::string effective_command_text(std::string_view command) {
  return join_kept(split_command_tokens(command));
}

// The whole token must match, in either letter case: Cat counts, concat does not.
bool is_read_verb(std::string_view text) {
  const std::string t = ascii_lower(text);
  for (std::string_view verb :
       {"gc", "ls", "cat", "dir", "gci", "type", "get-content", "get-childitem"})
    if (t == verb) return true;
  return false;
}

bool has_read_verb(std::string_view command) {
  return any_unquoted_read_verb(split_command_tokens(command));
}

// Unlike the read verbs, these are searched for anywhere in the text, so the caller's choice of
// raw or effective text decides whether quoted words count.
bool has_delete_verb(std::string_view command) {
  static const auto verbs = regex::Regex::compile(R"re((?i)\b(Remove-Item|rm|del|erase|rd|rmdir)\b)re");
  return fixed_search(verbs, command);
}

bool is_path_like_token(const std::vector<std::string>& texts, std::size_t index) {
  const std::string& text = texts[index];
  // A slash between two tokens can be a path only when an option follows, as in rm / -rf; in 10 /
  // 2 it is not. A final slash goes on to the tests below.
  if (text == "/" && index > 0 && index + 1 < texts.size()) {
    const std::string& next = texts[index + 1];
    if (next.empty() || next.front() != '-') return false;
  }
  return is_absolute_path_text(text) ||
         (text.size() > 1 && (text.starts_with("~/") || text.starts_with("~\\"))) ||
         has_parent_dir_segment(text) || match_sensitive_path(text).has_value();
}

std::vector<std::string> path_like_tokens(std::string_view command) {
  return path_tokens_of(split_command_tokens(command));
}

// `pos` carries the scan between calls: it moves past each match, and once none is left it goes
// beyond the end so that further calls return at once.
std::optional<std::string> next_resolve_path_capture(std::string_view text, std::size_t& pos) {
  static const auto resolve = regex::Regex::compile(
      R"re((?i)\bResolve-Path\b(?:\s+-LiteralPath)?\s+(?:'([^']+)'|\"([^\"]+)\"))re");
  if (!resolve) return std::nullopt;
  const regex::Subject subject(text);
  while (pos <= text.size()) {
    const auto m = resolve->find(subject, pos);
    if (!m) break;
    pos = m->whole().end;  // a match is never empty
    const auto& group = m->groups[1] ? m->groups[1] : m->groups[2];
    if (!group) continue;
    std::string capture(text.substr(group->begin, group->size()));
    if (capture != ".") return capture;
  }
  pos = text.size() + 1;
  return std::nullopt;
}

RiskAssessment assess_command_risk(std::string_view command, WorkspaceRoot root) {
  const std::vector<CommandToken> tokens = split_command_tokens(command);
  const std::string effective = join_kept(tokens);

  if (has_delete_verb(effective)) {
    // The effective text is split again so that the words of a kept script can be tested as
    // separate paths.
    for (const auto& path : path_like_tokens(effective))
      if (is_outside_workspace(path, root)) return assessment(kRiskCritical, kDeleteOutside);
  }

  // The raw command is used because the guard's quoted parts can be missing from the effective
  // text. An outside path found above has already been rated critical.
  if (root && has_delete_verb(command) && is_guarded_generated_delete(command, root))
    return assessment(kRiskSafe, path_risk_rules().safe_delete.matched_pattern);

  // The read tests look at every path token of the raw command, not only at
  // those after the verb, and a verb inside a quoted script does not count.
  const bool reads = any_unquoted_read_verb(tokens);
  const std::vector<std::string> paths = reads ? path_tokens_of(tokens) : std::vector<std::string>();
  for (const auto& path : paths)
    if (auto sensitive = match_sensitive_path(path)) return *sensitive;

  if (auto rule = match_command_rules(effective)) return *rule;

  if (reads) {
    bool outside = false;
    for (const auto& path : paths) {
      if (!is_outside_workspace(path, root)) continue;
      outside = true;
      // One outside path that is no agent configuration read is enough for the warning; the safe
      // result below needs every outside path to be one.
      if (!is_agent_config_read(path, root)) return assessment(kRiskWarning, kReadOutside);
    }
    if (outside) return assessment(kRiskSafe, path_risk_rules().safe_read.matched_pattern);
  }

  return RiskAssessment{std::string(kRiskSafe), std::nullopt};
}

}  // namespace quillfen
