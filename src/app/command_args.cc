/*
 * Turns the JSON arguments of a bridge call into typed values, or into an error that names the key
 * and the command. The public decoders first fetch their key through `argument`, which settles
 * missing and repeated keys, and then check the type. Records are walked by a Reader, which keeps
 * the first problem it meets and reads on with placeholder values. A decoder therefore asks for
 * the members in their fixed order, calls `finish`, and uses the values only if `problem` is still
 * empty. BYOK settings go to the settings parser instead.
 */
#include "app/command_args.h"

#include <limits>
#include <string_view>

#include "json/json_reader.h"

namespace quillfen {
namespace {

using nlohmann::json;

// For example, a call without its port gives "invalid args `port` for command
// `restart_mcp_server`: missing required key".
Error arg_error(const char* command, const char* key, std::string_view problem) {
  return fail("invalid args `" + std::string(key) + "` for command `" + command +
              "`: " + std::string(problem));
}

// The value under `key`, or nothing when the arguments lack it. A key that
// occurs twice comes back as the repeat marker, which `repeated` tells.
const json* member(const json& object, const char* key) {
  // Arguments that are not an object hold no keys, so `argument` reports them as a missing
  // required key.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Accepts the null pointer that `member` gives for an absent key, so callers need no check of
// their own.
bool repeated(const json* value) { return value != nullptr && is_repeated_member(*value); }

// The argument under `key`: missing and repeated keys refuse the call.
Result<const json*> argument(const char* command, const json& args, const char* key) {
  // The pointer returned from here points into `args`, so it is good only while `args` lives. A
  // key whose value is JSON null counts as present and is left to the caller's type check.
  const json* v = member(args, key);
  if (v == nullptr) return arg_error(command, key, "missing required key");
  if (repeated(v)) return arg_error(command, key, std::string("duplicate field `") + key + "`");
  return v;
}

// A record member: its value, or a problem text. `fields` of an array form
// are taken by position.
struct Reader {
  // Keeps a reference, not a copy: the JSON value must outlive the reader.
  explicit Reader(const json& value) : record(value) {}

  const json& record;
  std::string problem;
  // Counts the members asked for in array form, including those past the array's end, so that
  // `finish` knows how many the record has.
  size_t position = 0;

  const json* next(const char* name, bool required) {
    const json* value = nullptr;
    if (record.is_array()) {
      if (position < record.size()) value = &record[position];
      ++position;
    } else {
      value = member(record, name);
    }
    // Only the first problem is kept; later ones may merely follow from it. A short array ends
    // here too: one element for the three API keys gives "missing field `anthropic`".
    if (value == nullptr && required && problem.empty()) {
      problem = std::string("missing field `") + name + "`";
    }
    // A repeated member is a problem even when it is optional. Returning null keeps the marker
    // from being read as a value.
    if (repeated(value)) {
      if (problem.empty()) problem = std::string("duplicate field `") + name + "`";
      return nullptr;
    }
    return value;
  }

  // An array form may not hold more elements than the record has members;
  // call after the last member.
  void finish() {
    // Four elements for the three API keys leave `position` at 3 and give "invalid length 4,
    // expected 3 elements". Too few elements are caught in `next`, and only if a required member
    // is among those lacking.
    if (record.is_array() && record.size() > position && problem.empty()) {
      problem = "invalid length " + std::to_string(record.size()) + ", expected " +
                std::to_string(position) + " elements";
    }
  }

  std::string text(const char* name) {
    const json* v = next(name, true);
    if (v != nullptr && !v->is_string() && problem.empty()) {
      problem = std::string("invalid type for `") + name + "`: expected a string";
    }
    // The empty string also stands for a failed read, so only `problem` tells it from a member
    // that really is empty.
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  }

  std::optional<std::string> optional_text(const char* name) {
    const json* v = next(name, false);
    // Absent and null mean the same, so an array may stop before a trailing optional member: a log
    // of 8 elements, without `matched_pattern`, is accepted.
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      if (problem.empty()) {
        problem = std::string("invalid type for `") + name + "`: expected a string or null";
      }
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  std::int64_t integer(const char* name) {
    const json* v = next(name, true);
    if (v != nullptr && (v->is_number_integer() || v->is_number_unsigned())) {
      // Values above the signed maximum would turn negative in the conversion below;
      // 9223372036854775808 is refused here instead.
      if (v->is_number_unsigned() &&
          v->get<std::uint64_t>() >
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (problem.empty()) problem = std::string("`") + name + "` is out of range";
        return 0;
      }
      return v->get<std::int64_t>();
    }
    if (v != nullptr && problem.empty()) {
      problem = std::string("invalid type for `") + name + "`: expected an integer";
    }
    return 0;
  }

  // To be checked before any member is read: `next` would report a plain string or number as a
  // missing field, hiding the real mistake.
  bool is_record() const { return record.is_object() || record.is_array(); }
};

std::optional<AnalyzeLogInput> read_log(const json& value, std::string& problem) {
  Reader r(value);
  if (!r.is_record()) {
    problem = "invalid type for `log`: expected an object";
    return std::nullopt;
  }
  AnalyzeLogInput log;
  // The order of these reads is the array form's layout, from `id` at 0 to `matched_pattern` at 8.
  // Moving a line changes what array callers must send.
  log.id = r.integer("id");
  log.timestamp = r.text("timestamp");
  log.agent_name = r.text("agent_name");
  log.note = r.optional_text("note");
  log.command = r.optional_text("command");
  log.output = r.optional_text("output");
  log.risk_level = r.text("risk_level");
  log.action_type = r.text("action_type");
  log.matched_pattern = r.optional_text("matched_pattern");
  r.finish();
  if (!r.problem.empty()) {
    // The caller wraps this text again, giving "invalid args `request` for command `analyze_log`:
    // in `log`: missing field `id`".
    problem = "in `log`: " + r.problem;
    return std::nullopt;
  }
  return log;
}

}  // namespace

Result<bool> bool_arg(const char* command, const json& args, const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  const json* v = found.value();
  if (!v->is_boolean()) return arg_error(command, key, "invalid type: expected a boolean");
  return v->get<bool>();
}

Result<std::uint16_t> port_arg(const char* command, const json& args, const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  const json* v = found.value();
  // The range is checked at full width, before narrowing: a bare cast would turn 70000 into port
  // 4464. Port 0 passes.
  bool in_range = false;
  std::uint64_t value = 0;
  if (v->is_number_unsigned()) {
    value = v->get<std::uint64_t>();
    in_range = value <= 65535;
  } else if (v->is_number_integer()) {
    std::int64_t signed_value = v->get<std::int64_t>();
    in_range = signed_value >= 0 && signed_value <= 65535;
    // A negative number becomes a huge one here, but `in_range` is already false and the value is
    // not returned.
    value = static_cast<std::uint64_t>(signed_value);
  }
  if (!in_range) {
    return arg_error(command, key, "invalid value: expected an integer from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

Result<std::string> text_arg(const char* command, const json& args, const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  const json* v = found.value();
  if (!v->is_string()) return arg_error(command, key, "invalid type: expected a string");
  return v->get<std::string>();
}

Result<AnalyzeLogRequest> analyze_log_request_arg(const char* command, const json& args,
                                                  const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  const json* v = found.value();
  Reader r(*v);
  if (!r.is_record()) return arg_error(command, key, "invalid type: expected an object");
  AnalyzeLogRequest request;
  request.provider_id = r.text("provider_id");
  request.locale = r.optional_text("locale");
  const json* log = r.next("log", true);
  r.finish();
  // Must come before `*log` is read: the pointer is null when `log` is missing or repeated, and in
  // both cases `problem` is set.
  if (!r.problem.empty()) return arg_error(command, key, r.problem);
  std::string problem;
  std::optional<AnalyzeLogInput> decoded = read_log(*log, problem);
  if (!decoded) return arg_error(command, key, problem);
  request.log = std::move(*decoded);
  return request;
}

Result<ByokSettings> byok_settings_arg(const char* command, const json& args, const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  // The settings file's own rules: object or array form, every provider and
  // its model required, other members skipped. The submitted key_exists and
  // key_length are recomputed from the stored keys by the command.
  std::string problem;
  std::optional<ByokSettings> settings = byok_settings_from_json(*found.value(), &problem);
  if (!settings) return arg_error(command, key, problem);
  return *settings;
}

Result<ByokApiKeysArg> byok_api_keys_arg(const char* command, const json& args, const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  Reader r(*found.value());
  if (!r.is_record()) return arg_error(command, key, "invalid type: expected an object");
  ByokApiKeysArg keys;
  keys.openai = r.text("openai");
  keys.anthropic = r.text("anthropic");
  keys.gemini = r.text("gemini");
  r.finish();
  if (!r.problem.empty()) return arg_error(command, key, r.problem);
  return keys;
}

Result<ExchangeRateSaveRequestArg> exchange_rate_save_request_arg(const char* command,
                                                                  const json& args,
                                                                  const char* key) {
  Result<const json*> found = argument(command, args, key);
  if (!found.ok()) return fail(found.error());
  Reader r(*found.value());
  if (!r.is_record()) return arg_error(command, key, "invalid type: expected an object");
  ExchangeRateSaveRequestArg request;
  request.display_currency = r.text("display_currency");
  // The member must be present, but an empty string passes and reaches the command.
  request.api_key = r.text("api_key");
  r.finish();
  if (!r.problem.empty()) return arg_error(command, key, r.problem);
  return request;
}

}  // namespace quillfen
