// The bodies of the commands for AI analysis, the usage summary and the
// provider and exchange-rate settings: each takes its decoded arguments and
// answers the JSON text of its answer, or the error text.
#ifndef QUILLFEN_APP_ANALYSIS_COMMANDS_H
#define QUILLFEN_APP_ANALYSIS_COMMANDS_H

#include <string>

#include "analysis/analysis_services.h"
#include "app/command_args.h"
#include "base/result.h"
#include "settings/settings.h"

namespace quillfen {

Result<std::string> run_analyze_log(const AnalyzeLogRequest& request,
                                    const AnalysisServices& services);
Result<std::string> run_get_api_usage_summary(const AnalysisServices& services);
Result<std::string> run_load_byok_settings(const AnalysisServices& services);
Result<std::string> run_save_byok_settings(const ByokSettings& settings, const ByokApiKeysArg& keys,
                                           const AnalysisServices& services);
Result<std::string> run_clear_byok_settings(const AnalysisServices& services);
Result<std::string> run_load_exchange_rate_settings(const AnalysisServices& services);
Result<std::string> run_save_exchange_rate_settings(const ExchangeRateSaveRequestArg& request,
                                                    const AnalysisServices& services);

}  // namespace quillfen

#endif  // QUILLFEN_APP_ANALYSIS_COMMANDS_H
