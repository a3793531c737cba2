// The user's settings: the record kept in settings.json, its defaults, its
// normalisation, and reading and writing the file.
//
// Reading never fails: a file that is missing or unusable in any way gives
// the defaults. Only a regular file of at most 1 MiB is read; anything else
// at the path (a FIFO, a folder, a huge file) is unusable. There is no
// cache: every reader loads the file anew, and every change loads, changes
// and saves the whole file. Writes replace the file atomically (a temporary
// file renamed over it; through a symbolic link, the file it points at),
// and update_settings serialises load-change-save cycles within the process,
// so neither a crash nor two concurrent changes leave a damaged or
// half-updated file.
//
// The user's text is never lost: a save over a file that is there but did
// not load first renames it to "settings.json.unreadable-<seconds since
// 1970>" and says so in the debug log, and a change that leaves the record
// as it was writes nothing at all.
#ifndef QUILLFEN_SETTINGS_SETTINGS_H
#define QUILLFEN_SETTINGS_SETTINGS_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace quillfen {

struct ByokProviderSettings {
  std::string model;
  std::string billing_plan = "paid";
  bool key_exists = false;
  std::uint64_t key_length = 0;

  bool operator==(const ByokProviderSettings&) const = default;
};

struct ByokSettings {
  ByokProviderSettings openai;
  ByokProviderSettings anthropic;
  ByokProviderSettings gemini;

  bool operator==(const ByokSettings&) const = default;
};

struct ExchangeRateSettings {
  std::string display_currency = "USD";
  std::optional<double> rate;
  std::optional<std::string> rate_currency;
  std::optional<std::int64_t> rate_updated_at;
  bool key_exists = false;
  std::uint64_t key_length = 0;

  bool operator==(const ExchangeRateSettings&) const = default;
};

struct AppSettings {
  std::uint16_t mcp_port = 43117;
  std::string app_locale = "en";
  bool always_run_mcp_server = false;
  bool lan_access = false;
  ByokSettings byok;
  ExchangeRateSettings exchange_rate;

  bool operator==(const AppSettings&) const = default;
};

AppSettings default_app_settings();
AppSettings normalize_app_settings(AppSettings settings);
ByokSettings normalize_byok_settings(ByokSettings byok);
ExchangeRateSettings normalize_exchange_rate_settings(ExchangeRateSettings rate);
std::string normalize_currency_code(std::string_view code);
std::string normalize_app_locale(std::string_view locale);

// The settings record parsed from the text of a settings file, not yet
// normalised; nothing when the text is unusable in any way.
std::optional<AppSettings> parse_settings_text(std::string_view text);

// The `byok` record from its JSON form under the file's rules (the same
// rules serve the settings page's command); nothing, with what was wrong in
// `*problem`, when it is unusable. Not normalised.
std::optional<ByokSettings> byok_settings_from_json(const nlohmann::json& value,
                                                    std::string* problem);

// The file's text for a record: pretty JSON, members in declaration order.
std::string settings_to_text(const AppSettings& settings);

// The file in the application's configuration folder, or the error text
// "Failed to get app config dir: " + cause.
Result<std::filesystem::path> settings_file_path();

// Reads the file (defaults on any problem) and normalises it.
AppSettings load_settings();
AppSettings load_settings_from(const std::filesystem::path& file);

// Writes the normalised record (keeping an unusable file aside first), or
// answers the message ("Failed to create config dir: ..." and the like).
Status save_settings(const AppSettings& settings);
Status save_settings_to(const std::filesystem::path& file, const AppSettings& settings);

// Loads, lets `change` edit the record and saves it, holding the process's
// settings lock throughout. Every change of the file goes through here, so
// that no two changes can lose each other's members. A failing `change`
// saves nothing and its error is the answer; so does a change after which
// the record is the one loaded.
Status update_settings(const std::function<Status(AppSettings&)>& change);

// Removes the temporary files that saves killed half-way left beside the
// settings file; for the program's start. Answers how many.
int remove_stale_settings_temporaries();

}  // namespace quillfen

#endif  // QUILLFEN_SETTINGS_SETTINGS_H
