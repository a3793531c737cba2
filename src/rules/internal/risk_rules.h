// The three built-in rule documents (commands, paths, content) as read-only
// records, and the test of one expression rule.
//
// The documents are JSON texts compiled into the program. Each is parsed on
// its first use, once per process, and then lives until the program ends;
// the accessors may be called from any thread. A document that does not
// parse is a defect of the build: its first use ends the program with a
// message that names the document and what was wrong.
//
// Lists keep document order, and the order decides which rule wins.
#ifndef QUILLFEN_RULES_RISK_RULES_H
#define QUILLFEN_RULES_RISK_RULES_H

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rules/regex/regex.h"

namespace quillfen {

// Which part of a content rule's match is a secret that must never be
// stored or sent on in the clear (masking.h): none for rules that find
// something else; "token": the credential that the match ends with, its last
// run of characters that are not white space (for most token rules the whole
// match); "value": the value of an assignment, after its first ":" or "=";
// "block": the body of a key block, from the end of the match up to the line
// that closes the block.
enum class SecretPart { kNone, kToken, kValue, kBlock };

// A regular expression with its label. `flags` holds flag letters: "i"
// (case-insensitive), "m" (multi-line) and "s" (dot matches newline) count
// wherever they occur; every other character is ignored.
struct PatternRule {
  std::string label;
  std::string pattern;
  std::optional<std::string> flags;

  // Set by the document parser, so that every rule of a document is compiled
  // once per process: holds the expression, or nothing when the pattern does
  // not compile. A rule made by hand leaves it null and is compiled when it
  // is tested.
  std::shared_ptr<const std::optional<regex::Regex>> compiled;

  // The document member `secret` ("token", "value" or "block"); it changes
  // nothing in what the rule decides.
  SecretPart secret = SecretPart::kNone;
};

// A file name, optionally only when directly inside the folder `parent`.
struct SensitiveFileRule {
  std::string part;
  std::optional<std::string> parent;
  std::string label;
};

struct SensitiveDirectoryRule {
  std::string part;
  std::string label;
};

struct SensitivePathRules {
  std::string env_label;
  std::vector<std::string> env_example_parts;
  std::vector<std::string> env_parts;
  std::vector<std::string> env_prefixes;
  std::vector<SensitiveDirectoryRule> critical_directories;
  std::vector<SensitiveFileRule> critical_files;
};

struct SafeReadPathRules {
  std::string matched_pattern;
  std::vector<std::string> home_directories;
};

struct SafeDeletePathRules {
  std::string matched_pattern;
  std::vector<std::string> generated_directories;
};

// Names in these lists are compared with lower-cased path segments.
struct PathRiskRules {
  SensitivePathRules sensitive;
  SafeReadPathRules safe_read;
  SafeDeletePathRules safe_delete;
};

struct ContentRiskRules {
  std::vector<PatternRule> critical;
  std::vector<PatternRule> warning;
  std::vector<std::string> excluded_path_parts;
  std::vector<std::string> excluded_path_suffixes;
};

struct CommandRiskRules {
  std::vector<PatternRule> critical;
  std::vector<PatternRule> warning;
};

// The built-in documents.
const PathRiskRules& path_risk_rules();
const CommandRiskRules& command_risk_rules();
const ContentRiskRules& content_risk_rules();

// Parsing a document text. A text that is not JSON, lacks a required member
// or has a member of the wrong type throws RuleDocumentError, whose message
// reads like "command risk rules must be valid JSON: missing field `pattern`
// in struct PatternRule"; so does a pattern with \b where the expression
// dialect refuses it (regex.h), and the message says why. Any other pattern
// that does not compile makes a rule that never matches. The built-in
// documents go through these.
class RuleDocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
CommandRiskRules parse_command_risk_rules(std::string_view json);
PathRiskRules parse_path_risk_rules(std::string_view json);
ContentRiskRules parse_content_risk_rules(std::string_view json);

// The options of the rule's flag letters.
regex::Options pattern_rule_options(const PatternRule& rule);

// The rule's expression compiled with the options of its flag letters;
// nothing when it does not compile.
std::optional<regex::Regex> compile_pattern_rule(const PatternRule& rule);

// The expression to test the rule with: the one compiled when its document
// was loaded, else compiled now. Null when the pattern does not compile.
std::shared_ptr<const regex::Regex> pattern_rule_regex(const PatternRule& rule);

// The value check of "secret-like assignment" (a value of underscores is a
// placeholder, not a secret) written into an expression that ends in the
// value it checks, an optional quote and a run of anything but blanks and
// quotes: the result matches exactly where the expression has a match whose
// value counts. Nothing when the expression ends otherwise.
std::optional<std::string> counting_value_pattern(std::string_view pattern);

// True when the rule's expression matches anywhere in the text; a pattern
// that does not compile never matches.
bool pattern_rule_matches(const PatternRule& rule, std::string_view text);
bool pattern_rule_matches(const PatternRule& rule, const regex::Subject& text);

}  // namespace quillfen

#endif  // QUILLFEN_RULES_RISK_RULES_H
