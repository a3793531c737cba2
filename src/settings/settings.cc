/*
 * Turns the settings file into an AppSettings value and back. On loading, the text is checked,
 * read as a JSON tree, decoded over the defaults and then normalised, so callers of the load
 * functions get usable values even when the file is missing or broken. On saving, the settings are
 * normalised again, written out in a fixed member order and handed to write_file_atomically.
 * load_file also notes whether something at the path failed to load, and a save then renames that
 * file aside before writing. Saves, updates and the removal of temporaries share one lock, while
 * plain loads take none.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/atomic_file.h"
#include "base/ids.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "json/json_reader.h"
#include "settings/data_home.h"
#include "settings/debug_log.h"

namespace quillfen {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr int kMaxDepth = 127;

// The models one provider may use. The id is the short name used for the settings members; it
// can't be derived from a model's prefix, since the "gemini" models start with "google/". Each
// fallback is also in its own allowed list, and it doubles as the default model.
struct ProviderModels {
  std::string id;
  std::vector<std::string> allowed;
  std::string fallback;
};

// Built on first use and kept until the process ends, so the references that models_of and
// default_model return stay valid.
const std::vector<ProviderModels>& provider_models() {
  static const std::vector<ProviderModels> table = {
      {"openai",
       {"openai/gpt-5.1", "openai/gpt-5.4-mini", "openai/gpt-5.4-nano"},
       "openai/gpt-5.4-mini"},
      {"anthropic",
       {"anthropic/claude-sonnet-4-6", "anthropic/claude-haiku-4-5"},
       "anthropic/claude-haiku-4-5"},
      {"gemini",
       {"google/gemini-3.1-pro-preview", "google/gemini-3-flash-preview",
        "google/gemini-3.1-flash-lite-preview"},
       "google/gemini-3-flash-preview"},
  };
  return table;
}

// The callers pass only the three literal names in the table, so the exception marks a programming
// mistake and not bad user input.
const ProviderModels& models_of(std::string_view provider) {
  for (const auto& p : provider_models()) {
    if (p.id == provider) return p;
  }
  throw std::invalid_argument("unknown provider");
}

// ---- reading ---------------------------------------------------------------

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes one record from its object form (members by name, in any order) or
// its array form (members by position, trailing ones may be missing).
struct Member {
  const char* name;
  bool required;
  // Stores the value in the record being built, through a captured reference, and throws
  // ParseError when the type is wrong.
  std::function<void(const json&)> decode;
};

// The order of the list matters as much as the names, because it gives the positions of the array
// form: a provider written as ["m", "free"] gets its model and billing plan, and the key members
// keep what the target already held. A new member therefore belongs at the end. An exception can
// leave the target half filled, so it must be discarded then, as the callers below do by letting
// the exception pass.
void decode_record(const json& value, const std::vector<Member>& members) {
  if (value.is_object()) {
    // Members with other names are skipped, whatever they hold.
    for (const auto& m : members) {
      const auto it = value.find(m.name);
      if (it == value.end()) {
        if (m.required) throw ParseError(std::string("missing field `") + m.name + "`");
      } else if (is_repeated_member(*it)) {
        // The reader marked this member as occurring more than once. Since only listed names are
        // looked up, a repeated unknown member is not reported here.
        throw ParseError(std::string("duplicate field `") + m.name + "`");
      } else {
        m.decode(*it);
      }
    }
  } else if (value.is_array()) {
    // Surplus elements have no name to be skipped by, so the array form refuses them where the
    // object form ignores unknown members.
    if (value.size() > members.size()) throw ParseError("too many elements");
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i < value.size()) {
        members[i].decode(value[i]);
      } else if (members[i].required) {
        throw ParseError(std::string("missing field `") + members[i].name + "`");
      }
    }
  } else {
    throw ParseError("expected a record");
  }
}

// No conversion takes place: a number or a null is an error, not a text.
std::string text_of(const json& v) {
  if (!v.is_string()) throw ParseError("expected a string");
  return v.get<std::string>();
}

bool bool_of(const json& v) {
  if (!v.is_boolean()) throw ParseError("expected a boolean");
  return v.get<bool>();
}

// The JSON library keeps parsed non-negative integers as unsigned, but a value built in code may
// hold the same number as signed, so both are taken. A number with a fraction part, even 3.0, is
// refused.
std::uint64_t unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  throw ParseError("expected a non-negative integer");
}

std::int64_t signed_of(const json& v) {
  // This test comes first because the library counts unsigned values as integers too. Without it,
  // 9223372036854775808 would reach the last branch and wrap to a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ParseError("integer out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw ParseError("expected an integer");
}

// Only the model is required. The other members keep the defaults of ByokProviderSettings when
// they are missing, but an explicit null for them is an error.
ByokProviderSettings provider_of(const json& v) {
  ByokProviderSettings p;
  decode_record(v, {
                       {"model", true, [&](const json& m) { p.model = text_of(m); }},
                       {"billing_plan", false, [&](const json& m) { p.billing_plan = text_of(m); }},
                       {"key_exists", false, [&](const json& m) { p.key_exists = bool_of(m); }},
                       {"key_length", false, [&](const json& m) { p.key_length = unsigned_of(m); }},
                   });
  return p;
}

// Once "byok" is present it must name all three providers; leaving out the whole member is what
// keeps the default models.
ByokSettings byok_of(const json& v) {
  ByokSettings b;
  decode_record(v, {
                       {"openai", true, [&](const json& p) { b.openai = provider_of(p); }},
                       {"anthropic", true, [&](const json& p) { b.anthropic = provider_of(p); }},
                       {"gemini", true, [&](const json& p) { b.gemini = provider_of(p); }},
                   });
  return b;
}

// The three optional values accept null as absent, because settings_json writes an absent one as
// null and the file must load again. For the other members null is an error.
ExchangeRateSettings exchange_rate_of(const json& v) {
  ExchangeRateSettings r;
  decode_record(
      v, {
             {"display_currency", false, [&](const json& m) { r.display_currency = text_of(m); }},
             {"rate", false,
              [&](const json& m) {
                if (m.is_null()) return;
                if (!m.is_number()) throw ParseError("expected a number");
                r.rate = m.get<double>();
              }},
             {"rate_currency", false,
              [&](const json& m) {
                if (!m.is_null()) r.rate_currency = text_of(m);
              }},
             {"rate_updated_at", false,
              [&](const json& m) {
                if (!m.is_null()) r.rate_updated_at = signed_of(m);
              }},
             {"key_exists", false, [&](const json& m) { r.key_exists = bool_of(m); }},
             {"key_length", false, [&](const json& m) { r.key_length = unsigned_of(m); }},
         });
  return r;
}

AppSettings app_settings_of(const json& v) {
  // Starting from the defaults lets a file that lacks some members load, with the missing ones at
  // their default values.
  AppSettings s = default_app_settings();
  decode_record(v, {
                       {"mcp_port", false,
                        [&](const json& m) {
                          const std::uint64_t port = unsigned_of(m);
                          // Checked before the cast, which would otherwise wrap 65537 to port 1.
                          // Port 0 passes here and is replaced when the settings are normalised.
                          if (port > 65535) throw ParseError("port out of range");
                          s.mcp_port = static_cast<std::uint16_t>(port);
                        }},
                       {"app_locale", false, [&](const json& m) { s.app_locale = text_of(m); }},
                       {"always_run_mcp_server", false,
                        [&](const json& m) { s.always_run_mcp_server = bool_of(m); }},
                       {"lan_access", false, [&](const json& m) { s.lan_access = bool_of(m); }},
                       {"byok", false, [&](const json& m) { s.byok = byok_of(m); }},
                       {"exchange_rate", false,
                        [&](const json& m) { s.exchange_rate = exchange_rate_of(m); }},
                   });
  return s;
}

// The decoder answers U+FFFD for ill-formed bytes, but the text may also contain a genuine U+FFFD.
// The two are told apart by the bytes consumed: only the proper three-byte encoding of that
// character is accepted.
bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (utf8::decode(text, pos) == utf8::kReplacement &&
        text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

// ---- writing ---------------------------------------------------------------

// The shortest digits that read back to the same number, placed as the
// file has always written them: plain decimals while the decimal point
// falls within 16 digits of the first one and no further than 5 places
// before it (100000.0, 0.00001), exponent form beyond (1e16, 1e-7,
// 1.5e-7); whole numbers keep a ".0"; exponents carry no "+".
std::string number_text(double x) {
  // Expects a finite number; normalize_exchange_rate_settings drops any other rate before a save.
  // The longest shortest-form double takes 24 characters, so the buffer has room to spare.
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double, such as "1.4725e+02" for 147.25. The code below only moves the decimal point.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return "null";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  // The exponent text has a sign and at least two digits, as in "+02" or "-07"; stoi accepts both
  // forms.
  const int exponent = std::stoi(std::string(sci.substr(e_at + 1)));
  const int length = static_cast<int>(digits.size());
  // Where the decimal point stands, counted in digits from the first one.
  const int point = exponent + 1;
  // A whole number: 100000 arrives as "1e+05", so there is one digit and the point is at 6, which
  // appends five zeros and then ".0". Zero has its point at 1 and becomes "0.0".
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 147.25 has digits "14725" and point 3, giving "147.25".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // 0.00001 arrives as "1e-05", so the point is at -4 and four zeros go between "0." and the
    // digit. One place smaller, 1e-6, takes the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // For 1.5e-7 the digits are "15" and the point is at -6, so the exponent written is point - 1,
    // or -7.
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// Lays out objects with one member per line and two spaces per level, and adds no newline at the
// end. It exists beside the library's dump so that floating-point numbers go through number_text.
// An array would be dumped on a single line with the library's own number format; the settings
// hold none.
void write_pretty(std::string& out, const ordered_json& v, int indent) {
  if (v.is_object()) {
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [key, value] : v.items()) {
      out.append(static_cast<std::size_t>(indent + 2), ' ');
      out += ordered_json(key).dump();
      out += ": ";
      write_pretty(out, value, indent + 2);
      if (++i < v.size()) out += ',';
      out += '\n';
    }
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '}';
  } else if (v.is_number_float()) {
    out += number_text(v.get<double>());
  } else {
    // Ill-formed UTF-8 in a text becomes U+FFFD. By default dump would throw on it, and writing
    // the raw bytes would produce a file that parse_settings_text refuses.
    out += v.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
}

ordered_json provider_json(const ByokProviderSettings& p) {
  ordered_json j;
  j["model"] = p.model;
  j["billing_plan"] = p.billing_plan;
  j["key_exists"] = p.key_exists;
  j["key_length"] = p.key_length;
  return j;
}

// The order of the assignments is the order in the file, since ordered_json keeps insertion order.
// The names must match those that the decoders above look up, or a saved value would be skipped on
// the next load.
ordered_json settings_json(const AppSettings& s) {
  ordered_json j;
  j["mcp_port"] = s.mcp_port;
  j["app_locale"] = s.app_locale;
  j["always_run_mcp_server"] = s.always_run_mcp_server;
  j["lan_access"] = s.lan_access;
  j["byok"]["openai"] = provider_json(s.byok.openai);
  j["byok"]["anthropic"] = provider_json(s.byok.anthropic);
  j["byok"]["gemini"] = provider_json(s.byok.gemini);
  // A reference into j, whose members lie in a vector: adding another member to j while r is in
  // use could leave it dangling, so this record is filled last.
  auto& r = j["exchange_rate"];
  r["display_currency"] = s.exchange_rate.display_currency;
  // A default-constructed ordered_json is null, so an absent value keeps its member in the file.
  r["rate"] = s.exchange_rate.rate ? ordered_json(*s.exchange_rate.rate) : ordered_json();
  r["rate_currency"] =
      s.exchange_rate.rate_currency ? ordered_json(*s.exchange_rate.rate_currency) : ordered_json();
  r["rate_updated_at"] = s.exchange_rate.rate_updated_at
                             ? ordered_json(*s.exchange_rate.rate_updated_at)
                             : ordered_json();
  r["key_exists"] = s.exchange_rate.key_exists;
  r["key_length"] = s.exchange_rate.key_length;
  return j;
}

// Serialises load-change-save cycles of this process (and plain saves, so a
// save cannot interleave with a cycle).
std::recursive_mutex& settings_lock() {
  // Recursive, so that a change passed to update_settings may itself call a function that takes
  // this lock without deadlocking.
  static std::recursive_mutex lock;
  return lock;
}

const std::string& default_model(std::string_view provider) { return models_of(provider).fallback; }

}  // namespace

AppSettings default_app_settings() {
  AppSettings s;
  s.byok.openai.model = default_model("openai");
  s.byok.anthropic.model = default_model("anthropic");
  s.byok.gemini.model = default_model("gemini");
  return s;
}

// The match is exact: "ja-JP" or "JA" becomes "en".
std::string normalize_app_locale(std::string_view locale) { return locale == "ja" ? "ja" : "en"; }

// " jpy " becomes "JPY", while "euro" has four letters and becomes "USD". Only the form is tested,
// so any three ASCII letters pass.
std::string normalize_currency_code(std::string_view code) {
  std::string up(utf8::trim(code));
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up.size() == 3 &&
      std::all_of(up.begin(), up.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return up;
  }
  return "USD";
}

namespace {

std::string normalize_model_id(std::string_view model, const std::vector<std::string>& allowed,
                               const std::string& fallback) {
  std::string id(model);
  // The dotted spellings are rewritten before the list is searched. Otherwise
  // "anthropic/claude-sonnet-4.6" would not be found and would turn into the fallback, a different
  // model.
  if (id == "anthropic/claude-haiku-4.5") id = "anthropic/claude-haiku-4-5";
  if (id == "anthropic/claude-sonnet-4.6") id = "anthropic/claude-sonnet-4-6";
  for (const auto& a : allowed) {
    if (a == id) return id;
  }
  return fallback;
}

// Only "gemini" can keep the "free" plan; every other combination, unknown plan texts included,
// becomes "paid".
std::string normalize_billing_plan(std::string_view provider, std::string_view plan) {
  return provider == "gemini" && plan == "free" ? "free" : "paid";
}

}  // namespace

// Corrects the model and the billing plan of each provider and leaves key_exists and key_length as
// they came.
ByokSettings normalize_byok_settings(ByokSettings byok) {
  const auto fix = [](ByokProviderSettings& p, std::string_view provider) {
    const auto& m = models_of(provider);
    p.model = normalize_model_id(p.model, m.allowed, m.fallback);
    p.billing_plan = normalize_billing_plan(provider, p.billing_plan);
  };
  fix(byok.openai, "openai");
  fix(byok.anthropic, "anthropic");
  fix(byok.gemini, "gemini");
  return byok;
}

// Each value is judged on its own: a rate of 0, a negative one, an infinity or a NaN is dropped,
// while the currency and time beside it stay. A rate currency that is present but malformed
// becomes "USD" and is not dropped.
ExchangeRateSettings normalize_exchange_rate_settings(ExchangeRateSettings r) {
  r.display_currency = normalize_currency_code(r.display_currency);
  if (r.rate && !(std::isfinite(*r.rate) && *r.rate > 0)) r.rate.reset();
  if (r.rate_currency) r.rate_currency = normalize_currency_code(*r.rate_currency);
  if (r.rate_updated_at && *r.rate_updated_at <= 0) r.rate_updated_at.reset();
  return r;
}

// Normalising a second time changes nothing. update_settings depends on this when it compares a
// normalised result with the settings it loaded, and a new rule here must keep it so. Dropping a
// NaN rate matters for that too, since NaN never equals itself.
AppSettings normalize_app_settings(AppSettings s) {
  if (s.mcp_port == 0) s.mcp_port = 43117;
  s.app_locale = normalize_app_locale(s.app_locale);
  s.byok = normalize_byok_settings(std::move(s.byok));
  s.exchange_rate = normalize_exchange_rate_settings(std::move(s.exchange_rate));
  return s;
}

// Answers the values as written in the text, not yet normalised; load_file does that afterwards. A
// leading byte order mark makes the text unacceptable.
std::optional<AppSettings> parse_settings_text(std::string_view text) {
  // A NUL byte is never part of a JSON text; the reader would take it for
  // the end of the text and accept whatever garbage stands after it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !valid_utf8(text) ||
      text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<json> value = read_json_marking_repeats(text, kMaxDepth, nullptr);
  // An array is allowed at the top because decode_record also reads the positional form; a bare
  // number, string or null is not a settings record.
  if (!value || (!value->is_object() && !value->is_array())) return std::nullopt;
  try {
    return app_settings_of(*value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// On failure `problem`, when given, receives the decoder's message, such as a missing field; on
// success it is left untouched. The result is not normalised.
std::optional<ByokSettings> byok_settings_from_json(const nlohmann::json& value,
                                                    std::string* problem) {
  try {
    return byok_of(value);
  } catch (const std::exception& e) {
    if (problem) *problem = e.what();
    return std::nullopt;
  }
}

// Writes the values as given, so the rate must already be finite; write_settings_file normalises
// before it calls this.
std::string settings_to_text(const AppSettings& settings) {
  std::string out;
  write_pretty(out, settings_json(settings), 0);
  return out;
}

Result<std::filesystem::path> settings_file_path() {
  auto dir = app_config_dir();
  if (!dir.ok()) return fail("Failed to get app config dir: " + dir.error());
  return dir.value() / "settings.json";
}

namespace {

// Far more than any settings file the program writes; a larger file is not
// read at all (it would only cost the time and memory to reject it).
constexpr std::uintmax_t kLargestSettingsFile = 1u << 20;

struct LoadedFile {
  AppSettings settings;   // normalised; the defaults unless the file loaded
  bool unusable = false;  // something is at the path, and it did not load
};

// Has no error result: whatever goes wrong, the caller gets the defaults, and `unusable` tells a
// file that must be preserved from one that isn't there.
LoadedFile load_file(const std::filesystem::path& file) {
  LoadedFile loaded{default_app_settings(), false};
  // Without blocking: a FIFO at the path must not hold the caller (the UI
  // thread at start) until someone writes to it.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file or folder leaves nothing to preserve. Other failures, such as denied
    // permission, mean something is there that a save must not overwrite.
    loaded.unusable = errno != ENOENT && errno != ENOTDIR;
    return loaded;
  }
  struct stat info {};
  std::string text;
  // The type and size are taken from the open descriptor, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  bool read_whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                    static_cast<std::uintmax_t>(info.st_size) <= kLargestSettingsFile;
  if (read_whole) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A signal interrupted the read before it delivered any data; this is no failure of the
      // file.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_whole = false;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kLargestSettingsFile) {
        read_whole = false;  // grew while being read
        break;
      }
    }
  }
  ::close(fd);
  std::optional<AppSettings> parsed;
  if (read_whole) parsed = parse_settings_text(text);
  if (parsed) {
    loaded.settings = normalize_app_settings(std::move(*parsed));
  } else {
    loaded.unusable = true;
  }
  return loaded;
}

// Moves a settings file that did not load out of the way before the first
// save that would replace it: it is the user's text, which may be a typo
// away from what they meant. A symbolic link is moved as a link, so that
// what it points at stays untouched too.
Status keep_unusable(const std::filesystem::path& file) {
  // Gives names such as "settings.json.unreadable-1700000000", followed by "-2", "-3" and so on
  // when several are made within one second. The search for a free name is needed because rename
  // silently replaces an existing file.
  const std::string base = file.string() + ".unreadable-" + std::to_string(unix_time_secs());
  std::string aside = base;
  for (int n = 2;
       std::filesystem::symlink_status(aside).type() != std::filesystem::file_type::not_found;
       ++n) {
    aside = base + "-" + std::to_string(n);
  }
  // A failure here ends the save, so the unreadable file stays in place and is not overwritten.
  if (::rename(file.c_str(), aside.c_str()) != 0) {
    return fail("Failed to write settings: " + os_error_text(errno));
  }
  // The log writer doesn't create folders, so the data home is prepared first. If that fails only
  // the log line is lost, and the save goes on.
  if (Result<std::filesystem::path> home = prepare_data_home(); home.ok()) {
    write_debug_log(home.value() / kDebugLogFileName,
                    "settings file could not be read; kept aside before saving",
                    {{"path", file.string()}, {"keptAs", aside}});
  }
  return {};
}

// Under the settings lock.
Status write_settings_file(const std::filesystem::path& file, const AppSettings& settings,
                           bool unusable) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("Failed to create config dir: " + os_error_text(ec));
  std::string text;
  try {
    // The text is made before anything on disk is moved, so a failure to serialise leaves the
    // existing settings file where it was.
    text = settings_to_text(normalize_app_settings(settings));
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize settings: ") + e.what());
  }
  std::filesystem::path target = file;
  if (unusable) {
    // The target stays the original path: when a link was moved aside, the new settings become a
    // file of their own there.
    if (Status kept = keep_unusable(file); !kept.ok()) return kept;
  } else if (std::filesystem::is_symlink(file, ec)) {
    // The new text goes where the link points, and the link stays.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(file, ec);
    // When the link can't be resolved, the target stays the path itself.
    if (!ec && !resolved.empty()) target = resolved;
  }
  if (auto written = write_file_atomically(target, text); !written.ok()) {
    return fail("Failed to write settings: " + written.error());
  }
  return {};
}

}  // namespace

// The caller can't tell defaults that stand in for a broken file from settings that were read.
AppSettings load_settings_from(const std::filesystem::path& file) {
  return load_file(file).settings;
}

AppSettings load_settings() {
  const auto where = settings_file_path();
  if (!where.ok()) return default_app_settings();
  return load_settings_from(where.value());
}

Status save_settings_to(const std::filesystem::path& file, const AppSettings& settings) {
  // Taken before the file is examined, so that no other save in this process can replace it
  // between the verdict and the write.
  std::lock_guard<std::recursive_mutex> hold(settings_lock());
  // The file is loaded only to learn whether it must be kept aside; its values are not merged into
  // the new settings.
  return write_settings_file(file, settings, load_file(file).unusable);
}

Status save_settings(const AppSettings& settings) {
  const auto where = settings_file_path();
  if (!where.ok()) return fail(where.error());
  return save_settings_to(where.value(), settings);
}

// The change works on a normalised copy of the current settings, and an error from it ends the
// cycle with nothing written. It runs while the lock is held, so it must not wait for another
// thread that is saving.
Status update_settings(const std::function<Status(AppSettings&)>& change) {
  std::lock_guard<std::recursive_mutex> hold(settings_lock());
  const auto where = settings_file_path();
  if (!where.ok()) return fail(where.error());
  const LoadedFile loaded = load_file(where.value());
  // A copy, because the loaded values are still needed for the comparison below.
  AppSettings settings = loaded.settings;
  if (Status changed = change(settings); !changed.ok()) return changed;
  // Nothing changed, nothing written: the page sets its locale on every
  // load, which must neither touch the file nor replace one that did not
  // load with the defaults.
  if (normalize_app_settings(settings) == loaded.settings) return {};
  return write_settings_file(where.value(), settings, loaded.unusable);
}

// Answers 0 when the settings path can't be determined. The lock keeps the removal from running in
// the middle of a save by this process.
int remove_stale_settings_temporaries() {
  const auto where = settings_file_path();
  if (!where.ok()) return 0;
  std::lock_guard<std::recursive_mutex> hold(settings_lock());
  return remove_stale_temporaries(where.value());
}

}  // namespace quillfen
