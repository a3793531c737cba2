// What the fuzz targets share: a failed property ends the run like a crash,
// with a line that says which, so that libFuzzer keeps the input; and the
// properties known to fail until a mend lands, which a run may be told to
// leave unchecked (the code still runs, so crashes and sanitizer findings
// still count).
#ifndef QUILLFEN_TESTS_FUZZ_FUZZ_SUPPORT_H
#define QUILLFEN_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace quillfen::fuzz {

// QUILLFEN_FUZZ_PENDING holds the names of the pending properties,
// separated by commas or blanks (scripts/fuzz fills it from
// tests/fuzz/pending.txt).
inline bool pending(std::string_view property) {
  static const std::string list = [] {
    const char* value = std::getenv("QUILLFEN_FUZZ_PENDING");
    return std::string(value == nullptr ? "" : value);
  }();
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find_first_of(", \t\n", pos);
    if (end == std::string::npos) end = list.size();
    if (std::string_view(list).substr(pos, end - pos) == property) return true;
    pos = end + 1;
  }
  return false;
}

[[noreturn]] inline void property_failed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "\nproperty failed: %s (%s:%d)\n", property, file, line);
  std::abort();
}

}  // namespace quillfen::fuzz

// Checks `condition`, the property named `property`, unless it is pending.
#define FUZZ_CHECK(property, condition)                                \
  do {                                                                 \
    if (!(condition) && !::quillfen::fuzz::pending(property))          \
      ::quillfen::fuzz::property_failed(property, __FILE__, __LINE__); \
  } while (0)

#endif  // QUILLFEN_TESTS_FUZZ_FUZZ_SUPPORT_H
