// Part of the regular-expression layer: whether a text can match any of a
// list of expressions at all, told quickly from the strings they need.
//
// Most large texts (build output, logs, long scripts) hold nothing that a
// secret or a risky command is made of, yet a set of expressions reads
// every byte of them in its automaton, at a few nanoseconds a byte. Nearly
// every such expression needs one of a few strings to occur (a token rule
// its prefix, an assignment rule a word such as "password"); RE2 works
// them out. A text of ASCII alone is searched for all of those strings in
// one pass, and when the strings that an expression needs do not occur,
// it cannot match. Other texts always "may match": case-insensitive
// expressions fold some ASCII letters with characters outside ASCII.
//
// Immutable once built; may be used from any number of threads at once.
#ifndef QUILLFEN_RULES_REGEX_PREFILTER_H
#define QUILLFEN_RULES_REGEX_PREFILTER_H

#include <memory>
#include <string_view>
#include <vector>

#include "rules/regex/regex_set.h"

namespace quillfen {

class LiteralPrefilter {
 public:
  explicit LiteralPrefilter(const std::vector<regex::RegexSet::Expression>& expressions);
  LiteralPrefilter(LiteralPrefilter&&) noexcept;
  LiteralPrefilter& operator=(LiteralPrefilter&&) noexcept;
  ~LiteralPrefilter();

  // False only when none of the expressions can match `text`.
  bool may_match(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

}  // namespace quillfen

#endif  // QUILLFEN_RULES_REGEX_PREFILTER_H
