// Where a text holds the secrets that the content rules describe.
//
// A content rule that finds a secret names which part of its match the
// secret is (PatternRule::secret): a token of an outside service, the value
// of an assignment, or the body of a private key block. This module finds
// those parts in any text, wherever they stand, so that they can be masked
// before the text is stored or sent on. It decides nothing about risk: the
// assessment tests its own texts with the rules as they are.
//
// Assignments are found also where a quote closes the name before the
// separator, as JSON and YAML keys are written ("password": "..."), and a
// quoted value runs to its closing quote on the same line, blanks and all.
//
// The search is linear in the length of the text: one pass of a set of all
// the secret rules tells which of them can match at all, and only those read
// the text again, each once from left to right. Safe to call from any number
// of threads.
#ifndef QUILLFEN_RULES_SECRET_SPANS_H
#define QUILLFEN_RULES_SECRET_SPANS_H

#include <string_view>
#include <vector>

#include "rules/regex/regex.h"

namespace quillfen {

// A private key block. `region` runs from its opening marker to the end of
// the "-----END" that closes it, or to the end of the text when none does (a
// cut output); `body` is what lies between the two markers, without the
// white space at either end, and may be empty. Whatever stands in the region
// belongs to the key, an assignment line included.
struct KeyBlock {
  regex::Span region;
  regex::Span body;
};

struct SecretSpans {
  // In rising order; their regions do not overlap.
  std::vector<KeyBlock> blocks;
  // The other secrets (tokens, assignment values), in rising order; ranges
  // that overlap or touch are joined into one. Some may reach into a block.
  std::vector<regex::Span> others;
};

// Where the secrets of the text are. Placeholders (a value made of
// underscores only) are no secret.
SecretSpans find_secret_spans(std::string_view text);

// Joins into one, in place, the spans that overlap or touch; they are in
// rising order of their begins, and so is the result.
void join_touching(std::vector<regex::Span>& spans);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_SECRET_SPANS_H
