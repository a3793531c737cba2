/*
 * Connects the program's commands to the analysis and settings operations. Each handler runs its
 * operation and gives the result to answer_of with a view function, which builds the JSON for a
 * success; an error text passes through unchanged. The handlers keep no state of their own.
 */
#include "app/analysis_commands.h"

#include "analysis/analyze_command.h"
#include "analysis/key_settings.h"
#include "analysis/usage_summary.h"

namespace quillfen {
namespace {

using nlohmann::ordered_json;

// Answers keep their records' member order.
std::string text_of(const ordered_json& value) {
  // Writes compact JSON on one line. Invalid UTF-8 is replaced, because the default handler would
  // throw an exception here.
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

template <class T, class View>
Result<std::string> answer_of(const Result<T>& result, View view) {
  // The value exists only on success, so view must not run before this check.
  if (!result.ok()) return fail(result.error());
  return text_of(view(result.value()));
}

}  // namespace

Result<std::string> run_analyze_log(const AnalyzeLogRequest& request,
                                    const AnalysisServices& services) {
  // A lambda is needed because to_json is overloaded, and its bare name would not let the compiler
  // deduce View.
  return answer_of(analyze_log(request, services),
                   [](const AnalyzeLogResult& r) { return to_json(r); });
}

Result<std::string> run_get_api_usage_summary(const AnalysisServices& services) {
  return answer_of(get_api_usage_summary(services),
                   [](const ApiUsageSummary& s) { return to_json(s); });
}

Result<std::string> run_load_byok_settings(const AnalysisServices& services) {
  return answer_of(load_byok_settings(*services.secrets), byok_settings_view);
}

Result<std::string> run_save_byok_settings(const ByokSettings& settings, const ByokApiKeysArg& keys,
                                           const AnalysisServices& services) {
  return answer_of(
      save_byok_settings(*services.secrets, settings, {keys.openai, keys.anthropic, keys.gemini}),
      byok_settings_view);
}

Result<std::string> run_clear_byok_settings(const AnalysisServices& services) {
  // Answers in the same shape as loading and saving.
  return answer_of(clear_byok_settings(*services.secrets), byok_settings_view);
}

Result<std::string> run_load_exchange_rate_settings(const AnalysisServices& services) {
  return answer_of(load_exchange_rate_settings(*services.secrets), exchange_rate_settings_view);
}

Result<std::string> run_save_exchange_rate_settings(const ExchangeRateSaveRequestArg& request,
                                                    const AnalysisServices& services) {
  return answer_of(
      save_exchange_rate_settings(*services.secrets, {request.display_currency, request.api_key}),
      exchange_rate_settings_view);
}

}  // namespace quillfen
