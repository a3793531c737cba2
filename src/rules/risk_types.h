// The levels of risk and the kinds of recorded action, and the result of
// every risk assessment: a level and, when a rule or a fixed reason decided
// it, that rule's label.
//
// Inside the program levels and kinds are enums, so that only the four
// levels and the four kinds can be assessed, stored or answered; their texts
// (lower case) are what the database, the answers and the streams carry.
// Rows read back from a file keep their texts as stored: an earlier version
// or a hand edit may have left any text there.
#ifndef QUILLFEN_RULES_RISK_TYPES_H
#define QUILLFEN_RULES_RISK_TYPES_H

#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// In rising order of risk.
enum class RiskLevel { kSafe, kInfo, kWarning, kCritical };

// "safe", "info", "warning" or "critical".
constexpr std::string_view risk_level_text(RiskLevel level) {
  switch (level) {
    case RiskLevel::kSafe: return "safe";
    case RiskLevel::kInfo: return "info";
    case RiskLevel::kWarning: return "warning";
    case RiskLevel::kCritical: return "critical";
  }
  return "safe";
}

// The level whose text `text` is, exactly (case-sensitive, not trimmed);
// none for any other text.
constexpr std::optional<RiskLevel> parse_risk_level(std::string_view text) {
  for (RiskLevel level :
       {RiskLevel::kSafe, RiskLevel::kInfo, RiskLevel::kWarning, RiskLevel::kCritical}) {
    if (text == risk_level_text(level)) return level;
  }
  return std::nullopt;
}

// What kind of action a row records. Writes and edits of files are stored
// as kReadFile, like reads: their command text tells them apart.
enum class ActionType { kNote, kShellExecute, kReadFile, kOther };

// "note", "shell_execute", "read_file" or "other".
constexpr std::string_view action_type_text(ActionType type) {
  switch (type) {
    case ActionType::kNote: return "note";
    case ActionType::kShellExecute: return "shell_execute";
    case ActionType::kReadFile: return "read_file";
    case ActionType::kOther: return "other";
  }
  return "other";
}

// The kind whose text `text` is, exactly; none for any other text.
constexpr std::optional<ActionType> parse_action_type(std::string_view text) {
  for (ActionType type :
       {ActionType::kNote, ActionType::kShellExecute, ActionType::kReadFile, ActionType::kOther}) {
    if (text == action_type_text(type)) return type;
  }
  return std::nullopt;
}

struct RiskAssessment {
  RiskLevel risk_level = RiskLevel::kSafe;
  // The label of the deciding rule or reason; absent for a plain "safe".
  std::optional<std::string> matched_pattern;

  bool operator==(const RiskAssessment&) const = default;
};

// critical 4, warning 3, info 2, safe 1.
constexpr int risk_level_rank(RiskLevel level) {
  switch (level) {
    case RiskLevel::kCritical: return 4;
    case RiskLevel::kWarning: return 3;
    case RiskLevel::kInfo: return 2;
    case RiskLevel::kSafe: return 1;
  }
  return 1;
}

// The rank of a level's text, for texts as they are stored: "critical" 4,
// "warning" 3, "info" 2, anything else 1. Exact and case-sensitive: a level
// written any other way must not outrank the four that the program writes.
constexpr int risk_level_rank(std::string_view level) {
  const std::optional<RiskLevel> known = parse_risk_level(level);
  return known ? risk_level_rank(*known) : 1;
}

}  // namespace quillfen

#endif  // QUILLFEN_RULES_RISK_TYPES_H
