// The analysis command: one review from settings to answer, and the record
// of what it cost (one row of analysis_usage in logs.db per successful
// review, with the provider's token counts, the model's prices and the
// estimated cost in US dollars). Recording is best effort: its failure is
// reported on standard error and never changes the answer.
#ifndef QUILLFEN_ANALYSIS_ANALYZE_COMMAND_H
#define QUILLFEN_ANALYSIS_ANALYZE_COMMAND_H

#include <optional>
#include <string_view>

#include "analysis/analysis_answer.h"
#include "analysis/analysis_payload.h"
#include "analysis/analysis_services.h"
#include "base/result.h"

namespace quillfen {

// US dollars per one million tokens.
struct ModelPrice {
  double input;
  double output;
};

// The price of a provider-prefixed model id (exact match), if it has one.
std::optional<ModelPrice> model_pricing(std::string_view prefixed_model);

// Loads the settings, runs the review and records its usage. The model
// comes from the saved settings, never from the request.
Result<AnalyzeLogResult> analyze_log(const AnalyzeLogRequest& request,
                                     const AnalysisServices& services);

// Writes the usage row of a result to the services' store; no row for a
// model without a price or a total of 0 tokens. Failures go to standard
// error as "[analysis_usage] failed to record usage: " + cause.
void record_analysis_usage(const AnalyzeLogResult& result, const AnalysisServices& services);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_ANALYZE_COMMAND_H
