#include "rules/command_risk.h"

#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "internal/risk_rules.h"
#include "rules/regex/prefilter.h"
#include "rules/regex/regex.h"
#include "rules/regex/regex_set.h"

namespace quillfen {
namespace {

constexpr std::string_view kDeleteOutside = "delete outside workspace";
constexpr std::string_view kReadOutside = "read outside workspace";

constexpr bool is_quote(char c) { return c == '\'' || c == '"' || c == '`'; }

// The White_Space characters of ASCII: tab to carriage return, and space.
constexpr bool is_ascii_blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

RiskAssessment assessment(RiskLevel level, std::string_view label) {
  return RiskAssessment{level, std::string(label)};
}

// Searches with one of this module's fixed expressions; they are valid, and
// one that did not compile would simply never match.
bool fixed_search(const std::optional<regex::Regex>& re, std::string_view text) {
  return re && re->search(text);
}

// A token as a piece of the command it was split from: the cleaned text of
// a token is always a part of its raw bytes, so a large command is split
// without a string per token.
struct TokenView {
  std::string_view text;
  bool quoted = false;
};

// The trim of strip_path_quotes changes nothing when both ends are ASCII
// and not blank, as they nearly always are: a token starts with a byte
// that is not blank, and only an unclosed quote can make it end in one.
std::string_view clean_token_view(std::string_view raw) {
  const auto plain = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && !is_ascii_blank(byte);
  };
  std::string_view s = raw;
  if (s.empty() || !plain(s.front()) || !plain(s.back())) s = utf8::trim(s);
  while (!s.empty() && is_quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_quote(s.back())) s.remove_suffix(1);
  while (!s.empty() && (s.back() == ';' || s.back() == ',' || s.back() == ')')) s.remove_suffix(1);
  return s;
}

// What a byte means to the split. Bytes from 0x80 up start or continue a
// character that has to be decoded; the decoder takes an ill-formed byte
// alone, and never an ASCII byte as part of another character.
enum ByteKind : unsigned char { kPlain, kBlank, kQuote, kWide };

constexpr auto kByteKinds = [] {
  std::array<ByteKind, 256> kinds{};
  for (int b = 0; b < 256; ++b) {
    kinds[b] = b >= 0x80                                       ? kWide
               : is_ascii_blank(static_cast<unsigned char>(b)) ? kBlank
               : is_quote(static_cast<char>(b))                ? kQuote
                                                               : kPlain;
  }
  return kinds;
}();

ByteKind kind_of(char c) { return kByteKinds[static_cast<unsigned char>(c)]; }

// Whether the character at `pos`, which is not ASCII, is a blank; `pos`
// moves past it.
bool wide_blank_at(std::string_view command, std::size_t& pos) {
  return utf8::is_white_space(utf8::decode(command, pos));
}

// Calls `visit` with each token in order, as split_command_tokens splits,
// until it answers false. The raw bytes of a token run without a gap from
// its first byte to its last: blanks inside quotes belong to it, and a
// blank outside quotes ends it. Nothing is kept of earlier tokens.
template <class Visit>
void for_each_token(std::string_view command, Visit visit) {
  const std::size_t size = command.size();
  std::size_t pos = 0;
  for (;;) {
    // The blanks before the token.
    while (pos < size) {
      const ByteKind kind = kind_of(command[pos]);
      if (kind == kBlank) {
        ++pos;
        continue;
      }
      std::size_t next = pos;
      if (kind != kWide || !wide_blank_at(command, next)) break;
      pos = next;
    }
    if (pos == size) return;
    const std::size_t begin = pos;
    bool quoted = false;
    while (pos < size) {
      const ByteKind kind = kind_of(command[pos]);
      if (kind == kPlain) {
        ++pos;
      } else if (kind == kQuote) {
        // The quote runs to the same character, or to the end.
        quoted = true;
        const std::size_t close = command.find(command[pos], pos + 1);
        pos = close == std::string_view::npos ? size : close + 1;
      } else if (kind == kBlank) {
        break;
      } else {
        std::size_t next = pos;
        if (wide_blank_at(command, next)) break;
        pos = next;
      }
    }
    if (!visit(TokenView{clean_token_view(command.substr(begin, pos - begin)), quoted})) return;
  }
}

std::vector<TokenView> split_token_views(std::string_view command) {
  std::vector<TokenView> tokens;
  for_each_token(command, [&](TokenView token) {
    tokens.push_back(token);
    return true;
  });
  return tokens;
}

// Whether a quoted token after `before` belongs to the effective text.
bool is_shell_switch(std::string_view before) {
  return ascii::equals_ignoring_case(before, "-c") || ascii::equals_ignoring_case(before, "/c") ||
         ascii::equals_ignoring_case(before, "-command");
}

// What the assessment needs of the tokens, gathered in one pass.
struct CommandScan {
  std::string effective;  // the kept tokens joined with single spaces
  bool reads = false;     // some unquoted token is a read verb
};

CommandScan scan_command(std::string_view command) {
  CommandScan scan;
  scan.effective.reserve(command.size());
  bool first = true;
  std::string_view before;
  bool has_before = false;
  for_each_token(command, [&](TokenView token) {
    if (!token.quoted || (has_before && is_shell_switch(before))) {
      if (!first) scan.effective.push_back(' ');
      scan.effective.append(token.text);
      first = false;
    }
    if (!token.quoted && !scan.reads) scan.reads = is_read_verb(token.text);
    before = token.text;
    has_before = true;
    return true;
  });
  return scan;
}

template <class Texts>
bool path_like_at(const Texts& texts, std::size_t index, std::string_view text) {
  if (text == "/" && index > 0 && index + 1 < texts.size()) {
    const std::string_view next = texts[index + 1];
    if (next.empty() || next.front() != '-') return false;
  }
  return is_absolute_path_text(text) ||
         (text.size() > 1 && (text.starts_with("~/") || text.starts_with("~\\"))) ||
         has_parent_dir_segment(text) || match_sensitive_path(text).has_value();
}

// The texts of the tokens, indexable as is_path_like_token wants them.
struct TokenTexts {
  const std::vector<TokenView>& tokens;
  std::size_t size() const { return tokens.size(); }
  std::string_view operator[](std::size_t i) const { return tokens[i].text; }
};

std::vector<std::string_view> path_tokens_of(const std::vector<TokenView>& tokens) {
  const TokenTexts texts{tokens};
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (path_like_at(texts, i, tokens[i].text)) out.push_back(tokens[i].text);
  return out;
}

const std::optional<regex::Regex>& resolve_path_regex() {
  static const auto resolve = regex::Regex::compile(
      R"re((?i)\bResolve-Path\b(?:\s+-LiteralPath)?\s+(?:'([^']+)'|\"([^\"]+)\"))re");
  return resolve;
}

// next_resolve_path_capture on a text prepared once: searching on from
// `pos` reads the text after it only, so all the captures of a text cost one
// pass over it.
std::optional<std::string_view> next_capture(const regex::Subject& subject, std::size_t& pos) {
  const std::string_view text = subject.text();
  const auto& resolve = resolve_path_regex();
  if (resolve) {
    while (pos <= text.size()) {
      const auto m = resolve->find(subject, pos);
      if (!m) break;
      pos = m->whole().end;  // a match is never empty
      const auto& group = m->groups[1] ? m->groups[1] : m->groups[2];
      if (!group) continue;
      const std::string_view capture = text.substr(group->begin, group->size());
      if (capture != ".") return capture;
    }
  }
  pos = text.size() + 1;
  return std::nullopt;
}

// A delete guarded by a test that the resolved target starts with the
// resolved current folder, aimed at a generated build folder.
bool is_guarded_generated_delete(std::string_view command, WorkspaceRoot root) {
  static const auto guard = regex::Regex::compile(
      R"re((?i)\.StartsWith\s*\(\s*\(\s*Resolve-Path\s+['\"]\.['\"]\s*\)\.Path\s*\))re");
  if (!fixed_search(guard, command)) return false;
  const regex::Subject subject(command);
  std::size_t pos = 0;
  while (auto target = next_capture(subject, pos))
    if (is_generated_artifact_path(*target, root)) return true;
  return false;
}

constexpr std::string_view kDeleteVerbPattern =
    R"re((?i)\b(Remove-Item|rm|del|erase|rd|rmdir)\b)re";

const std::optional<regex::Regex>& delete_verbs() {
  static const auto verbs = regex::Regex::compile(kDeleteVerbPattern);
  return verbs;
}

// The command rules in the order they are tried, critical ones first, then
// the delete verbs, in one set: the effective text, as long as the command,
// is read once to learn which of them can match at all, and only those that
// may are asked on their own.
struct EffectiveTextScan {
  std::vector<const PatternRule*> rules;
  std::size_t critical_count = 0;
  regex::RegexSet set;  // the rules, then the delete verbs
  // The same expressions: an effective text without any of the strings
  // they need is not read by the set at all.
  LiteralPrefilter prefilter;
};

const EffectiveTextScan& effective_text_scan() {
  static const EffectiveTextScan scan = [] {
    const CommandRiskRules& document = command_risk_rules();
    std::vector<const PatternRule*> rules;
    for (const auto& rule : document.critical) rules.push_back(&rule);
    for (const auto& rule : document.warning) rules.push_back(&rule);
    std::vector<regex::RegexSet::Expression> expressions;
    for (const PatternRule* rule : rules)
      expressions.push_back({rule->pattern, pattern_rule_options(*rule)});
    expressions.push_back({kDeleteVerbPattern, regex::Options{}});
    regex::RegexSet set(expressions);
    LiteralPrefilter prefilter(expressions);
    return EffectiveTextScan{std::move(rules), document.critical.size(), std::move(set),
                             std::move(prefilter)};
  }();
  return scan;
}

// The set's verdicts on the effective text, asked as the expressions would
// answer on their own.
class EffectiveVerdicts {
 public:
  explicit EffectiveVerdicts(std::string_view effective)
      : scan_(effective_text_scan()),
        subject_(effective),
        verdicts_(verdicts_of(scan_, subject_)) {}

