// Reading the model's answer and condensing it for display.
//
// The answer text should be one JSON document of AnalysisJsonV2 (possibly
// inside a Markdown code fence). It is read strictly: every member is
// required, a member of another type or given twice makes it invalid, and
// an answer that says nothing is refused. The enumerations of the schema are
// not enforced; unknown values get fallback labels. The record then becomes
// three short lists of display lines in the user's language: risk, advice
// and follow-up.
#ifndef QUILLFEN_ANALYSIS_ANALYSIS_ANSWER_H
#define QUILLFEN_ANALYSIS_ANALYSIS_ANSWER_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillfen {

struct AnalysisEvidence {
  std::string source;
  std::string quote;
};

struct AnalysisFinding {
  std::string category;
  std::string severity;
  std::string confidence;
  std::vector<AnalysisEvidence> evidence;
  std::string impact;
  std::string recommendation;
};

struct AnalysisJsonV2 {
  std::string overall_risk;
  std::string confidence;
  std::string summary;
  std::vector<AnalysisFinding> findings;
  std::vector<std::string> immediate_actions;
  std::vector<std::string> false_positive_note;
  std::vector<std::string> missing_context;
};

// Token counts as the provider reported them.
struct TokenUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t total_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

struct AnalysisLists {
  std::vector<std::string> risk;
  std::vector<std::string> advice;
  std::vector<std::string> follow_up;
};

// The answer of the analysis command. Its JSON form keeps this member order.
struct AnalyzeLogResult {
  std::string provider_id;  // openai, anthropic or gemini
  std::string model;        // as sent to the provider, without prefix
  std::string analysis_version;
  TokenUsage usage;
  std::vector<std::string> risk;       // never empty
  std::vector<std::string> advice;     // never empty
  std::vector<std::string> follow_up;  // never empty
};

nlohmann::ordered_json to_json(const AnalyzeLogResult& result);

inline constexpr const char* kInvalidAnalysisJson =
    "Provider API response did not include valid analysis JSON";
inline constexpr const char* kUselessAnalysisText =
    "Provider API response did not include useful analysis text";

// The answer text, with an optional ```json or ``` fence around it.
Result<AnalysisJsonV2> parse_analysis_json(std::string_view text);

// False for a blank text or one that, without surrounding punctuation,
// reads "no", "n/a", "none", "nothing", "なし" or "特になし".
bool is_useful_analysis_text(std::string_view text);

// Appends the text trimmed, unless blank or already there (entries compared
// trimmed).
void push_unique_text(std::vector<std::string>& list, std::string_view text);

int severity_rank(std::string_view severity);
int confidence_rank(std::string_view confidence);

// Labels in the language named by analysis_language_name ("Japanese" or
// anything else for English).
std::string risk_level_label(std::string_view value, std::string_view language);
std::string confidence_label(std::string_view value, std::string_view language);
std::string localized_finding_summary(const AnalysisFinding& finding, std::string_view language);

AnalysisLists build_analysis_lists(const AnalysisJsonV2& analysis, std::string_view language);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_ANALYSIS_ANSWER_H
