// Parsing of JSON that arrives from the network.
//
// The JSON library's parser is fine with any depth, but serialising,
// copying and comparing a value recurse once per level, and every gateway
// thread runs on a 512 KiB stack; and a body made of millions of tiny
// values would cost the parser many times its size. A document nested
// deeper than kMaxJsonDepth, or holding more than kMaxJsonValues values, is
// therefore treated exactly like text that is not JSON.
#ifndef QUILLFEN_GATEWAY_JSON_LIMITS_H
#define QUILLFEN_GATEWAY_JSON_LIMITS_H

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

inline constexpr std::size_t kMaxJsonDepth = 128;
// Far more than any agent's call holds (a hook call of a large edit has a
// value per changed line), and few enough that the parsed value stays in
// the tens of megabytes whatever the body's shape.
inline constexpr std::size_t kMaxJsonValues = 1u << 19;

// The parsed value, or none when `text` is not one JSON document (an empty
// text included), is nested too deeply or holds too many values.
std::optional<nlohmann::json> parse_json_body(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of
// failing.
std::string compact_json(const nlohmann::json& value);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_JSON_LIMITS_H
