// Translating an expression of our dialect into RE2's syntax (internal to
// the regex layer).
//
// \s and \S become explicit classes of the White_Space set. What becomes of
// \b depends on the form asked for:
//   - kNative keeps RE2's own \b, whose word characters are ASCII only: exact
//     on texts whose word characters are all ASCII;
//   - kMarker turns it into the marker character: every atom that consumes a
//     character may first skip one marker, no atom can consume the marker
//     itself, and $ and \z may skip the marker after a final word character;
//     regex.cc explains why;
//   - kMarkerOrNative treats markers as kMarker does but lets \b be either
//     RE2's own or a marker: on a text marked only where RE2's \b misses a
//     boundary, the expression matches wherever the original does and
//     possibly elsewhere, which is what a prefilter may do.
#ifndef QUILLFEN_RULES_REGEX_TRANSLATE_H
#define QUILLFEN_RULES_REGEX_TRANSLATE_H

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::regex {

struct Translation {
  std::string pattern;         // in RE2 syntax
  bool uses_boundary = false;  // the expression has a \b
};

enum class BoundaryForm { kNative, kMarker, kMarkerOrNative };

// The expression with the inline flag group that switches the modes on.
std::string with_flag_prefix(std::string_view pattern, bool case_insensitive, bool multi_line,
                             bool dot_all);

// Why an expression was refused.
struct TranslationError {
  std::string message;
  // A \b where the marked text cannot give it its meaning: inside a
  // repeated group, or two that can stand at one position.
  bool unsupported_boundary = false;
};

// `dot_all` is the mode in force at the start; `marker` is used by the two
// marker forms only. Nothing when the expression does not compile or uses
// what we do not offer; then `error`, when given, says why. The escapes are
// RE2's, and so is the reading of "[:" inside a class. An expression that
// passes may still be refused by RE2.
std::optional<Translation> translate_pattern(std::string_view pattern, bool dot_all,
                                             BoundaryForm form, char32_t marker = 0,
                                             TranslationError* error = nullptr);

}  // namespace quillfen::regex

#endif  // QUILLFEN_RULES_REGEX_TRANSLATE_H