  bool has_delete_verb() const {
    const regex::SetVerdict verdict = verdicts_.back();
    if (verdict != regex::SetVerdict::kMayMatch) return verdict == regex::SetVerdict::kMatches;
    return delete_verbs() && delete_verbs()->search(subject_);
  }

  // The first rule that matches decides, as if each were tried in turn.
  std::optional<RiskAssessment> first_rule() const {
    for (std::size_t k = 0; k < scan_.rules.size(); ++k) {
      if (verdicts_[k] == regex::SetVerdict::kCannotMatch) continue;
      const PatternRule& rule = *scan_.rules[k];
      if (verdicts_[k] == regex::SetVerdict::kMatches || pattern_rule_matches(rule, subject_))
        return assessment(k < scan_.critical_count ? RiskLevel::kCritical : RiskLevel::kWarning,
                          rule.label);
    }
    return std::nullopt;
  }

 private:
  static std::vector<regex::SetVerdict> verdicts_of(const EffectiveTextScan& scan,
                                                    const regex::Subject& subject) {
    if (!scan.prefilter.may_match(subject.text()))
      return std::vector<regex::SetVerdict>(scan.set.size(), regex::SetVerdict::kCannotMatch);
    return scan.set.verdicts(subject);
  }

  const EffectiveTextScan& scan_;
  const regex::Subject subject_;
  const std::vector<regex::SetVerdict> verdicts_;
};

}  // namespace

