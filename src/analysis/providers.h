// One security review with the user's chosen AI provider (OpenAI's
// Responses API, Anthropic's Messages API or Google's Gemini
// generateContent API): the provider's settings and key, the request with
// the instructions, the user message and the answer schema, the answer text
// and token usage read from its JSON answer, and the result lists.
//
// Nothing outlives a call: one key read, one client, one request.
#ifndef QUILLFEN_ANALYSIS_PROVIDERS_H
#define QUILLFEN_ANALYSIS_PROVIDERS_H

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/analysis_answer.h"
#include "analysis/analysis_payload.h"
#include "analysis/analysis_services.h"
#include "base/result.h"
#include "settings/settings.h"

namespace quillfen {

// Runs the review; the result carries the provider's token usage.
Result<AnalyzeLogResult> call_analysis_provider(const AppSettings& settings,
                                                const AnalyzeLogRequest& request,
                                                const AnalysisServices& services);

// The provider's settings, or "Unsupported provider".
Result<ByokProviderSettings> select_provider_settings(const ByokSettings& byok,
                                                      std::string_view provider_id);

// Model ids are stored with the provider's prefix ("openai/", "anthropic/",
// "google/") and sent without it.
std::string unprefixed_model_id(std::string_view provider_id, std::string_view model);
std::string prefixed_model_id(std::string_view provider_id, std::string_view model);

// The `text` members of an array's elements joined by line feeds, trimmed;
// nothing for a non-array or when nothing remains.
std::optional<std::string> collect_text_parts(const nlohmann::json& parts);

TokenUsage openai_usage(const nlohmann::json& body);
TokenUsage anthropic_usage(const nlohmann::json& body);
TokenUsage gemini_usage(const nlohmann::json& body);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_PROVIDERS_H
