#include "rules/masking.h"

#include <algorithm>
#include <cstdint>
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
  static const std::optional<regex::Regex> compiled = regex::Regex::compile(kAssignmentPattern);
  return compiled ? &*compiled : nullptr;
}

// Where a masked form goes: onto the text being written, or only into a
// count of its bytes, so that the exact size of a masked text is known
// before a byte of it is written.
struct ByteCount {
  std::size_t size = 0;
  ByteCount& operator+=(std::string_view bytes) {
    size += bytes.size();
    return *this;
  }
  ByteCount& operator+=(char) {
    ++size;
    return *this;
  }
};

template <class Out>
void append_masked(Out& out, std::string_view secret) {
  if (utf8::length(secret) > kMaskedLengthLimit) out += utf8::prefix(secret, kKeptPrefix);
  out += kMask;
}

template <class Out>
void append_masked_value(Out& out, std::string_view value) {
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

// One replacement in a text: the bytes of `span` give way to their masked
// form. Only where and how are kept, never the masked bytes themselves: a
// large configuration file has an edit on every line, and the lists of
// edits are sorted, merged and filtered before the text is written.
struct Edit {
  enum class Form : std::uint8_t {
    kValue,  // the value of an assignment line (append_masked_value)
    kWhole,  // a secret masked as a whole (append_masked)
  };
  regex::Span span;
  // For the value of an assignment line: where the line's match begins (its
  // indentation, then the name); else the span's own begin.
  std::size_t line = 0;
  Form form = Form::kWhole;
};

template <class Out>
void append_replacement(Out& out, std::string_view text, const Edit& edit) {
  const std::string_view bytes = text.substr(edit.span.begin, edit.span.size());
  if (edit.form == Edit::Form::kValue) {
    append_masked_value(out, bytes);
  } else {
    append_masked(out, bytes);
  }
}

// The values of the assignment lines.
std::vector<Edit> assignment_edits(std::string_view text) {
  std::vector<Edit> edits;
  const regex::Regex* re = assignment_regex();
  // Every assignment line holds an "=": a text without one, such as most
  // large tool output, is not read by the expression at all.
  if (re == nullptr || text.find('=') == std::string_view::npos) return edits;
  const regex::Subject subject(text);
  re->for_each_match(subject, [&](const regex::Match& match) {
    edits.push_back(Edit{*match.groups[2], match.whole().begin, Edit::Form::kValue});
    return true;
  });
  return edits;
}

// A piece of the text masked as a whole, without the white space at its
// ends: a mask never swallows a line break.
std::optional<Edit> masked_piece(std::string_view text, std::size_t begin, std::size_t end) {
  const std::string_view piece = utf8::trim(text.substr(begin, end - begin));
  if (piece.empty()) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(piece.data() - text.data());
  return Edit{regex::Span{at, at + piece.size()}, at, Edit::Form::kWhole};
}

// What a key block leaves of a span: the block masks its own text whole,
// assignment lines included, and keeps its two marker lines readable so that
// a masked text is read the same way again. A span that reaches into a
// block keeps only what lies before the block's opening marker; nothing when
// it begins inside one. `blocks` are in rising order; `first` is the first
// block that may still overlap, moved on as the spans rise.
std::optional<regex::Span> before_blocks(regex::Span span, const std::vector<KeyBlock>& blocks,
                                         std::size_t& first) {
  while (first < blocks.size() && blocks[first].region.end <= span.begin) ++first;
  if (first == blocks.size() || blocks[first].region.begin >= span.end) return span;
  if (span.begin >= blocks[first].region.begin) return std::nullopt;
  return regex::Span{span.begin, blocks[first].region.begin};
}

// The assignment edits as the key blocks leave them: a line in a block is
// the block's; a value that reaches into one (it holds the opening marker)
// is masked up to the marker. A value that begins with the marker leaves an
// empty edit, so that a secret in the line's name is still found there.
std::vector<Edit> outside_blocks(std::string_view text, std::vector<Edit> assignments,
                                 const std::vector<KeyBlock>& blocks) {
  if (blocks.empty()) return assignments;
  std::vector<Edit> out;
  std::size_t first = 0;
  for (Edit& edit : assignments) {
    while (first < blocks.size() && blocks[first].region.end <= edit.line) ++first;
    if (first == blocks.size() || blocks[first].region.begin >= edit.span.end) {
      out.push_back(std::move(edit));
      continue;
    }
    const std::size_t marker = blocks[first].region.begin;
    if (edit.line >= marker) continue;
    // The name and "=" stand before the marker, so the value begins there
    // at the latest.
    auto piece = masked_piece(text, edit.span.begin, marker);
    if (!piece) piece = Edit{regex::Span{edit.span.begin, edit.span.begin}, 0, Edit::Form::kValue};
    piece->line = edit.line;
    out.push_back(std::move(*piece));
  }
  return out;
}

// A secret that stands as the name of an assignment line (a token written
// as NAME=value) is masked together with the rest of the line, value
// included: masked, the name no longer reads as one, and a second masking
// must find the line as the first one left it. Such assignments leave
// `assignments`; `secrets` are left as they are masked, in rising order.
void take_masked_names(std::vector<regex::Span>& secrets, std::vector<Edit>& assignments) {
  std::size_t k = 0;
  std::size_t kept = 0;
  bool grown = false;
  for (const Edit& assignment : assignments) {
    while (k < secrets.size() && secrets[k].end <= assignment.line) ++k;
    if (k < secrets.size() && secrets[k].begin < assignment.span.begin) {
      secrets[k].end = std::max(secrets[k].end, assignment.span.end);
      grown = true;
      continue;
    }
    assignments[kept++] = assignment;
  }
  assignments.resize(kept);
  // A grown secret may now reach over the ones after it.
  if (grown) join_touching(secrets);
}

// The other secrets that the rules find (`found`, taken), masked, where no
// key block and no assignment line is: those keep their own masking, and a
// secret that reaches into an assignment line is masked up to the end of
// the line before it. All lists are in rising order; the result too.
std::vector<Edit> secret_edits(std::string_view text, SecretSpans& found,
                               std::vector<Edit>& assignments) {
  std::vector<Edit> edits;
  edits.reserve(found.blocks.size() + found.others.size());
  const auto add = [&](std::size_t begin, std::size_t end) {
    if (auto piece = masked_piece(text, begin, end)) edits.push_back(*piece);
  };
  for (const KeyBlock& block : found.blocks) add(block.body.begin, block.body.end);
  std::vector<regex::Span>& others = found.others;
  std::size_t kept = 0;
  std::size_t first_block = 0;
  for (const regex::Span& span : others)
    if (auto secret = before_blocks(span, found.blocks, first_block)) others[kept++] = *secret;
  others.resize(kept);
  take_masked_names(others, assignments);
  std::size_t next = 0;  // the first assignment that may still overlap
  for (const regex::Span& secret : others) {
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
  // The block bodies come first; the pieces of the others rise after them.
  if (!found.blocks.empty())
    std::sort(edits.begin(), edits.end(),
              [](const Edit& a, const Edit& b) { return a.span.begin < b.span.begin; });
  return edits;
}

// Calls `visit` for the edits of both lists, each in rising order, in
// rising order together; of two that begin at one offset, `a`'s first.
template <class Visit>
void for_each_in_order(const std::vector<Edit>& a, const std::vector<Edit>& b, Visit visit) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && !(b[j].span.begin < a[i].span.begin))) {
      visit(a[i++]);
    } else {
      visit(b[j++]);
    }
  }
}