std::vector<CommandToken> split_command_tokens(std::string_view command) {
  std::vector<CommandToken> tokens;
  for (const TokenView& token : split_token_views(command))
    tokens.push_back({std::string(token.text), token.quoted});
  return tokens;
}

std::string clean_command_token(std::string_view raw) { return std::string(clean_token_view(raw)); }

bool keep_command_token(const std::vector<CommandToken>& tokens, std::size_t index) {
  if (!tokens[index].quoted) return true;
  return index > 0 && is_shell_switch(tokens[index - 1].text);
}

std::string effective_command_text(std::string_view command) {
  return scan_command(command).effective;
}

bool is_read_verb(std::string_view text) {
  // Asked of every token: most are turned away by their length alone.
  if (text.size() > 13 || ((0x281Cu >> text.size()) & 1) == 0) return false;
  static constexpr std::string_view kVerbs[] = {"gc",  "ls",   "cat",         "dir",
                                                "gci", "type", "get-content", "get-childitem"};
  for (std::string_view verb : kVerbs)
    if (ascii::equals_ignoring_case(text, verb)) return true;
  return false;
}

bool has_read_verb(std::string_view command) {
  bool reads = false;
  for_each_token(command, [&](TokenView token) {
    reads = !token.quoted && is_read_verb(token.text);
    return !reads;
  });
  return reads;
}

