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

// The byte ranges of the secrets in the text, in rising order; ranges that
// overlap or touch are joined into one. Placeholders (a value made of
// underscores only) are no secret.
std::vector<regex::Span> find_secret_spans(std::string_view text);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_SECRET_SPANS_H
