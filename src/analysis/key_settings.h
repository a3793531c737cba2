// The settings page's commands for the AI providers (model, billing plan,
// API key) and for the exchange rate (display currency, service key).
//
// Keys go from the web UI into the secret store and never back: every
// answer tells, per key, only whether one is stored and how many characters
// it has, read from the store at every answer. Each command stops at its
// first failing step; steps already done stay done (keys are stored before
// the settings are saved).
#ifndef QUILLFEN_ANALYSIS_KEY_SETTINGS_H
#define QUILLFEN_ANALYSIS_KEY_SETTINGS_H

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/secret_store.h"
#include "settings/settings.h"

namespace quillfen {

// Submitted keys; a blank one keeps the stored key.
struct ByokApiKeys {
  std::string openai;
  std::string anthropic;
  std::string gemini;
};

struct ExchangeRateSaveRequest {
  std::string display_currency;
  std::string api_key;  // blank keeps the stored key
};

Result<ByokSettings> load_byok_settings(platform::SecretStore& store);
Result<ByokSettings> save_byok_settings(platform::SecretStore& store, const ByokSettings& submitted,
                                        const ByokApiKeys& keys);
// Deletes the three provider keys (not the exchange-rate key).
Result<ByokSettings> clear_byok_settings(platform::SecretStore& store);

Result<ExchangeRateSettings> load_exchange_rate_settings(platform::SecretStore& store);
Result<ExchangeRateSettings> save_exchange_rate_settings(platform::SecretStore& store,
                                                         const ExchangeRateSaveRequest& request);

// The answers' JSON, members in declared order.
nlohmann::ordered_json byok_settings_view(const ByokSettings& byok);
nlohmann::ordered_json exchange_rate_settings_view(const ExchangeRateSettings& rate);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_KEY_SETTINGS_H