bool has_delete_verb(std::string_view command) { return fixed_search(delete_verbs(), command); }

bool is_path_like_token(const std::vector<std::string>& texts, std::size_t index) {
  return path_like_at(texts, index, texts[index]);
}

std::vector<std::string> path_like_tokens(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view path : path_tokens_of(split_token_views(command))) out.emplace_back(path);
  return out;
}
std::optional<std::string> next_resolve_path_capture(std::string_view text, std::size_t& pos) {
  const regex::Subject subject(text);
  const auto capture = next_capture(subject, pos);
  if (!capture) return std::nullopt;
  return std::string(*capture);
}

std::vector<std::string> resolve_path_captures(std::string_view text) {
  std::vector<std::string> out;
  const regex::Subject subject(text);
  std::size_t pos = 0;
  while (auto capture = next_capture(subject, pos)) out.emplace_back(*capture);
  return out;
}

RiskAssessment assess_command_risk(std::string_view command, WorkspaceRoot root) {
  const CommandScan scan = scan_command(command);
  const std::string& effective = scan.effective;

  const EffectiveVerdicts verdicts(effective);

  if (verdicts.has_delete_verb()) {
    for (std::string_view path : path_tokens_of(split_token_views(effective)))
      if (is_outside_workspace(path, root)) return assessment(RiskLevel::kCritical, kDeleteOutside);
  }

  if (root && has_delete_verb(command) && is_guarded_generated_delete(command, root))
    return assessment(RiskLevel::kSafe, path_risk_rules().safe_delete.matched_pattern);

  // The read tests look at every path token of the raw command, not only at
  // those after the verb, and a verb inside a quoted script does not count.
  const bool reads = scan.reads;
  const std::vector<std::string_view> paths =
      reads ? path_tokens_of(split_token_views(command)) : std::vector<std::string_view>();
  for (std::string_view path : paths)
    if (auto sensitive = match_sensitive_path(path)) return *sensitive;

  if (auto rule = verdicts.first_rule()) return *rule;

  if (reads) {
    bool outside = false;
    for (std::string_view path : paths) {
      if (!is_outside_workspace(path, root)) continue;
      outside = true;
      if (!is_agent_config_read(path, root)) return assessment(RiskLevel::kWarning, kReadOutside);
    }
    if (outside) return assessment(RiskLevel::kSafe, path_risk_rules().safe_read.matched_pattern);
  }

  return RiskAssessment{RiskLevel::kSafe, std::nullopt};
}

}  // namespace quillfen
