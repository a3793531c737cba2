/*
 * Combines two stores: keys live in the secret store, everything else in the settings. A save
 * writes the submitted keys first, reads their status back, and only then changes the settings
 * through update_settings; the record saved there is also the one returned. Loading follows the
 * same pattern without writing. The two view functions turn such a record into the JSON for the
 * web UI, which holds a key's presence and length but not its text.
 */
#include "analysis/key_settings.h"

#include "analysis/credentials.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

using nlohmann::ordered_json;

// Whether a key is stored (an empty one counts) and its length in
// characters.
template <class Record>
Status fill_key_status(platform::SecretStore& store, const char* name, Record& record) {
  Result<std::optional<std::string>> key = read_secure_credential(store, name);
  if (!key.ok()) return fail(key.error());
  record.key_exists = key.value().has_value();
  // Both a missing and an empty key have length 0; key_exists tells them apart.
  record.key_length = key.value() ? utf8::length(*key.value()) : 0;
  return {};
}

// Touches only the two status fields, so the target keeps its own model and billing plan.
void copy_key_status(const ByokSettings& from, ByokSettings& to) {
  // The pairs hold pointers, so the assignments reach the caller's records although the loop
  // variables are copies.
  for (auto [source, target] :
       {std::pair{&from.openai, &to.openai}, std::pair{&from.anthropic, &to.anthropic},
        std::pair{&from.gemini, &to.gemini}}) {
    target->key_exists = source->key_exists;
    target->key_length = source->key_length;
  }
}

ordered_json provider_view(const ByokProviderSettings& p) {
  ordered_json j;
  j["model"] = p.model;
  j["billing_plan"] = p.billing_plan;
  j["key_exists"] = p.key_exists;
  j["key_length"] = p.key_length;
  return j;
}

// key_exists and key_length from the store (secret names openai, anthropic,
// gemini; exchange_rate).
Status byok_key_status(platform::SecretStore& store, ByokSettings& byok) {
  for (auto [name, provider] :
       {std::pair{"openai", &byok.openai}, std::pair{"anthropic", &byok.anthropic},
        std::pair{"gemini", &byok.gemini}}) {
    // A failure leaves the later providers' status unfilled, so callers drop the whole record when
    // this fails.
    Status status = fill_key_status(store, name, *provider);
    if (!status.ok()) return status;
  }
  return {};
}

Status exchange_rate_key_status(platform::SecretStore& store, ExchangeRateSettings& rate) {
  return fill_key_status(store, "exchange_rate", rate);
}

}  // namespace

Result<ByokSettings> load_byok_settings(platform::SecretStore& store) {
  // The status fields that come with the settings are provisional; the store's answer overwrites
  // them below.
  ByokSettings byok = load_settings().byok;
  Status status = byok_key_status(store, byok);
  if (!status.ok()) return fail(status.error());
  return byok;
}

Result<ByokSettings> save_byok_settings(platform::SecretStore& store, const ByokSettings& submitted,
                                        const ByokApiKeys& keys) {
  // Checked for all three before any is stored, so a refused call changes
  // nothing.
  for (const std::string* key : {&keys.openai, &keys.anthropic, &keys.gemini}) {
    // The test sees the trimmed text, the same form that store_secret_if_present writes. A line
    // break pasted after the key is therefore harmless, while one in its middle refuses the call.
    if (has_control_character(utf8::trim(*key))) return fail(kKeyControlCharacterError);
  }
  for (auto [name, key] :
       {std::pair{"openai", &keys.openai}, std::pair{"anthropic", &keys.anthropic},
        std::pair{"gemini", &keys.gemini}}) {
    Status stored = store_secret_if_present(store, name, *key);
    if (!stored.ok()) return fail(stored.error());
  }
  // The submitted key status is ignored: it is always read anew.
  ByokSettings byok = normalize_byok_settings(submitted);
  // Read after the writes, so the status covers keys stored a moment ago as well as those kept
  // because their field was blank.
  Status status = byok_key_status(store, byok);
  if (!status.ok()) return fail(status.error());
  Status saved = update_settings([&](AppSettings& settings) {
    // Replaces only the provider block; the other settings stay as update_settings supplies them.
    settings.byok = byok;
    return Status();
  });
  if (!saved.ok()) return fail(saved.error());
  return byok;
}

