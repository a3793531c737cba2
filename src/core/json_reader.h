// Reading JSON text whose objects are records: a member that occurs twice in
// one object cannot be resolved by taking either value, so it is kept as a
// marker that the record's reader refuses, while a member the reader does
// not know may repeat freely, since it is skipped anyway.
//
// The marker is a discarded value (`is_discarded()`), which no JSON text
// can produce; it survives copies of the value.
#ifndef QUILLFEN_CORE_JSON_READER_H
#define QUILLFEN_CORE_JSON_READER_H

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

// The value of `text` (one JSON value with white space around it), or
// nothing with `*error` set: malformed JSON, a number out of range, or
// nesting deeper than `max_depth` levels (the top-level value counts one).
std::optional<nlohmann::json> read_json_marking_repeats(std::string_view text, int max_depth,
                                                        std::string* error);

// Whether a member's value is the marker of a member that occurred twice.
inline bool is_repeated_member(const nlohmann::json& value) { return value.is_discarded(); }

}  // namespace quillfen

#endif  // QUILLFEN_CORE_JSON_READER_H
