// The result of every risk assessment: a level and, when a rule or a fixed
// reason decided it, that rule's label. Levels are plain lower-case texts so
// that they can be stored and sent as they are.
#ifndef QUILLFEN_RULES_RISK_TYPES_H
#define QUILLFEN_RULES_RISK_TYPES_H

#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// The four levels, in rising order of risk.
inline constexpr std::string_view kRiskSafe = "safe";
inline constexpr std::string_view kRiskInfo = "info";
inline constexpr std::string_view kRiskWarning = "warning";
inline constexpr std::string_view kRiskCritical = "critical";

struct RiskAssessment {
  std::string risk_level;
  // The label of the deciding rule or reason; absent for a plain "safe".
  std::optional<std::string> matched_pattern;

  bool operator==(const RiskAssessment&) const = default;
};

// "critical" 4, "warning" 3, "info" 2, anything else 1. Exact and
// case-sensitive: the assessment only ever produces the lower-case texts, and
// a level written any other way must not outrank them.
constexpr int risk_level_rank(std::string_view level) {
  if (level == kRiskCritical) return 4;
  if (level == kRiskWarning) return 3;
  if (level == kRiskInfo) return 2;
  return 1;
}

}  // namespace quillfen

#endif  // QUILLFEN_RULES_RISK_TYPES_H
