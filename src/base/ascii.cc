/*
 * Lowers and compares texts byte by byte through to_lower, which changes only A-Z, so no locale
 * takes part.
 */
#include "base/ascii.h"

namespace quillfen::ascii {
namespace {

constexpr char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string lower(std::string_view text) {
  std::string out(text);
  lower_in_place(out);
  return out;
}

void lower_in_place(std::string& text) {
  for (char& c : text) c = to_lower(c);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // Lowering never changes a length, so texts of different sizes cannot be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quillfen::ascii
