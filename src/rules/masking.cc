#include "rules/masking.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "base/large_text.h"
#include "base/utf8.h"
#include "internal/secret_spans.h"
#include "rules/regex/regex.h"

namespace quillfen {
namespace {

// Group 1: indentation, optional "export", the name, "=" and the blanks
// around it. Group 2: the value up to the end of its line. \s includes line
// breaks, so a line that ends right after "=" takes the next line's text as
// its value: a secret wrapped onto the next line is still masked.
constexpr const char* kAssignmentPattern =
    R"((?m)^(\s*(?:export\s+)?[A-Za-z_][A-Za-z0-9_]*\s*=\s*)([^\r\n]*))";

constexpr std::string_view kMask = "********";
constexpr std::size_t kMaskedLengthLimit = 11;  // longer values keep a prefix
constexpr std::size_t kKeptPrefix = 4;

const regex::Regex* assignment_regex() {
  static const std::optional<regex::Regex> compiled =
      regex::Regex::compile(kAssignmentPattern);
  return compiled ? &*compiled : nullptr;
}

void append_masked(std::string& out, std::string_view secret) {
  if (utf8::length(secret) > kMaskedLengthLimit) {
    push_first_chars(out, secret, kKeptPrefix);
  }
  out += kMask;
}

void append_masked_value(std::string& out, std::string_view value) {
  std::size_t rest_begin = 0;
  for (std::size_t pos = 0; pos < value.size();) {
    if (!utf8::is_white_space(utf8::decode(value, pos))) break;
    rest_begin = pos;
  }
  out += value.substr(0, rest_begin);
  const std::string_view rest = value.substr(rest_begin);
  if (rest.empty()) return;

  const bool quoted = rest.size() >= 2 && rest.front() == rest.back() &&
                      (rest.front() == '\'' || rest.front() == '"');
  if (quoted) {
    out += rest.front();
    append_masked(out, rest.substr(1, rest.size() - 2));
    out += rest.back();
  } else {
    append_masked(out, rest);
  }
}

// One replacement in a text: the bytes of `span` give way to `with`.
struct Edit {
  regex::Span span;
  std::string with;
};

// The values of the assignment lines, each with its masked form.
std::vector<Edit> assignment_edits(std::string_view text) {
  std::vector<Edit> edits;
  const regex::Regex* re = assignment_regex();
  // Every assignment line holds an "=": a text without one, such as most
  // large tool output, is not read by the expression at all.
  if (re == nullptr || text.find('=') == std::string_view::npos) return edits;
  const regex::Subject subject(text);
  re->for_each_match(subject, [&](const regex::Match& match) {
    const regex::Span value = *match.groups[2];
    Edit edit{value, {}};
    append_masked_value(edit.with, text.substr(value.begin, value.size()));
    edits.push_back(std::move(edit));
    return true;
  });
  return edits;
}

// The secrets that the rules find, masked, where no assignment line is:
// those keep their own masking, and a secret that reaches into one (a key
// body with an assignment line in it) is masked up to the end of the line
// before it. Both lists are in rising order; the result too.
std::vector<Edit> secret_edits(std::string_view text, const std::vector<Edit>& assignments) {
  std::vector<Edit> edits;
  const auto add = [&](std::size_t begin, std::size_t end) {
    const std::string_view piece = utf8::trim_end(text.substr(begin, end - begin));
    if (piece.empty()) return;
    Edit edit{regex::Span{begin, begin + piece.size()}, {}};
    append_masked(edit.with, piece);
    edits.push_back(std::move(edit));
  };
  std::size_t next = 0;  // the first assignment that may still overlap
  for (const regex::Span& secret : find_secret_spans(text)) {
    std::size_t begin = secret.begin;
    while (begin < secret.end) {
      while (next < assignments.size() && assignments[next].span.end <= begin) ++next;
      if (next == assignments.size() || assignments[next].span.begin >= secret.end) {
        add(begin, secret.end);
        break;
      }
      const std::size_t value = assignments[next].span.begin;
      const std::size_t line_break = value > begin ? text.rfind('\n', value - 1) : text.npos;
      if (line_break != text.npos && line_break >= begin) add(begin, line_break);
      begin = assignments[next].span.end;
    }
  }
  return edits;
}

// The text with the edits made; they are in rising order and do not
// overlap.
std::string edited(std::string_view text, const std::vector<Edit>& edits) {
  // Masked values can be longer than the values ("ab" becomes "********"):
  // the exact size is reserved, so that a long text is copied only once.
  std::size_t size = text.size();
  for (const Edit& edit : edits) size += edit.with.size() - edit.span.size();
  std::string out;
  reserve_text(out, size);
  std::size_t copied = 0;  // text before this offset is already in `out`
  for (const Edit& edit : edits) {
    out += text.substr(copied, edit.span.begin - copied);
    out += edit.with;
    copied = edit.span.end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

std::optional<std::string> mask_secret_assignments(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return edited(*text, assignment_edits(*text));
}

std::optional<std::string> mask_secrets(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Both kinds are found in the text as it was sent; an assignment line is
  // masked as it always was, whatever a rule finds in it.
  std::vector<Edit> assignments = assignment_edits(*text);
  std::vector<Edit> secrets = secret_edits(*text, assignments);
  if (secrets.empty()) return edited(*text, assignments);
  std::vector<Edit> all;
  all.reserve(assignments.size() + secrets.size());
  std::merge(std::make_move_iterator(assignments.begin()),
             std::make_move_iterator(assignments.end()),
             std::make_move_iterator(secrets.begin()), std::make_move_iterator(secrets.end()),
             std::back_inserter(all),
             [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });
  return edited(*text, all);
}

std::optional<std::string> truncate_log_output(std::optional<std::string> text) {
  if (!text) return text;
  if (utf8::prefix(*text, kLogOutputLimit).size() == text->size()) return text;
  std::string cut;
  push_first_chars(cut, *text, kLogOutputLimit);
  return cut;
}

void push_first_chars(std::string& target, std::string_view source,
                      std::size_t limit) {
  target += utf8::prefix(source, limit);
}

}  // namespace quillfen
