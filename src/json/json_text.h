// Writing JSON text straight from record members, without building a JSON
// value first: a row of tens of megabytes is then escaped once, into its
// final buffer, instead of being copied into a value, sanitised and dumped.
//
// The text is exactly what the JSON library's compact dump writes for the
// same value, so answers and stream messages do not change with the way
// they are made.
#ifndef QUILLFEN_JSON_JSON_TEXT_H
#define QUILLFEN_JSON_JSON_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Appends `text` as a JSON string (quotes included). Bytes that are not
// well-formed UTF-8 come out as U+FFFD; '"', '\\' and the control
// characters are escaped as the JSON library escapes them.
void append_json_string(std::string& out, std::string_view text);
inline void append_json_string(std::string& out, const std::string& text) {
  append_json_string(out, std::string_view(text));
}

// The same, or null for an absent text.
void append_json_string(std::string& out, const std::optional<std::string>& text);

// Appends a JSON member name with its colon: "name":
void append_json_key(std::string& out, std::string_view name);

// How many bytes from `from` on are printable ASCII other than '"' and
// '\\': bytes that a JSON string holds as they are, both ways. Reads eight
// bytes at a time.
std::size_t plain_json_bytes(std::string_view text, std::size_t from);

}  // namespace quillfen

#endif  // QUILLFEN_JSON_JSON_TEXT_H
