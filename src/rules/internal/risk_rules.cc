#include "internal/risk_rules.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/embedded_rules.h"

namespace quillfen {
namespace {

using nlohmann::json;

// What went wrong inside a document, before the document's name is added.
struct DecodeError {
  std::string message;
};

const char* type_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::binary: return "binary";
    case json::value_t::discarded: return "discarded";
    default: return "number";
  }
}

// Reads the members of one JSON object that stands for the record `record`;
// every failure names the member and the record. Members that no record
// declares are ignored.
class Fields {
 public:
  Fields(const json& value, const char* record) : value_(value), record_(record) {
    if (!value.is_object())
      throw DecodeError{std::string("invalid type: ") + type_name(value) + ", expected struct " +
                        record};
  }

  std::string text(const char* key) const {
    const json& v = required(key);
    if (!v.is_string()) wrong_type(key, v, "a string");
    return v.get<std::string>();
  }

  // Absent and null both mean "not given".
  std::optional<std::string> optional_text(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) wrong_type(key, *it, "a string");
    return it->get<std::string>();
  }

  std::vector<std::string> texts(const char* key) const {
    std::vector<std::string> out;
    for (const json& item : list(key)) {
      if (!item.is_string()) wrong_type(key, item, "a list of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  template <class T>
  std::vector<T> records(const char* key, T (*decode)(const json&)) const {
    std::vector<T> out;
    for (const json& item : list(key)) out.push_back(decode(item));
    return out;
  }

  template <class T>
  T record(const char* key, T (*decode)(const json&)) const {
    return decode(required(key));
  }

 private:
  const json& required(const char* key) const {
    auto it = value_.find(key);
    if (it == value_.end())
      throw DecodeError{std::string("missing field `") + key + "` in struct " + record_};
    return *it;
  }

  const json& list(const char* key) const {
    const json& v = required(key);
    if (!v.is_array()) wrong_type(key, v, "a list");
    return v;
  }

  [[noreturn]] void wrong_type(const char* key, const json& v, const char* expected) const {
    throw DecodeError{std::string("invalid type: ") + type_name(v) + ", expected " + expected +
                      " for field `" + key + "` in struct " + record_};
  }

  const json& value_;
  const char* record_;
};

SecretPart decode_secret_part(const std::optional<std::string>& text) {
  if (!text) return SecretPart::kNone;
  if (*text == "token") return SecretPart::kToken;
  if (*text == "value") return SecretPart::kValue;
  if (*text == "block") return SecretPart::kBlock;
  throw DecodeError{"unknown variant `" + *text +
                    "`, expected one of `token`, `value`, `block` for field `secret` in struct "
                    "PatternRule"};
}

PatternRule decode_pattern_rule(const json& v) {
  Fields f(v, "PatternRule");
  PatternRule rule{f.text("label"), f.text("pattern"), f.optional_text("flags"), nullptr};
  rule.secret = decode_secret_part(f.optional_text("secret"));
  // Compiled here, once, so that no later test pays for it. A pattern that
  // does not compile makes a rule that never matches; but one that puts \b
  // where the dialect cannot give it its meaning is refused with the
  // document, rather than be tested with another meaning than it says.
  regex::CompileError error;
  auto compiled = regex::Regex::compile(rule.pattern, pattern_rule_options(rule), error);
  if (!compiled && error.unsupported_boundary)
    throw DecodeError{"invalid pattern for field `pattern` in struct PatternRule `" + rule.label +
                      "`: " + error.message};
  rule.compiled = std::make_shared<const std::optional<regex::Regex>>(std::move(compiled));
  return rule;
}

SensitiveFileRule decode_sensitive_file_rule(const json& v) {
  Fields f(v, "SensitiveFileRule");
  return {f.text("part"), f.optional_text("parent"), f.text("label")};
}

SensitiveDirectoryRule decode_sensitive_directory_rule(const json& v) {
  Fields f(v, "SensitiveDirectoryRule");
  return {f.text("part"), f.text("label")};
}

SensitivePathRules decode_sensitive_path_rules(const json& v) {
  Fields f(v, "SensitivePathRules");
  return {f.text("env_label"),
          f.texts("env_example_parts"),
          f.texts("env_parts"),
          f.texts("env_prefixes"),
          f.records("critical_directories", decode_sensitive_directory_rule),
          f.records("critical_files", decode_sensitive_file_rule)};
}

SafeReadPathRules decode_safe_read_path_rules(const json& v) {
  Fields f(v, "SafeReadPathRules");
  return {f.text("matched_pattern"), f.texts("home_directories")};
}

SafeDeletePathRules decode_safe_delete_path_rules(const json& v) {
  Fields f(v, "SafeDeletePathRules");
  return {f.text("matched_pattern"), f.texts("generated_directories")};
}

PathRiskRules decode_path_risk_rules(const json& v) {
  Fields f(v, "PathRiskRules");
  return {f.record("sensitive", decode_sensitive_path_rules),
          f.record("safe_read", decode_safe_read_path_rules),
          f.record("safe_delete", decode_safe_delete_path_rules)};
}

ContentRiskRules decode_content_risk_rules(const json& v) {
  Fields f(v, "ContentRiskRules");
  return {f.records("critical", decode_pattern_rule), f.records("warning", decode_pattern_rule),
          f.texts("excluded_path_parts"), f.texts("excluded_path_suffixes")};
}

CommandRiskRules decode_command_risk_rules(const json& v) {
  Fields f(v, "CommandRiskRules");
  return {f.records("critical", decode_pattern_rule), f.records("warning", decode_pattern_rule)};
}

template <class T>
T parse_document(std::string_view text, const char* document, T (*decode)(const json&)) {
  const std::string prefix = std::string(document) + " must be valid JSON: ";
  try {
    return decode(json::parse(text));
  } catch (const json::exception& e) {
    throw RuleDocumentError(prefix + e.what());
  } catch (const DecodeError& e) {
    throw RuleDocumentError(prefix + e.message);
  }
}

// Without its rules the program cannot assess anything, and a bad built-in
// document can only come from a faulty build, so there is nothing to go on
// with.
template <class T>
T load_or_die(T (*parse)(std::string_view), std::string_view text) {
  try {
    return parse(text);
  } catch (const RuleDocumentError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::abort();
  }
}

}  // namespace

CommandRiskRules parse_command_risk_rules(std::string_view json) {
  return parse_document(json, "command risk rules", decode_command_risk_rules);
}

PathRiskRules parse_path_risk_rules(std::string_view json) {
  return parse_document(json, "path risk rules", decode_path_risk_rules);
}

ContentRiskRules parse_content_risk_rules(std::string_view json) {
  return parse_document(json, "content risk rules", decode_content_risk_rules);
}

// Function-local statics: the first caller parses, callers that arrive
// meanwhile wait for it, and later reads need no lock.
const PathRiskRules& path_risk_rules() {
  static const PathRiskRules rules =
      load_or_die(parse_path_risk_rules, embedded::path_risk_rules_json);
  return rules;
}

const CommandRiskRules& command_risk_rules() {
  static const CommandRiskRules rules =
      load_or_die(parse_command_risk_rules, embedded::command_risk_rules_json);
  return rules;
}

const ContentRiskRules& content_risk_rules() {
  static const ContentRiskRules rules =
      load_or_die(parse_content_risk_rules, embedded::content_risk_rules_json);
  return rules;
}

regex::Options pattern_rule_options(const PatternRule& rule) {
  regex::Options options;
  if (rule.flags) {
    for (char c : *rule.flags) {
      if (c == 'i') options.case_insensitive = true;
      if (c == 'm') options.multi_line = true;
      if (c == 's') options.dot_all = true;
    }
  }
  return options;
}

std::optional<regex::Regex> compile_pattern_rule(const PatternRule& rule) {
  return regex::Regex::compile(rule.pattern, pattern_rule_options(rule));
}

std::shared_ptr<const regex::Regex> pattern_rule_regex(const PatternRule& rule) {
  if (rule.compiled) {
    if (!rule.compiled->has_value()) return nullptr;
    // Shares ownership with the rule's slot.
    return std::shared_ptr<const regex::Regex>(rule.compiled, &**rule.compiled);
  }
  auto compiled = compile_pattern_rule(rule);
  if (!compiled) return nullptr;
  return std::make_shared<const regex::Regex>(std::move(*compiled));
}

// The run is a placeholder exactly when it is underscores followed by
// closing characters only ("_+[)\],;}]*"); so it counts when it holds a
// character of neither kind somewhere, or begins with a closing character,
// or has an underscore after one. Whatever the expression matches starts at
// a match that the check walks to, with the same value (the name before the
// separator and the value are runs the expression takes whole), so one
// search decides what the walk over every match would.
std::optional<std::string> counting_value_pattern(std::string_view pattern) {
  constexpr std::string_view kValue = R"(['\"]?[^\s'\"]+)";
  constexpr std::string_view kCountingValue =
      R"(['\"]?(?:[_)\],;}]*[^\s'\"_)\],;}]|[)\],;}]|_+[)\],;}]+_))";
  if (!pattern.ends_with(kValue)) return std::nullopt;
  std::string out(pattern.substr(0, pattern.size() - kValue.size()));
  out += kCountingValue;
  return out;
}

bool pattern_rule_matches(const PatternRule& rule, const regex::Subject& text) {
  auto re = pattern_rule_regex(rule);
  return re && re->search(text);
}

bool pattern_rule_matches(const PatternRule& rule, std::string_view text) {
  return pattern_rule_matches(rule, regex::Subject(text));
}

}  // namespace quillfen
