#include "rules/regex/regex_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using quillfen::regex::Options;
using quillfen::regex::RegexSet;
using quillfen::regex::SetVerdict;
using quillfen::regex::Subject;

constexpr auto kNo = SetVerdict::kCannotMatch;
constexpr auto kMay = SetVerdict::kMayMatch;
constexpr auto kYes = SetVerdict::kMatches;

// The set's verdicts on a few texts: sure answers wherever RE2's own \b
// reads the text like ours, "may" only for \b expressions on texts with word
// characters outside ASCII (and there only where their boundaries can hold),
// and never a match for what does not compile.
TEST(RegexSet, VerdictsPerExpressionAndText) {
  const RegexSet set({{"\\bkey\\b", {}},
                      {"token\\s*=", Options{.case_insensitive = true}},
                      {"(", {}},
                      {"\\bxy\\b", {}},
                      {"\\bab\\b", {}}});
  struct Case {
    std::string text;
    std::vector<SetVerdict> expected;
  };
  const std::vector<Case> cases = {
      {"a key here", {kYes, kNo, kNo, kNo, kNo}},
      {"api_key TOKEN\u3000= 1", {kNo, kYes, kNo, kNo, kNo}},
      {"xy ab", {kNo, kNo, kNo, kYes, kYes}},
      // Word characters outside ASCII: \b expressions whose form without \b
      // matches can only be told apart by asking them.
      {"キkey", {kMay, kNo, kNo, kNo, kNo}},
      {"ékey ab", {kMay, kNo, kNo, kNo, kMay}},
      {"é and nothing", {kNo, kNo, kNo, kNo, kNo}},
      // Away from the word characters outside ASCII the set reads \b
      // itself: "key" inside "api_key" has no boundary, "ab" in "xab" none.
      {"é api_key xab", {kNo, kNo, kNo, kNo, kNo}},
      {"キー token = 1 xy", {kNo, kYes, kNo, kMay, kNo}},
      // A stray byte is read as U+FFFD, which is no word character.
      {"\xFFkey\xFF", {kYes, kNo, kNo, kNo, kNo}},
      {"", {kNo, kNo, kNo, kNo, kNo}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.verdicts(Subject(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(set.size(), 5u);
}

// Where a word character outside ASCII meets a blank, RE2's \b sees no
// boundary but ours does: the set must not rule such matches out. Where one
// meets an ASCII word character, RE2's \b sees a boundary that ours does
// not: the set may only say "may" there.
TEST(RegexSet, BoundariesNextToWordCharactersOutsideAscii) {
  const RegexSet set({{"\\bキー\\b", {}}, {"\\bé", {}}, {"é\\b", {}}, {"\\bkeyé\\b", {}}});
  struct Case {
    std::string text;
    std::vector<SetVerdict> expected;
  };
  const std::vector<Case> cases = {
      {"a キー b", {kMay, kNo, kNo, kNo}}, {"キー", {kMay, kNo, kNo, kNo}},
      {"(é)", {kNo, kMay, kMay, kNo}},     {"keyé.", {kNo, kMay, kMay, kMay}},
      {"akeyé", {kNo, kMay, kMay, kNo}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set.verdicts(Subject(c.text)), c.expected) << c.text;
  }
}

// Asked for the general reading, the set never answers for a \b expression.
TEST(RegexSet, MarkedSubjectsLeaveBoundaryExpressionsOpen) {
  const RegexSet set({{"\\bkey\\b", {}}, {"key", {}}});
  EXPECT_EQ(set.verdicts(Subject("a key", Subject::Boundaries::kMarked)),
            (std::vector<SetVerdict>{kMay, kYes}));
}

}  // namespace
