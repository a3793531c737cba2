/*
 * Turns a finished review into a priced usage row. analyze_log loads the settings, makes the
 * provider call and passes only a successful result to record_analysis_usage, which looks up the
 * price by prefixed model id, computes the cost and has insert_usage convert the counts and write
 * the row. A model missing from the price table ends the recording silently.
 */
#include "analysis/analyze_command.h"

#include <cstdint>
#include <iostream>
#include <limits>

#include "analysis/providers.h"
#include "settings/settings.h"
#include "store/log_store.h"
#include "store/usage_store.h"

namespace quillfen {
namespace {

struct PricedModel {
  std::string_view id;
  ModelPrice price;
};

// Ids carry the prefix that prefixed_model_id adds, so Gemini models stand under "google/", not
// under their provider id "gemini".
constexpr PricedModel kModelPricing[] = {
    {"openai/gpt-5.1", {1.25, 10}},
    {"openai/gpt-5.4-mini", {0.75, 4.5}},
    {"openai/gpt-5.4-nano", {0.2, 1.25}},
    {"anthropic/claude-sonnet-4-6", {3, 15}},
    {"anthropic/claude-haiku-4-5", {1, 5}},
    {"google/gemini-3.1-pro-preview", {2, 12}},
    {"google/gemini-3-flash-preview", {0.5, 3}},
    {"google/gemini-3.1-flash-lite-preview", {0.25, 1.5}},
};

// Refuses a count above the signed maximum, which a bare cast would turn negative. Such a count
// can arise because the usage sums saturate at the unsigned maximum.
Result<std::int64_t> signed_count(std::uint64_t count) {
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("token count " + std::to_string(count) + " does not fit a signed 64-bit integer");
  }
  return static_cast<std::int64_t>(count);
}

Status insert_usage(const AnalyzeLogResult& result, const std::string& model,
                    const ModelPrice& price, double cost, const AnalysisServices& services) {
  Result<std::int64_t> input = signed_count(result.usage.input_tokens);
  Result<std::int64_t> output = signed_count(result.usage.output_tokens);
  Result<std::int64_t> total = signed_count(result.usage.total_tokens);
  // All three counts are checked before the store is opened, so an oversized one writes no row.
  for (const auto* count : {&input, &output, &total}) {
    if (!count->ok()) return fail(count->error());
  }
  Result<std::shared_ptr<LogStore>> store = services.log_store->get();
  if (!store.ok()) return fail(store.error());
  return record_usage(*store.value(), {result.provider_id, model, input.value(), output.value(),
                                       total.value(), price.input, price.output, cost});
}

}  // namespace

std::optional<ModelPrice> model_pricing(std::string_view prefixed_model) {
  for (const PricedModel& m : kModelPricing) {
    if (m.id == prefixed_model) return m.price;
  }
  return std::nullopt;
}

void record_analysis_usage(const AnalyzeLogResult& result, const AnalysisServices& services) {
  const std::string model = prefixed_model_id(result.provider_id, result.model);
  std::optional<ModelPrice> price = model_pricing(model);
  if (!price) return;
  // For example, 2,000 input and 1,000 output tokens of openai/gpt-5.4-mini cost 0.002 * 0.75 +
  // 0.001 * 4.5 = 0.006 dollars.
  const double cost = static_cast<double>(result.usage.input_tokens) / 1'000'000.0 * price->input +
                      static_cast<double>(result.usage.output_tokens) / 1'000'000.0 * price->output;
  // The total alone decides: an answer without usage data records nothing.
  if (result.usage.total_tokens == 0) return;
  Status inserted = insert_usage(result, model, *price, cost, services);
  if (!inserted.ok()) {
    std::cerr << "[analysis_usage] failed to record usage: " << inserted.error() << '\n';
  }
}

Result<AnalyzeLogResult> analyze_log(const AnalyzeLogRequest& request,
                                     const AnalysisServices& services) {
  const AppSettings settings = load_settings();
  Result<AnalyzeLogResult> result = call_analysis_provider(settings, request, services);
  if (result.ok()) record_analysis_usage(result.value(), services);
  return result;
}

}  // namespace quillfen
