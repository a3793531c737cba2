// Settings loading on any file text. Properties: a text taken as settings
// is a JSON text as the JSON library reads it; the record written back and
// read again is the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillfen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<AppSettings> parsed = parse_settings_text(text);
  if (!parsed) return 0;
  // The JSON library stops at a NUL byte, so a text with one is checked up
  // to its end by hand.
  FUZZ_CHECK("settings-only-json",
             text.find('\0') == std::string_view::npos && nlohmann::json::accept(text));
  const AppSettings normal = normalize_app_settings(*parsed);
  const std::optional<AppSettings> again = parse_settings_text(settings_to_text(normal));
  FUZZ_CHECK("settings-round-trip", again && normalize_app_settings(*again) == normal);
  return 0;
}
