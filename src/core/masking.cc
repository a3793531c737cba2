#include "core/masking.h"

#include "core/regex.h"
#include "core/secret_spans.h"
#include "core/utf8.h"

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

std::string mask_assignments(std::string_view text) {
  const regex::Regex* re = assignment_regex();
  if (re == nullptr) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this offset is already in `out`
  const regex::Subject subject(text);
  re->for_each_match(subject, [&](const regex::Match& match) {
    const regex::Span head = *match.groups[1];
    const regex::Span value = *match.groups[2];
    out += text.substr(copied, head.end - copied);
    append_masked_value(out, text.substr(value.begin, value.size()));
    copied = value.end;
    return true;
  });
  out += text.substr(copied);
  return out;
}

// The text with every span masked; the spans are in rising order and do
// not overlap.
std::string mask_spans(std::string_view text, const std::vector<regex::Span>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const regex::Span& span : spans) {
    out += text.substr(copied, span.begin - copied);
    append_masked(out, text.substr(span.begin, span.size()));
    copied = span.end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace

std::optional<std::string> mask_secrets(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // The assignment lines first, as they always were; the rules then find
  // the rest. A value the first step masked is left as it is by the second,
  // since a masked text masks to itself.
  std::string assignments_masked = mask_assignments(*text);
  const std::vector<regex::Span> spans = find_secret_spans(assignments_masked);
  if (spans.empty()) return assignments_masked;
  return mask_spans(assignments_masked, spans);
}

std::optional<std::string> mask_secret_assignments(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return mask_assignments(*text);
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
