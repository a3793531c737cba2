// Translating an expression of our dialect into RE2's syntax (internal to
// the regex layer).
//
// \s and \S become explicit classes of the White_Space set. With a marker,
// \b becomes that marker character, every atom that consumes a character may
// first skip one marker, no atom can consume the marker itself, and $ and \z
// may skip the marker after a final word character; regex.cc explains why.
#ifndef QUILLFEN_CORE_REGEX_TRANSLATE_H
#define QUILLFEN_CORE_REGEX_TRANSLATE_H

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::regex {

struct Translation {
  std::string pattern;        // in RE2 syntax
  bool uses_boundary = false;  // the expression has a \b
};

// `dot_all` is the mode in force at the start; `marker` 0 translates without
// the \b rewriting (and then only tells whether the expression uses \b).
// Nothing when the expression does not compile or uses what we do not offer.
std::optional<Translation> translate_pattern(std::string_view pattern, bool dot_all,
                                             char32_t marker);

}  // namespace quillfen::regex

#endif  // QUILLFEN_CORE_REGEX_TRANSLATE_H
