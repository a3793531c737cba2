// Parsing of JSON that arrives from the network, with the reader's bounds
// (json/json_reader.h): a document nested deeper than kMaxJsonDepth, or
// holding more than kMaxJsonValues values, is treated exactly like text
// that is not JSON.
#ifndef QUILLFEN_GATEWAY_JSON_LIMITS_H
#define QUILLFEN_GATEWAY_JSON_LIMITS_H

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/json_reader.h"

namespace quillfen {

inline constexpr std::size_t kMaxJsonDepth = JsonReadLimits{}.max_depth;
inline constexpr std::size_t kMaxJsonValues = JsonReadLimits{}.max_values;

// The parsed value, or none when `text` is not one JSON document (an empty
// text included), is nested too deeply or holds too many values.
std::optional<nlohmann::json> parse_json_body(std::string_view text);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of
// failing.
std::string compact_json(const nlohmann::json& value);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_JSON_LIMITS_H
