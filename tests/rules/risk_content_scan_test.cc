// The quick content assessment (one pass over all rules, RE2's own \b where
// it reads the text exactly) against the rule-by-rule way over the marked
// text, on random texts built from what the rules look for, Unicode word and
// space characters, stray bytes and near misses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/content_rules.h"
#include "internal/risk_rules.h"
#include "rules/command_risk.h"
#include "rules/regex/regex.h"
#include "rules/regex/regex_set.h"
#include "rules/risk_assessment.h"

namespace quillfen {
namespace {

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      // Names, separators and values of assignments.
      "api_key",
      "API-KEY",
      "apikey",
      "secret",
      "token",
      "Password",
      "passwd",
      "private_key",
      "key",
      "api",
      "x.",
      "-",
      "_",
      "db_",
      ".conf",
      ":",
      "=",
      " = ",
      ": ",
      "\n=",
      "\t",
      " ",
      "  ",
      "\n",
      "\r\n",
      "________",
      "__",
      "hunter2",
      "'",
      "\"",
      "abcdef",
      "123456",
      ")",
      ";",
      "}",
      "]",
      ",",
      // Token forms and their near misses.
      "sk-",
      "ghp_",
      "gho_",
      "xoxb-",
      "xoxz-",
      "AKIA",
      "ASIA",
      "AIza",
      "sk_live_",
      "pk_test_",
      "npm_",
      "eyJ",
      "eyj",
      "Authorization",
      "bearer ",
      "ABCDEFGHIJKLMNOP",
      "a1b2c3d4e5",
      "abcdefghij0123456789",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY----",
      "redacted",
      "MASKED",
      "伏せ",
      "含まれて",
      // Word characters outside ASCII, among them letters that fold to ASCII.
      "é",
      "キー",
      "ー",
      "\u0301",
      "\u200D",
      "١",
      "\u212A",
      "\u017F",
      "ß",
      // Unicode blanks and other characters that are not word characters.
      "\u00A0",
      "\u3000",
      "\u2028",
      "\u0085",
      "—",
      "。",
      "\U0001F600",
      // Bytes that are not UTF-8, and the characters that mark boundaries.
      "\xFF",
      "\xC3",
      "\xE2\x82",
      "\xEF\xB7",
      "\uFDD0",
      "\uFDD1",
  };
  return f;
}

std::string random_text(std::mt19937& random) {
  std::string text;
  const int n = 1 + static_cast<int>(random() % 24);
  for (int k = 0; k < n; ++k) {
    const std::string& piece = fragments()[random() % fragments().size()];
    const int repeat = random() % 8 == 0 ? 1 + static_cast<int>(random() % 12) : 1;
    for (int r = 0; r < repeat; ++r) text += piece;
  }
  return text;
}

std::string describe(const std::optional<RiskAssessment>& a) {
  if (!a) return "no decision";
  return std::string(risk_level_text(a->risk_level)) + " / " +
         a->matched_pattern.value_or("<no label>");
}

std::vector<std::pair<std::size_t, std::size_t>> spans(const regex::Regex& re,
                                                       const regex::Subject& subject) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  re.for_each_match(subject, [&](const regex::Match& m) {
    for (const auto& g : m.groups) {
      if (g) {
        out.emplace_back(g->begin, g->end);
      } else {
        out.emplace_back(SIZE_MAX, SIZE_MAX);
      }
    }
    return true;
  });
  return out;
}

std::vector<const PatternRule*> all_rules() {
  std::vector<const PatternRule*> rules;
  for (const auto* list : {&content_risk_rules().critical, &content_risk_rules().warning,
                           &command_risk_rules().critical, &command_risk_rules().warning})
    for (const auto& rule : *list) rules.push_back(&rule);
  return rules;
}

TEST(ContentScan, DecidesLikeTheRuleByRuleWay) {
  std::mt19937 random(20240501);
  int decided = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string text = random_text(random);
    const auto quick = match_content_risk("notes.txt", "/home/bob/proj", text);
    const auto reference = match_content_risk_rule_by_rule("notes.txt", "/home/bob/proj", text);
    ASSERT_EQ(describe(quick), describe(reference)) << "round " << round << ": " << text;
    decided += quick.has_value();
  }
  // The texts must exercise both outcomes to show anything.
  EXPECT_GT(decided, 3000);
  EXPECT_LT(decided, 27000);
}

// Every rule expression finds the same matches, with the same group spans,
// whichever way the engine takes through the text.
TEST(ContentScan, SpansAgreeWithTheMarkedText) {
  std::mt19937 random(7);
  std::vector<std::shared_ptr<const regex::Regex>> expressions;
  for (const PatternRule* rule : all_rules())
    if (auto re = pattern_rule_regex(*rule)) expressions.push_back(re);
  ASSERT_GT(expressions.size(), 40u);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(random);
    const regex::Subject quick(text);
    const regex::Subject marked(text, regex::Subject::Boundaries::kMarked);
    for (std::size_t k = 0; k < expressions.size(); ++k) {
      ASSERT_EQ(spans(*expressions[k], quick), spans(*expressions[k], marked))
          << "round " << round << " expression " << k << ": " << text;
      ASSERT_EQ(expressions[k]->search(quick), expressions[k]->search(marked));
    }
  }
}

// The set over all rules, in the order of all_rules().
const regex::RegexSet& rule_set() {
  static const regex::RegexSet set = [] {
    std::vector<regex::RegexSet::Expression> expressions;
    for (const PatternRule* rule : all_rules())
      expressions.push_back({rule->pattern, pattern_rule_options(*rule)});
    return regex::RegexSet(expressions);
  }();
  return set;
}

// Checks the set's sure answers on one text against every rule asked on its
// own over the marked text; returns how many answers were "may", which only
// a text with word characters outside ASCII may get.
int check_set_verdicts(const std::string& text, const std::string& name) {
  const std::vector<const PatternRule*> rules = all_rules();
  const regex::Subject subject(text);
  const regex::Subject marked(text, regex::Subject::Boundaries::kMarked);
  const auto verdicts = rule_set().verdicts(subject);
  EXPECT_EQ(verdicts.size(), rules.size());
  int may = 0;
  for (std::size_t k = 0; k < rules.size() && k < verdicts.size(); ++k) {
    if (verdicts[k] == regex::SetVerdict::kMayMatch) {
      ++may;
      EXPECT_FALSE(subject.native_boundaries()) << name;
      continue;
    }
    EXPECT_EQ(verdicts[k] == regex::SetVerdict::kMatches, pattern_rule_matches(*rules[k], marked))
        << rules[k]->label << " on " << name;
  }
  return may;
}

TEST(ContentScan, SetVerdictsHoldForEveryRule) {
  std::mt19937 random(99);
  int may = 0;
  for (int round = 0; round < 5000 && !HasFailure(); ++round) {
    const std::string text = random_text(random);
    may += check_set_verdicts(text, text);
  }
  EXPECT_GT(may, 0);
}

// Long texts are prepared in pieces; what lies across the pieces' edges
// must be read the same.
TEST(ContentScan, SetVerdictsHoldOnLongTexts) {
  std::mt19937 random(31);
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    std::string text;
    while (text.size() < 100000) text += random_text(random);
    check_set_verdicts(text, "the long text of round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace quillfen
