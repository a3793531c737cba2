// Many expressions tried on one text in a single pass.
//
// Trying a list of expressions one after another reads the text once per
// expression. A RegexSet reads it once for all of them and tells, for each,
// whether it cannot match, may match or does match. "Does match" and "cannot
// match" are certain; "may match" comes only for an expression with \b on a
// text with word characters outside ASCII, where the set reads a looser \b
// (one that holds wherever ours does, and also where such a character
// touches an ASCII word character): the expression itself must then be
// asked.
//
// A RegexSet is immutable after construction and may be used from any number
// of threads at once.
#ifndef QUILLFEN_RULES_REGEX_REGEX_SET_H
#define QUILLFEN_RULES_REGEX_REGEX_SET_H

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rules/regex/regex.h"

namespace quillfen::regex {

enum class SetVerdict : uint8_t { kCannotMatch, kMayMatch, kMatches };

class RegexSet {
 public:
  struct Expression {
    std::string_view pattern;
    Options options;
  };

  // An expression that does not compile gets kCannotMatch on every text, as
  // Regex::compile would refuse it.
  explicit RegexSet(const std::vector<Expression>& expressions);
  RegexSet(RegexSet&&) noexcept;
  RegexSet& operator=(RegexSet&&) noexcept;
  ~RegexSet();

  std::size_t size() const { return count_; }

  // One verdict per expression, in the order given.
  std::vector<SetVerdict> verdicts(const Subject& subject) const;

 private:
  struct Impl;
  std::size_t count_ = 0;
  std::unique_ptr<const Impl> impl_;
};

}  // namespace quillfen::regex

#endif  // QUILLFEN_RULES_REGEX_REGEX_SET_H
