// Small text helpers of the analysis: character positions in UTF-8 text.
// Characters are Unicode scalar values as base/utf8.h decodes them.
#ifndef QUILLFEN_ANALYSIS_TEXT_H
#define QUILLFEN_ANALYSIS_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::analysis_text {

// The byte offset of every character's start, then text.size().
std::vector<std::size_t> char_starts(std::string_view text);

// The text trimmed of Unicode white space at both ends, as a copy.
std::string trimmed(std::string_view text);

}  // namespace quillfen::analysis_text

#endif  // QUILLFEN_ANALYSIS_TEXT_H
