#include "internal/secret_spans.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "internal/risk_rules.h"
#include "rules/regex/prefilter.h"
#include "rules/regex/regex_set.h"

namespace quillfen {
namespace {

using regex::Span;

// The assignment rules end the name with a word boundary before the
// separator. Masking lets a quote close the name there, so that a key of a
// JSON or YAML file is read like a name in a shell line. The rule itself is
// left as it is: this wider reading only masks, it never decides a level.
constexpr std::string_view kNameBeforeSeparator = R"(\b\s*[:=])";
constexpr std::string_view kQuotedNameBeforeSeparator = R"(\b['"]?\s*[:=])";

// Characters that close the code around an unquoted value rather than
// belong to it, as in {token: abc} or f(password=abc).
constexpr std::string_view kClosers = ")],;}";

struct SecretRule {
  SecretPart part;
  regex::Regex regex;
};

struct SecretScan {
  std::vector<SecretRule> rules;
  regex::RegexSet set;  // the same expressions, in the same order
  LiteralPrefilter prefilter;  // the same expressions again
};

std::string quoted_name_form(std::string pattern) {
  const std::size_t at = pattern.find(kNameBeforeSeparator);
  if (at != std::string::npos)
    pattern.replace(at, kNameBeforeSeparator.size(), kQuotedNameBeforeSeparator);
  return pattern;
}

SecretScan make_secret_scan(const ContentRiskRules& document) {
  std::vector<SecretRule> rules;
  std::vector<std::string> patterns;
  std::vector<regex::Options> options;
  const auto take = [&](const PatternRule& rule) {
    if (rule.secret == SecretPart::kNone) return;
    const regex::Options flags = pattern_rule_options(rule);
    // The forms to try, the one wanted first: for assignments, quoted names
    // and no match on a placeholder, which keeps the set from sending every
    // "password = ________" of a text to the expression itself.
    std::vector<std::string> forms;
    if (rule.secret == SecretPart::kValue) {
      std::string quoted = quoted_name_form(rule.pattern);
      if (auto counting = counting_value_pattern(quoted)) forms.push_back(std::move(*counting));
      forms.push_back(std::move(quoted));
    }
    forms.push_back(rule.pattern);
    std::string pattern;
    std::optional<regex::Regex> re;
    for (std::string& form : forms) {
      re = regex::Regex::compile(form, flags);
      if (!re) continue;
      pattern = std::move(form);
      break;
    }
    if (!re) return;  // a rule that does not compile finds nothing
    rules.push_back(SecretRule{rule.secret, std::move(*re)});
    patterns.push_back(std::move(pattern));
    options.push_back(flags);
  };
  for (const PatternRule& rule : document.critical) take(rule);
  for (const PatternRule& rule : document.warning) take(rule);
  std::vector<regex::RegexSet::Expression> expressions;
  for (std::size_t k = 0; k < patterns.size(); ++k) expressions.push_back({patterns[k], options[k]});
  regex::RegexSet set(expressions);
  LiteralPrefilter prefilter(expressions);
  return SecretScan{std::move(rules), std::move(set), std::move(prefilter)};
}

const SecretScan& secret_scan() {
  static const SecretScan scan = make_secret_scan(content_risk_rules());
  return scan;
}

// The offset after the white space that starts at `pos`, not beyond `end`.
std::size_t skip_white_space(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    std::size_t next = pos;
    if (!utf8::is_white_space(utf8::decode(text, next))) break;
    pos = next;
  }
  return pos;
}

// The credential a token match ends with: after its last white space.
Span token_part(std::string_view text, Span match) {
  std::size_t begin = match.begin;
  for (std::size_t pos = match.begin; pos < match.end;) {
    if (utf8::is_white_space(utf8::decode(text, pos))) begin = pos;
  }
  return Span{begin, match.end};
}

// Where the quoted text that starts at `pos` closes: the offset of the
// closing `quote` (written `escaped`, as "\"" in a JSON text, when the value
// was opened that way), on the same line; nothing when the line ends first.
// A backslash in the value escapes the character after it.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t pos, char quote,
                                         bool escaped) {
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      if (!escaped && c == quote) return pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == quote && escaped) return pos;
    ++pos;
  }
  return std::nullopt;
}