// The text with the edits of both lists made; together they are in rising
// order and do not overlap.
std::string edited(std::string_view text, const std::vector<Edit>& edits,
                   const std::vector<Edit>& more = {}) {
  // Masked values can be longer than the values ("ab" becomes "********"):
  // the exact size is reserved, so that a long text is copied only once.
  ByteCount masked;
  std::size_t replaced = 0;
  for_each_in_order(edits, more, [&](const Edit& edit) {
    append_replacement(masked, text, edit);
    replaced += edit.span.size();
  });
  std::string out;
  reserve_text(out, text.size() - replaced + masked.size);
  std::size_t copied = 0;  // text before this offset is already in `out`
  for_each_in_order(edits, more, [&](const Edit& edit) {
    out += text.substr(copied, edit.span.begin - copied);
    append_replacement(out, text, edit);
    copied = edit.span.end;
  });
  out += text.substr(copied);
  return out;
}

}  // namespace

std::optional<std::string> mask_secret_assignments(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return edited(*text, assignment_edits(*text));
}

std::optional<std::string> mask_secrets(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Both kinds are found in the text as it was sent; an assignment line is
  // masked as it always was, whatever a rule finds in it, unless it stands
  // in a key block.
  SecretSpans found = find_secret_spans(*text);
  std::vector<Edit> assignments = outside_blocks(*text, assignment_edits(*text), found.blocks);
  const std::vector<Edit> secrets = secret_edits(*text, found, assignments);
  return edited(*text, assignments, secrets);
}

std::optional<std::string> truncate_log_output(std::optional<std::string> text) {
  if (!text) return text;
  if (utf8::prefix(*text, kLogOutputLimit).size() == text->size()) return text;
  std::string cut;
  push_first_chars(cut, *text, kLogOutputLimit);
  return cut;
}

void push_first_chars(std::string& target, std::string_view source, std::size_t limit) {
  target += utf8::prefix(source, limit);
}

}  // namespace quillfen
