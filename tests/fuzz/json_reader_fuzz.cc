// The bounded JSON reader against the JSON library's own reader: whatever
// ours accepts the library accepts as the same value; ours refuses only
// what the library refuses too, or what passes its documented limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  JsonReadLimits limits;
  limits.max_depth = 64;
  limits.max_values = 4096;
  std::string error;
  const std::optional<nlohmann::json> ours = read_json(text, limits, &error);
  const nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  if (ours) {
    FUZZ_CHECK("json-accepts-only-json", !theirs.is_discarded());
    FUZZ_CHECK("json-same-value", theirs.is_discarded() || *ours == theirs);
  } else if (!theirs.is_discarded()) {
    FUZZ_CHECK("json-refuses-only-past-a-limit", error == "recursion limit exceeded" ||
                                                     error == "too many values" ||
                                                     error == "number out of range");
  }
  (void)read_json_marking_repeats(text, 64, nullptr);
  return 0;
}
