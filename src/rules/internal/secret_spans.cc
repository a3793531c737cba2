#include "internal/secret_spans.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// What starts the line that closes a key block.
constexpr std::string_view kBlockEnd = "-----END";

struct SecretRule {
  SecretPart part;
  regex::Regex regex;
};

struct SecretScan {
  std::vector<SecretRule> rules;
  regex::RegexSet set;         // the same expressions, in the same order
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
  for (std::size_t k = 0; k < patterns.size(); ++k)
    expressions.push_back({patterns[k], options[k]});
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
// was opened that way), on the same line and before `limit`; nothing when
// the line ends first. A backslash in the value escapes the character after
// it, but not a line break: the value still ends with its line.
std::optional<std::size_t> closing_quote(std::string_view text, std::size_t pos, std::size_t limit,
                                         char quote, bool escaped) {
  for (; pos < limit; ++pos) {
    const char c = text[pos];
    if (c == '\n' || c == '\r') return std::nullopt;
    if (c != '\\') {
      if (!escaped && c == quote) return pos;
      continue;
    }
    if (pos + 1 < limit && text[pos + 1] == quote && escaped) return pos;
    if (pos + 1 < limit && (text[pos + 1] == '\n' || text[pos + 1] == '\r')) return std::nullopt;
    ++pos;
  }
  return std::nullopt;
}

// The end of the run that starts at `pos` of characters that are neither
// white space nor quotes, not beyond `limit`: how the rules read an unquoted
// value. Before a quote the run leaves out the backslashes it ends with:
// masked away, one that escapes the quote would let that quote close a value
// that it did not close before, and a second masking would read another
// value; and they go together, as "\\" is one escaped backslash.
std::size_t run_end(std::string_view text, std::size_t pos, std::size_t limit) {
  const std::size_t begin = pos;
  while (pos < limit && text[pos] != '"' && text[pos] != '\'') {
    std::size_t next = pos;
    if (utf8::is_white_space(utf8::decode(text, next))) break;
    pos = next;
  }
  if (pos < limit && (text[pos] == '"' || text[pos] == '\''))
    while (pos > begin && text[pos - 1] == '\\') --pos;
  return pos;
}

// Whether an assignment line (as masking.h reads one: [export] NAME, blanks,
// "=") starts at `pos`. Such a line is masked by its own rule.
bool starts_assignment_line(std::string_view text, std::size_t pos) {
  const auto name_at = [&](std::size_t at) {
    const auto head = [](char c) { return c == '_' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); };
    if (at >= text.size() || !head(text[at])) return false;
    while (at < text.size() && (head(text[at]) || (text[at] >= '0' && text[at] <= '9'))) ++at;
    at = skip_white_space(text, at, text.size());
    return at < text.size() && text[at] == '=';
  };
  if (name_at(pos)) return true;
  if (!text.substr(pos).starts_with("export")) return false;
  const std::size_t after = skip_white_space(text, pos + 6, text.size());
  return after > pos + 6 && name_at(after);
}

// The value of an assignment match: after the first ":" or "=" and the
// blanks that follow it. A quoted value runs to its closing quote, which may
// lie beyond the match (the rule's value stops at a blank); an unquoted one
// is the run of characters that are neither blanks nor quotes, without the
// closing characters of code around it. Nothing for an empty value or a
// placeholder of underscores; nothing where the "value" is the opening line
// of a key block on the next line ("Private key:" above the block), whose
// own rule masks its body and leaves that line readable; and nothing where
// it is an assignment line on the next line, which is masked as such. The
// value ends before `limit`, where a key block begins.
std::optional<Span> value_part(std::string_view text, Span match, std::size_t limit) {
  const std::string_view matched = text.substr(match.begin, match.size());
  const std::size_t separator = std::min(matched.find(':'), matched.find('='));
  if (separator == std::string_view::npos) return std::nullopt;
  const std::size_t after_separator = match.begin + separator + 1;
  std::size_t begin = skip_white_space(text, after_separator, match.end);
  if (begin >= match.end) return std::nullopt;
  if (text.substr(begin).starts_with("-----BEGIN ")) return std::nullopt;
  const std::string_view skipped = text.substr(after_separator, begin - after_separator);
  if (skipped.find('\n') != std::string_view::npos && starts_assignment_line(text, begin))
    return std::nullopt;
  const bool escaped = begin + 1 < text.size() && text[begin] == '\\' &&
                       (text[begin + 1] == '"' || text[begin + 1] == '\'');
  const char quote = escaped ? text[begin + 1] : text[begin];
  std::size_t end = 0;
  if (escaped || quote == '"' || quote == '\'') {
    begin += escaped ? 2 : 1;
    const auto close = closing_quote(text, begin, limit, quote, escaped);
    end = close ? *close : run_end(text, begin, limit);
  } else {
    end = run_end(text, begin, limit);
    while (end > begin && kClosers.find(text[end - 1]) != std::string_view::npos) --end;
  }
  if (begin >= end) return std::nullopt;
  if (text.substr(begin, end - begin).find_first_not_of('_') == std::string_view::npos)
    return std::nullopt;
  return Span{begin, end};
}

// The key block whose opening marker is `match`: its body runs to the line
// that closes it, or to the end of the text when that line is missing.
KeyBlock key_block(std::string_view text, Span match) {
  const std::size_t end = text.find(kBlockEnd, match.end);
  const std::size_t body_end = end == std::string_view::npos ? text.size() : end;
  const std::string_view body = utf8::trim(text.substr(match.end, body_end - match.end));
  // An empty view need not point into the text.
  const std::size_t begin =
      body.empty() ? match.end : static_cast<std::size_t>(body.data() - text.data());
  return KeyBlock{
      Span{match.begin, end == std::string_view::npos ? text.size() : end + kBlockEnd.size()},
      Span{begin, begin + body.size()}};
}

std::optional<Span> secret_part(SecretPart part, std::string_view text, Span match,
                                std::size_t limit) {
  switch (part) {
    case SecretPart::kToken: {
      const Span token = token_part(text, match);
      if (token.begin >= limit) return std::nullopt;
      return Span{token.begin, std::min(token.end, limit)};
    }
    case SecretPart::kValue: return value_part(text, match, limit);
    case SecretPart::kBlock:
    case SecretPart::kNone: break;
  }
  return std::nullopt;
}

// One secret rule read from left to right: its next match that does not
// begin in a key block, and the secret that match holds.
class RuleCursor {
 public:
  RuleCursor(const SecretRule& rule, std::string_view text, const regex::Subject& subject,
             const std::vector<KeyBlock>& blocks)
      : rule_(&rule), text_(text), subject_(&subject), blocks_(&blocks) {}

  // Finds the first such match at `from` or after; false when there is none.
  bool find(std::size_t from) {
    const std::vector<KeyBlock>& blocks = *blocks_;
    while (from < text_.size()) {
      const std::optional<regex::Match> match = rule_->regex.find(*subject_, from);
      if (!match) return false;
      whole_ = match->whole();
      while (block_ < blocks.size() && blocks[block_].region.end <= whole_.begin) ++block_;
      const bool before_block = block_ < blocks.size();
      if (before_block && blocks[block_].region.begin <= whole_.begin) {
        from = blocks[block_].region.end;
        continue;
      }
      from_ = from;
      limit_ = before_block ? blocks[block_].region.begin : text_.size();
      secret_ = secret_part(rule_->part, text_, whole_, limit_);
      return true;
    }
    return false;
  }

  SecretPart part() const { return rule_->part; }
  Span whole() const { return whole_; }
  const std::optional<Span>& secret() const { return secret_; }

  // Where the rule reads on: past the match, and past its secret when that
  // was taken (a quoted value may run past its match); past the block that
  // the secret reaches, as a block is passed over as a whole.
  std::size_t resume(bool taken) const {
    std::size_t next = whole_.end;
    if (taken && secret_) next = std::max(next, secret_->end);
    if (next > limit_) next = (*blocks_)[block_].region.end;
    if (next <= from_) {
      next = from_;
      utf8::decode(text_, next);
    }
    return next;
  }

