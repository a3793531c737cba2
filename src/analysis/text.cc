/*
 * Steps through UTF-8 text one decoded character at a time, so character n covers bytes starts[n]
 * up to starts[n + 1]; "aé" gives 0, 1, 3.
 */
#include "analysis/text.h"

#include "base/utf8.h"

namespace quillfen::analysis_text {

std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    utf8::decode(text, pos);
  }
  starts.push_back(text.size());
  return starts;
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

}  // namespace quillfen::analysis_text
