/*
 * Splits text into lines by byte offsets and joins them again with plain "\n". split_lines is
 * built on line_spans, and its views, like those of trim_end, point into the caller's text, which
 * must outlive them.
 */
#include "agents/text_lines.h"

#include "base/utf8.h"

namespace quillfen {

std::vector<LineSpan> line_spans(std::string_view text) {
  std::vector<LineSpan> spans;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    // Only a "\r" before a real "\n" is dropped; one that ends the text without a break stays
    // content. "a\r\nb" gives {0, 1, 3} and {3, 4, 4}.
    if (next != end && end > pos && text[end - 1] == '\r') --end;
    spans.push_back({pos, end, next});
    pos = next;
  }
  return spans;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (const LineSpan& span : line_spans(text))
    lines.push_back(text.substr(span.begin, span.end - span.begin));
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin,
                       std::size_t end) {
  std::string text;
  for (std::size_t i = begin; i < end; ++i) {
    if (i > begin) text += '\n';
    text += lines[i];
  }
  return text;
}

std::string join_lines(const std::vector<std::string_view>& lines) {
  return join_lines(lines, 0, lines.size());
}

std::string ensure_trailing_newline(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string_view trim_end(std::string_view text) {
  std::string_view both = utf8::trim(text);
  if (both.empty()) return both;
  // The pointer difference is the leading white space, kept here: "  a " gives 2 + 1 = 3 bytes.
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

}  // namespace quillfen