// The end of the run that starts at `pos` of characters that are neither
// white space nor quotes: how the rules read an unquoted value.
std::size_t run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] != '"' && text[pos] != '\'') {
    std::size_t next = pos;
    if (utf8::is_white_space(utf8::decode(text, next))) break;
    pos = next;
  }
  return pos;
}

// The value of an assignment match: after the first ":" or "=" and the
// blanks that follow it. A quoted value runs to its closing quote, which may
// lie beyond the match (the rule's value stops at a blank); an unquoted one
// is the run of characters that are neither blanks nor quotes, without the
// closing characters of code around it. Nothing for an empty value or a
// placeholder of underscores, and nothing where the "value" is the opening
// line of a key block on the next line ("Private key:" above the block):
// the block's own rule masks its body and leaves that line readable.
std::optional<Span> value_part(std::string_view text, Span match) {
  const std::string_view matched = text.substr(match.begin, match.size());
  const std::size_t separator = std::min(matched.find(':'), matched.find('='));
  if (separator == std::string_view::npos) return std::nullopt;
  std::size_t begin = skip_white_space(text, match.begin + separator + 1, match.end);
  if (begin >= match.end) return std::nullopt;
  if (text.substr(begin).starts_with("-----BEGIN ")) return std::nullopt;
  const bool escaped = begin + 1 < text.size() && text[begin] == '\\' &&
                       (text[begin + 1] == '"' || text[begin + 1] == '\'');
  const char quote = escaped ? text[begin + 1] : text[begin];
  std::size_t end = 0;
  if (escaped || quote == '"' || quote == '\'') {
    begin += escaped ? 2 : 1;
    const auto close = closing_quote(text, begin, quote, escaped);
    end = close ? *close : run_end(text, begin);
  } else {
    end = run_end(text, begin);
    while (end > begin && kClosers.find(text[end - 1]) != std::string_view::npos) --end;
  }
  if (begin >= end) return std::nullopt;
  if (text.substr(begin, end - begin).find_first_not_of('_') == std::string_view::npos)
    return std::nullopt;
  return Span{begin, end};
}

// The body of a key block: from the end of its opening line to the line
// that closes it, or to the end of the text when that line is missing (a
// cut output), without the line breaks at either end.
std::optional<Span> block_part(std::string_view text, Span match) {
  std::size_t end = text.find("-----END", match.end);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view body = utf8::trim(text.substr(match.end, end - match.end));
  if (body.empty()) return std::nullopt;
  const std::size_t begin = static_cast<std::size_t>(body.data() - text.data());
  return Span{begin, begin + body.size()};
}

std::optional<Span> secret_part(SecretPart part, std::string_view text, Span match) {
  switch (part) {
    case SecretPart::kToken: return token_part(text, match);
    case SecretPart::kValue: return value_part(text, match);
    case SecretPart::kBlock: return block_part(text, match);
    case SecretPart::kNone: break;
  }
  return std::nullopt;
}

std::vector<Span> joined(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

std::vector<Span> find_secret_spans(std::string_view text) {
  if (text.empty()) return {};
  const SecretScan& scan = secret_scan();
  // Most large texts hold none of the strings a secret starts with or is
  // named by, and are not read by the set at all.
  if (!scan.prefilter.may_match(text)) return {};
  const regex::Subject subject(text);
  const std::vector<regex::SetVerdict> verdicts = scan.set.verdicts(subject);
  std::vector<Span> spans;
  for (std::size_t k = 0; k < scan.rules.size(); ++k) {
    if (verdicts[k] == regex::SetVerdict::kCannotMatch) continue;
    const SecretRule& rule = scan.rules[k];
    // Matches from left to right; a secret that runs past its match (a
    // quoted value, a key block) is passed over as a whole.
    for (std::size_t from = 0; from < text.size();) {
      const std::optional<regex::Match> match = rule.regex.find(subject, from);
      if (!match) break;
      const Span whole = match->whole();
      std::size_t next = whole.end;
      if (auto secret = secret_part(rule.part, text, whole)) {
        spans.push_back(*secret);
        next = std::max(next, secret->end);
      }
      if (next <= from) {
        std::size_t after = from;
        utf8::decode(text, after);
        next = after;
      }
      from = next;
    }
  }
  return joined(std::move(spans));
}

}  // namespace quillfen
