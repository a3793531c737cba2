// Line handling shared by the merges of the agents' files: a text is split
// at "\n" with a "\r" before it removed, and a final "\n" does not start
// another line (so an empty text has no lines).
#ifndef QUILLFEN_AGENTS_TEXT_LINES_H
#define QUILLFEN_AGENTS_TEXT_LINES_H

#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

std::vector<std::string_view> split_lines(std::string_view text);

// Where each line lies in the text: its content is [begin, end) (without
// the line break), and the next line starts at `next` (the text's size for
// the last line).
struct LineSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};
std::vector<LineSpan> line_spans(std::string_view text);

// The lines [begin, end) joined with "\n" (no final one).
std::string join_lines(const std::vector<std::string_view>& lines, std::size_t begin,
                       std::size_t end);
std::string join_lines(const std::vector<std::string_view>& lines);

// Appends "\n" unless the text already ends with one (so "" becomes "\n").
std::string ensure_trailing_newline(std::string text);

// The text without the Unicode white space at its end.
std::string_view trim_end(std::string_view text);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_TEXT_LINES_H
