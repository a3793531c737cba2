// Parsing of JSON that arrives from the network.
//
// The JSON library's parser is fine with any depth, but serialising,
// copying and comparing a value recurse once per level, and every gateway
// thread runs on a 512 KiB stack. A document nested deeper than
// kMaxJsonDepth is therefore treated exactly like text that is not JSON.
#ifndef QUILLFEN_GATEWAY_JSON_LIMITS_H
#define QUILLFEN_GATEWAY_JSON_LIMITS_H

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

inline constexpr std::size_t kMaxJsonDepth = 128;

// True when no array or object in `text` is nested more than `limit`
// levels deep (brackets inside strings do not count). Works on any bytes,
// valid JSON or not.
bool json_depth_within(std::string_view text, std::size_t limit);

// The parsed value, or none when `text` is not one JSON document (an empty
// text included) or is nested too deeply.
std::optional<nlohmann::json> parse_json_body(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of
// failing.
std::string compact_json(const nlohmann::json& value);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_JSON_LIMITS_H