Result<ByokSettings> clear_byok_settings(platform::SecretStore& store) {
  // Deleting a key that is not there succeeds, so a clear that stopped halfway can simply be run
  // again.
  for (const char* name : {"openai", "anthropic", "gemini"}) {
    Status deleted = delete_secure_credential(store, name);
    if (!deleted.ok()) return fail(deleted.error());
  }
  // The key status is read before the settings are: a failure then saves
  // nothing, and the store is not asked while the settings lock is held.
  ByokSettings keys;
  if (Status status = byok_key_status(store, keys); !status.ok()) return fail(status.error());
  ByokSettings byok;
  Status saved = update_settings([&](AppSettings& settings) {
    // Starts from the block as it stands inside the update, so models and billing plans survive;
    // only the key status is replaced.
    byok = normalize_byok_settings(settings.byok);
    copy_key_status(keys, byok);
    settings.byok = byok;
    return Status();
  });
  if (!saved.ok()) return fail(saved.error());
  return byok;
}

Result<ExchangeRateSettings> load_exchange_rate_settings(platform::SecretStore& store) {
  ExchangeRateSettings rate = load_settings().exchange_rate;
  Status status = exchange_rate_key_status(store, rate);
  if (!status.ok()) return fail(status.error());
  return rate;
}

Result<ExchangeRateSettings> save_exchange_rate_settings(platform::SecretStore& store,
                                                         const ExchangeRateSaveRequest& request) {
  Status stored = store_secret_if_present(store, "exchange_rate", request.api_key);
  if (!stored.ok()) return fail(stored.error());
  ExchangeRateSettings keys;
  // Read into a separate record before the update: if the store fails here, the settings stay
  // unsaved, although a newly submitted key is already stored.
  if (Status status = exchange_rate_key_status(store, keys); !status.ok()) {
    return fail(status.error());
  }
  ExchangeRateSettings rate;
  Status saved = update_settings([&](AppSettings& settings) {
    // Taken from the current settings inside the update, because the request carries only the
    // currency and the key. The outer variable is filled so that the command returns exactly what
    // it saved.
    rate = settings.exchange_rate;
    rate.display_currency = normalize_currency_code(request.display_currency);
    // The cached rate stays: the usage summary uses it only while its
    // currency is the display currency.
    rate = normalize_exchange_rate_settings(rate);
    // Set after normalising, so the status just read from the store is what gets saved.
    rate.key_exists = keys.key_exists;
    rate.key_length = keys.key_length;
    settings.exchange_rate = rate;
    return Status();
  });
  if (!saved.ok()) return fail(saved.error());
  return rate;
}

ordered_json byok_settings_view(const ByokSettings& byok) {
  ordered_json j;
  j["openai"] = provider_view(byok.openai);
  j["anthropic"] = provider_view(byok.anthropic);
  j["gemini"] = provider_view(byok.gemini);
  return j;
}

ordered_json exchange_rate_settings_view(const ExchangeRateSettings& rate) {
  ordered_json j;
  j["display_currency"] = rate.display_currency;
  // An absent value is written as null rather than left out, so the web UI gets the same members
  // every time.
  j["rate"] = rate.rate ? ordered_json(*rate.rate) : ordered_json();
  j["rate_currency"] = rate.rate_currency ? ordered_json(*rate.rate_currency) : ordered_json();
  j["rate_updated_at"] =
      rate.rate_updated_at ? ordered_json(*rate.rate_updated_at) : ordered_json();
  j["key_exists"] = rate.key_exists;
  j["key_length"] = rate.key_length;
  return j;
}

}  // namespace quillfen