 private:
  const SecretRule* rule_;
  std::string_view text_;
  const regex::Subject* subject_;
  const std::vector<KeyBlock>* blocks_;
  std::size_t block_ = 0;  // the first block that does not end before the match
  std::size_t from_ = 0;
  std::size_t limit_ = 0;
  Span whole_{};
  std::optional<Span> secret_;
};

// Takes a value unless it shares a byte with, or touches, a value taken
// before (`values`, disjoint and in rising order). Two values meet where
// two rules read the same quotes differently, as in  passwd:"KEY='a:"b'  :
// joined, the mask would take the quote that closes the one and leave the
// other's, and a second masking would read a different value.
bool take_value(std::vector<Span>& values, Span value) {
  const auto after = std::lower_bound(values.begin(), values.end(), value.begin,
                                      [](const Span& v, std::size_t at) { return v.end < at; });
  if (after != values.end() && after->begin <= value.end) return false;
  values.insert(after, value);
  return true;
}

}  // namespace

SecretSpans find_secret_spans(std::string_view text) {
  if (text.empty()) return {};
  const SecretScan& scan = secret_scan();
  // Most large texts hold none of the strings a secret starts with or is
  // named by, and are not read by the set at all.
  if (!scan.prefilter.may_match(text)) return {};
  const regex::Subject subject(text);
  const std::vector<regex::SetVerdict> verdicts = scan.set.verdicts(subject);
  const auto may_match = [&](std::size_t k) {
    return verdicts[k] != regex::SetVerdict::kCannotMatch;
  };

  // The key blocks first: what stands in one belongs to the key, and the
  // other rules read the text around them only, as they will read it again
  // once the blocks are masked. A block passes over the blocks it holds.
  std::vector<KeyBlock> blocks;
  for (std::size_t k = 0; k < scan.rules.size(); ++k) {
    if (scan.rules[k].part != SecretPart::kBlock || !may_match(k)) continue;
    for (std::size_t from = 0; from < text.size();) {
      const std::optional<regex::Match> match = scan.rules[k].regex.find(subject, from);
      if (!match) break;
      blocks.push_back(key_block(text, match->whole()));
      from = blocks.back().region.end;
    }
  }
  // Blocks of several rules: the first that opens keeps the text it covers.
  std::sort(blocks.begin(), blocks.end(),
            [](const KeyBlock& a, const KeyBlock& b) { return a.region.begin < b.region.begin; });
  SecretSpans out;
  for (const KeyBlock& block : blocks)
    if (out.blocks.empty() || block.region.begin >= out.blocks.back().region.end)
      out.blocks.push_back(block);

  // The other rules read the text together, from left to right, so that of
  // two values that share bytes the one whose match begins first is taken.
  std::vector<RuleCursor> live;
  for (std::size_t k = 0; k < scan.rules.size(); ++k) {
    if (scan.rules[k].part == SecretPart::kBlock || !may_match(k)) continue;
    RuleCursor cursor(scan.rules[k], text, subject, out.blocks);
    if (cursor.find(0)) live.push_back(std::move(cursor));
  }
  std::vector<Span> others;
  std::vector<Span> values;  // the values taken, in rising order
  while (!live.empty()) {
    // The match that begins first; of two at one offset, the earlier rule's.
    auto first = std::min_element(live.begin(), live.end(), [](const auto& a, const auto& b) {
      return a.whole().begin < b.whole().begin;
    });
    bool taken = false;
    if (const std::optional<Span>& secret = first->secret()) {
      taken = first->part() != SecretPart::kValue || take_value(values, *secret);
      if (taken) others.push_back(*secret);
    }
    if (!first->find(first->resume(taken))) live.erase(first);
  }
  std::sort(others.begin(), others.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  join_touching(others);
  out.others = std::move(others);
  return out;
}

void join_touching(std::vector<Span>& spans) {
  std::size_t kept = 0;
  for (std::size_t k = 0; k < spans.size(); ++k) {
    if (kept > 0 && spans[k].begin <= spans[kept - 1].end) {
      spans[kept - 1].end = std::max(spans[kept - 1].end, spans[k].end);
    } else {
      spans[kept++] = spans[k];
    }
  }
  spans.resize(kept);
}

}  // namespace quillfen
