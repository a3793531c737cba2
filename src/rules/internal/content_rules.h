// The content rules one at a time: how the quick scan of
// risk_assessment.h decides a single rule, and the slow reference it is
// held to.
#ifndef QUILLFEN_RULES_CONTENT_RULES_H
#define QUILLFEN_RULES_CONTENT_RULES_H

#include <optional>
#include <string_view>

#include "internal/risk_rules.h"
#include "rules/regex/regex.h"
#include "rules/risk_assessment.h"

namespace quillfen {

// Whether a content rule counts as matching the text. For "secret-like
// assignment" a match whose value is only underscores (a placeholder) does
// not count, and the next match is looked at.
bool content_rule_matches(const PatternRule& rule, const regex::Subject& text);
bool content_rule_matches(const PatternRule& rule, std::string_view text);

// The same decision reached the long way: every rule's own expression in
// turn, each \b searched over the marked text. Slower; it is the yardstick
// that the quick way above is held to.
std::optional<RiskAssessment> match_content_risk_rule_by_rule(std::string_view path,
                                                              WorkspaceRoot root,
                                                              OptionalText content);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_CONTENT_RULES_H
