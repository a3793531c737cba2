// The usage summary of the settings page: the token usage and estimated
// cost that the analysis recorded, per period (all time, past 30 days, past
// 7 days) and per provider, in the user's display currency.
//
// The rate (units per US dollar) comes from an exchange-rate web service,
// fetched with the key in the secret store and cached in the settings for
// just under a day. A problem with the rate never fails the summary: its
// costs are then in US dollars and exchange_error says why.
#ifndef QUILLFEN_ANALYSIS_USAGE_SUMMARY_H
#define QUILLFEN_ANALYSIS_USAGE_SUMMARY_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/analysis_services.h"
#include "base/result.h"

namespace quillfen {

struct ProviderUsage {
  std::string provider_id;
  std::string provider_label;
  std::string billing_plan;  // a "free" plan reports no cost
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  double estimated_cost = 0;  // in the summary's currency
};

struct UsagePeriod {
  std::string period_id;  // all, 30d, 7d
  std::string label;
  double estimated_cost = 0;
  std::vector<ProviderUsage> providers;  // openai, anthropic, gemini
};

struct ApiUsageSummary {
  std::string display_currency;  // "USD" after a fallback
  double exchange_rate = 1;
  std::optional<std::string> exchange_error;
  std::vector<UsagePeriod> periods;
};

// Fails only for the event store (its path, connection or a query).
Result<ApiUsageSummary> get_api_usage_summary(const AnalysisServices& services);

// The answer's JSON, members in declared order.
nlohmann::ordered_json to_json(const ApiUsageSummary& summary);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_USAGE_SUMMARY_H
