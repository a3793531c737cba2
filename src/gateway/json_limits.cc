#include "gateway/json_limits.h"

#include "base/memory_return.h"

namespace quillfen {

std::optional<nlohmann::json> parse_json_body(std::string_view text) {
  // A large body's buffers are freed when its request ends: memory to give
  // back once the requests have quietened down.
  note_large_text(text.size());
  return read_json(text, JsonReadLimits{}, nullptr);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillfen
