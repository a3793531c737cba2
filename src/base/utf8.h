// UTF-8 helpers shared by the masking, the path and command parsing and the
// regular-expression layer. Invalid input is never an error: a byte that does
// not start a well-formed sequence decodes as U+FFFD and counts as one
// character of one byte.
#ifndef QUILLFEN_BASE_UTF8_H
#define QUILLFEN_BASE_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace quillfen::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos` past it. `pos` must be
// below text.size().
char32_t decode(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of `c` (U+FFFD for a surrogate or a value above
// U+10FFFF).
void append(std::string& out, char32_t c);

// Number of characters (as decode counts them).
std::size_t length(std::string_view text);

// The longest prefix of at most `n` characters; never splits a character.
std::string_view prefix(std::string_view text, std::size_t n);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view text);

// Unicode White_Space (the ASCII ones are tab, LF, VT, FF, CR and space).
bool is_white_space(char32_t c);

// The text without the White_Space at its start (trim_start), at its end
// (trim_end) or at both ends (trim). trim_end reads only the characters it
// removes and the one it stops at, from the end backwards, and finds the same
// characters as decoding from the start would.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace quillfen::utf8

#endif  // QUILLFEN_BASE_UTF8_H
