// ASCII case and character classes, for the protocol words, names and
// rule keywords that compare without regard to ASCII case. Bytes outside
// A-Z are left as they are, so byte positions never move and UTF-8 text
// passes through unchanged.
#ifndef QUILLFEN_BASE_ASCII_H
#define QUILLFEN_BASE_ASCII_H

#include <string>
#include <string_view>

namespace quillfen::ascii {

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// The text with A-Z lowered.
std::string lower(std::string_view text);
// The same in place, for a text that is the caller's own.
void lower_in_place(std::string& text);

// Whether the two texts are equal once A-Z are lowered in both.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace quillfen::ascii

#endif  // QUILLFEN_BASE_ASCII_H
