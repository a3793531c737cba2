// Reading JSON text from outside the program with its cost bounded.
//
// The JSON library's own reader builds any document it is given: a body of
// a few megabytes of "[{},{},...]" becomes millions of values of a hundred
// bytes and more each, and serialising, copying and comparing a value
// recurse once per level on threads with small stacks. This reader counts
// the values (every array element, every object member, the top-level
// value) and the nesting as it reads, and gives up at the bound, so what a
// document can cost is bounded whatever its shape.
//
// Records: a member that occurs twice in one object cannot be resolved by
// taking either value, so read_json_marking_repeats keeps it as a marker
// that the record's reader refuses, while a member the reader does not know
// may repeat freely, since it is skipped anyway. The marker is a discarded
// value (`is_discarded()`), which no JSON text can produce; it survives
// copies of the value.
#ifndef QUILLFEN_JSON_JSON_READER_H
#define QUILLFEN_JSON_JSON_READER_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillfen {

// The defaults are the bounds for bodies that arrive from the network: far
// more values than any agent's call holds (a hook call of a large edit has
// a value per changed line), and few enough that the parsed value stays in
// the tens of megabytes whatever the body's shape.
struct JsonReadLimits {
  int max_depth = 128;                // the top-level value counts one
  std::size_t max_values = 1u << 19;  // values of any kind, containers included
};

// The value of `text` (one JSON value with white space around it), or
// nothing with `*error` set: malformed JSON, a number out of range, nesting
// deeper than the limit or more values than it. A member that occurs twice
// takes its last value, as in the JSON library's own reader.
std::optional<nlohmann::json> read_json(std::string_view text, const JsonReadLimits& limits,
                                        std::string* error);

// The same, with members that occur twice in one object marked.
std::optional<nlohmann::json> read_json_marking_repeats(std::string_view text, int max_depth,
                                                        std::string* error);

// Whether a member's value is the marker of a member that occurred twice.
inline bool is_repeated_member(const nlohmann::json& value) { return value.is_discarded(); }

}  // namespace quillfen

#endif  // QUILLFEN_JSON_JSON_READER_H
