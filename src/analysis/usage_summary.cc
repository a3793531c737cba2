/*
 * Settles one exchange rate first, then queries the event store once for each pair of period and
 * provider and multiplies the recorded dollar costs by that rate. The rate comes from the settings
 * cache or, when that is too old or for another currency, from the web service, whose answer is
 * written back for later calls. A rate problem travels as text inside the Rate, while a store
 * problem ends the whole summary. The settings are read once, so currency, cached rate and billing
 * plan belong to the same snapshot.
 */
#include "analysis/usage_summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "analysis/credentials.h"
#include "platform/http_client.h"
#include "settings/settings.h"
#include "store/log_store.h"
#include "store/usage_store.h"

namespace quillfen {
namespace {

// A cached rate is used for this many seconds after it was fetched.
constexpr std::int64_t kRateCacheSeconds = 86'399;

using nlohmann::json;

// Upper limit for connecting alone; fetch_rate lowers it to the whole call's timeout when that is
// shorter, so a 3 second timeout also allows 3 seconds here.
constexpr std::chrono::milliseconds kRateConnectTimeout{10000};

struct Period {
  const char* id;
  const char* label;
  const char* modifier;  // fixed here, never from input; nullptr for all time
};

// The periods overlap: usage from three days ago counts in all three, so their costs must not be
// added together.
constexpr Period kPeriods[] = {
    {"all", "All time", nullptr},
    {"30d", "Past 30 days", "-30 days"},
    {"7d", "Past 7 days", "-7 days"},
};

struct ProviderRow {
  const char* id;
  const char* label;
};

// The ids serve as query arguments as well as answer fields, and get_api_usage_summary compares
// them with "gemini", so they can't be renamed here alone.
constexpr ProviderRow kProviders[] = {
    {"openai", "OpenAI"},
    {"anthropic", "Claude"},
    {"gemini", "Gemini"},
};

// When error is set, currency and rate hold the dollar fallback, so a caller can convert without
// checking it.
struct Rate {
  std::string currency;
  double rate = 1;
  std::optional<std::string> error;
};

Rate usd_with(std::string error) { return {"USD", 1, std::move(error)}; }

// now - then, saturating at the limits of 64 bits.
std::int64_t seconds_since(std::int64_t now, std::int64_t then) {
  std::int64_t diff;
  // Overflow needs operands of opposite sign, so the sign of then gives the direction: subtracting
  // a negative then went past the maximum, a positive one past the minimum.
  if (__builtin_sub_overflow(now, then, &diff)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  }
  return diff;
}

// The key must not reach an error text, whatever the client wrote.
std::string without(std::string text, const std::string& secret) {
  // An empty string is found at position 0 every time and erasing it removes nothing, so the loop
  // below would never end.
  if (secret.empty()) return text;
  // Each search starts from the beginning again, because an erasure can join the text around it
  // into a new match: removing "ab" from "aabb" first leaves "ab", which goes too.
  for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
    text.erase(at, secret.size());
  return text;
}

// Each failing step returns the dollar fallback at once. The cache is written only after the rate
// has passed every check, so a bad answer can't replace a stored rate.
Rate fetch_rate(const std::string& currency, const std::string& key,
                const AnalysisServices& services, std::int64_t now) {
  HttpCall call;
  call.url = services.endpoints.exchange_rate + "/v6/" + url_path_segment(key) + "/latest/USD";
  call.timeout = services.exchange_rate_timeout;
  call.connect_timeout = std::min(services.exchange_rate_timeout, kRateConnectTimeout);
  Result<HttpAnswer> answer = send_http(call);
  if (!answer.ok()) {
    // The key is part of the URL path, so its escaped form is removed as well as the plain one.
    return usd_with("Failed to fetch exchange rates: " +
                    without(without(answer.error(), url_path_segment(key)), key));
  }
  json body;
  try {
    body = json::parse(answer.value().body);
  } catch (const json::exception& e) {
    return usd_with("Failed to parse exchange rates: " + without(e.what(), key));
  }
  // The status code is not looked at: the body alone decides.
  const json* result = body.is_object() && body.contains("result") ? &body["result"] : nullptr;
  if (result == nullptr || !result->is_string() || *result != "success") {
    const json* type =
        body.is_object() && body.contains("error-type") ? &body["error-type"] : nullptr;
    return usd_with("Exchange rate API error: " + (type != nullptr && type->is_string()
                                                       ? type->get<std::string>()
                                                       : std::string("unknown-error")));
  }
  // body is known to be an object here, since result was found in it.
  const json* rates = body.contains("conversion_rates") ? &body["conversion_rates"] : nullptr;
  const json* value = rates != nullptr && rates->is_object() && rates->contains(currency)
                          ? &(*rates)[currency]
                          : nullptr;
  // Zero, negative and non-finite rates are refused, and so is a number sent as a string.
  if (value == nullptr || !value->is_number() || !std::isfinite(value->get<double>()) ||
      value->get<double>() <= 0) {
    return usd_with("Exchange rate is unavailable for " + currency);
  }
  const double rate = value->get<double>();
  // Only the cache is written: the display currency may have been changed
  // while the rate was fetched, and that choice is the user's. A failure to
  // keep the rate only costs a fetch next time.
  (void)update_settings([&](AppSettings& settings) {
    // The currency is stored with the rate, so that determine_rate can refuse it after a change of
    // display currency. now was read before the request, so the age includes the time the fetch
    // took.
    settings.exchange_rate.rate = rate;
    settings.exchange_rate.rate_currency = currency;
    settings.exchange_rate.rate_updated_at = now;
    return Status();
  });
  return {currency, rate, std::nullopt};
}

Rate determine_rate(const ExchangeRateSettings& cached, const AnalysisServices& services) {
  const std::string currency = normalize_currency_code(cached.display_currency);
  if (currency == "USD") return {"USD", 1, std::nullopt};
  // Without a key the cache is not used either.
  Result<std::optional<std::string>> key =
      read_secure_credential(*services.secrets, "exchange_rate");
  // A failed read of the secret store and an absent key give the same message.
  if (!key.ok() || !key.value()) return usd_with("Exchange rate API key is not configured.");
  const std::int64_t now = services.now();
  // All three cached fields must be present and the currency must match. An age of 86,399 seconds
  // still uses the cache; 86,400 fetches again.
  if (cached.rate_currency && *cached.rate_currency == currency && cached.rate &&
      cached.rate_updated_at && seconds_since(now, *cached.rate_updated_at) <= kRateCacheSeconds) {
    return {currency, *cached.rate, std::nullopt};
  }
  return fetch_rate(currency, *key.value(), services, now);
}

}  // namespace

Result<ApiUsageSummary> get_api_usage_summary(const AnalysisServices& services) {
  const AppSettings settings = load_settings();
  const bool gemini_free = settings.byok.gemini.billing_plan == "free";
  Rate rate = determine_rate(settings.exchange_rate, services);

  Result<std::shared_ptr<LogStore>> store = services.log_store->get();
  if (!store.ok()) return fail(store.error());

  ApiUsageSummary summary;
  summary.display_currency = rate.currency;
  summary.exchange_rate = rate.rate;
  summary.exchange_error = rate.error;
  for (const Period& period : kPeriods) {
    UsagePeriod p{period.id, period.label, 0, {}};
    for (const ProviderRow& provider : kProviders) {
      const bool free = std::string_view(provider.id) == "gemini" && gemini_free;
      ProviderUsage usage{provider.id, provider.label, free ? "free" : "paid", 0, 0, 0, 0};
      std::optional<std::string_view> since;
      // For all time since stays empty, which tells the query that there is no starting point.
      if (period.modifier != nullptr) since = period.modifier;
      Result<UsageTotals> totals = usage_totals(*store.value(), provider.id, since);
      if (!totals.ok()) {
        return fail(std::string("Failed to query ") + period.id + " API usage: " + totals.error());
      }
      usage.input_tokens = totals.value().input_tokens;
      usage.output_tokens = totals.value().output_tokens;
      usage.total_tokens = totals.value().total_tokens;
      // A recorded cost of 2.00 at a rate of 0.9 becomes 1.80. The free plan reports 0 but keeps
      // its token counts, and since the current setting decides, it applies to past usage too.
      usage.estimated_cost = free ? 0 : totals.value().estimated_cost * rate.rate;
      p.estimated_cost += usage.estimated_cost;
      p.providers.push_back(std::move(usage));
    }
    summary.periods.push_back(std::move(p));
  }
  return summary;
}

nlohmann::ordered_json to_json(const ApiUsageSummary& summary) {
  nlohmann::ordered_json periods = nlohmann::ordered_json::array();
  for (const UsagePeriod& p : summary.periods) {
    nlohmann::ordered_json providers = nlohmann::ordered_json::array();
    for (const ProviderUsage& u : p.providers) {
      // A braced list made up only of pairs that start with a string becomes a JSON object.
      providers.push_back({{"provider_id", u.provider_id},
                           {"provider_label", u.provider_label},
                           {"billing_plan", u.billing_plan},
                           {"input_tokens", u.input_tokens},
                           {"output_tokens", u.output_tokens},
                           {"total_tokens", u.total_tokens},
                           {"estimated_cost", u.estimated_cost}});
    }
    periods.push_back({{"period_id", p.period_id},
                       {"label", p.label},
                       {"estimated_cost", p.estimated_cost},
                       {"providers", std::move(providers)}});
  }
  // exchange_error is present even without an error, then as null.
  return {
      {"display_currency", summary.display_currency},
      {"exchange_rate", summary.exchange_rate},
      {"exchange_error", summary.exchange_error ? nlohmann::ordered_json(*summary.exchange_error)
                                                : nlohmann::ordered_json()},
      {"periods", std::move(periods)}};
}

}  // namespace quillfen
