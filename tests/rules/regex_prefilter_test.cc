// The prefilter may only rule out what cannot match: wherever one of the
// expressions matches a text, the text "may match".
#include "rules/regex/prefilter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/regex/regex.h"

namespace quillfen {
namespace {

using Expressions = std::vector<regex::RegexSet::Expression>;

bool any_matches(const Expressions& expressions, std::string_view text) {
  for (const auto& e : expressions) {
    auto re = regex::Regex::compile(e.pattern, e.options);
    if (re && re->search(text)) return true;
  }
  return false;
}

TEST(LiteralPrefilter, RulesOutOnlyTextsNoExpressionMatches) {
  regex::Options insensitive;
  insensitive.case_insensitive = true;
  const Expressions expressions = {
      {R"(\bsk-[A-Za-z0-9_-]{20,}\b)", {}},
      {R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", {}},
      {R"(password\s*[:=])", insensitive},
      {R"((?i)\b(rm|rd)\b.*\s/s\b)", {}},
  };
  const LiteralPrefilter prefilter(expressions);
  struct Case {
    std::string text;
    bool may;  // what an ASCII text gets: whether some expression matches
  } cases[] = {
      {"make -j8 all 2>&1 | tee build.log\n", false},
      {"", false},
      {"key sk-0123456789abcdefghijk done", true},
      {"AKIA0123456789ABCDEF", true},
      {"akia0123456789abcdef", false},  // the case of the strings is kept...
      {"PassWord = x", true},           // ...unless the expression ignores it
      {"RD C:\\tmp /S /Q", true},
      {"rd x", false},
      {"x\npassword\n:", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(any_matches(expressions, c.text), c.may) << c.text;
    if (c.may) {
      EXPECT_TRUE(prefilter.may_match(c.text)) << c.text;
    }
  }
  EXPECT_FALSE(prefilter.may_match("make -j8 all 2>&1 | tee build.log\n"));
  EXPECT_FALSE(prefilter.may_match(std::string(1 << 20, 'e')));
  // Outside ASCII a case-insensitive letter may stand for another
  // character (U+017F is a long s), so such a text is never ruled out.
  EXPECT_TRUE(any_matches(expressions, "pa\u017F\u017Fword:"));
  EXPECT_TRUE(prefilter.may_match("pa\u017F\u017Fword:"));
  EXPECT_TRUE(prefilter.may_match("caf\u00e9"));
}

TEST(LiteralPrefilter, AnExpressionThatNeedsNoStringPassesEveryText) {
  const Expressions some = {{"sudo\\s+", {}}, {"[0-9]{4}", {}}};
  EXPECT_TRUE(LiteralPrefilter(some).may_match("nothing here"));
  const Expressions unreadable = {{"sudo\\s+", {}}, {"(", {}}};
  EXPECT_TRUE(LiteralPrefilter(unreadable).may_match("nothing here"));
  EXPECT_FALSE(LiteralPrefilter(Expressions{}).may_match("anything"));
}

}  // namespace
}  // namespace quillfen
