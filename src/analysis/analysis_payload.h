// What a security review sends to the model: the request of the analysis
// command, the fixed instructions text, the user message that describes one
// recorded action (an excerpt of each field, keyword signals and short
// evidence snippets), and the JSON schema that constrains the answer.
//
// The review works only on the record the caller sends; it never reads the
// event store. Every function here is pure.
#ifndef QUILLFEN_ANALYSIS_ANALYSIS_PAYLOAD_H
#define QUILLFEN_ANALYSIS_ANALYSIS_PAYLOAD_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillfen {

inline constexpr const char* kAnalysisVersion = "byok-analysis-v1";

// The recorded action as the web UI holds it (its stored, masked texts).
struct AnalyzeLogInput {
  std::int64_t id = 0;
  std::string timestamp;
  std::string agent_name;
  std::optional<std::string> note;
  std::optional<std::string> command;
  std::optional<std::string> output;
  std::string risk_level;
  std::string action_type;
  std::optional<std::string> matched_pattern;
};

struct AnalyzeLogRequest {
  std::string provider_id;            // normalised by the provider call
  std::optional<std::string> locale;  // exactly "ja" selects Japanese
  AnalyzeLogInput log;
};

// A short excerpt around a keyword; `source` names the field it was cut from.
struct EvidenceSnippet {
  std::string source;
  std::string text;
};

// "Japanese" for exactly "ja", else "English".
std::string analysis_language_name(const std::optional<std::string>& locale);

// The model's role and rules, ending with the language to answer in.
std::string analysis_instructions(std::string_view language);

// The user message: a fixed lead line, a blank line and the payload as
// pretty JSON (members in name order, UTF-8 unescaped).
std::string build_analysis_payload(const AnalyzeLogInput& log, std::string_view language);

// The schema of the answer, a fresh value on each call.
nlohmann::json analysis_json_schema();

// Appends the snippets of one field (up to 8 in all).
void detect_evidence_snippets(std::string_view source, const std::optional<std::string>& field,
                              std::vector<EvidenceSnippet>& snippets);

// The field trimmed, whole up to 6,000 characters, else its first and last
// 3,000 characters.
nlohmann::json truncate_head_tail(const std::optional<std::string>& field);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_ANALYSIS_PAYLOAD_H
