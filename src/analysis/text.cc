#include "analysis/text.h"

#include "base/utf8.h"

namespace quillfen::analysis_text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
