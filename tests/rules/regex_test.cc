#include "rules/regex/regex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace {
using quillfen::regex::Match;
using quillfen::regex::Options;
using quillfen::regex::Regex;
using quillfen::regex::Subject;

struct SearchCase {
  const char* pattern;
  Options options;
  std::string text;
  bool matches;
};

void PrintTo(const SearchCase& c, std::ostream* os) {
  *os << c.pattern << " on \"" << c.text << "\"";
}

class RegexSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(RegexSearch, FindsWhatTheDialectPromises) {
  const auto& c = GetParam();
  auto re = Regex::compile(c.pattern, c.options);
  ASSERT_TRUE(re) << c.pattern;
  EXPECT_EQ(re->search(c.text), c.matches) << c.pattern << " on \"" << c.text << "\"";
}

constexpr Options kNone{};
constexpr Options kI{.case_insensitive = true};
constexpr Options kIM{.case_insensitive = true, .multi_line = true};
constexpr Options kM{.multi_line = true};
constexpr Options kS{.dot_all = true};

INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    ::testing::Values(
        // \b is a Unicode word boundary: Japanese letters are word characters.
        SearchCase{"\\b(?:api|key)\\b.{0,32}(?:redacted|masked|伏せ)", kIM, "APIキーは伏せています",
                   false},
        SearchCase{"\\b(?:api|key)\\b.{0,32}(?:redacted|masked|伏せ)", kIM,
                   "API キーは伏せています", true},
        SearchCase{"\\bsudo\\s+", kI, "sudo\u00A0ls", true},
        SearchCase{"\\bsudo\\s+", kI, "ésudo ls", false},
        SearchCase{"\\bsudo\\s+", kI, "x-sudo ls", true},
        SearchCase{"\\bsudo\\s+", kI, "sudo", false}, SearchCase{"\\bfoo\\b", kNone, "foo", true},
        SearchCase{"\\bfoo\\b", kNone, "foobar", false},
        SearchCase{"\\bfoo\\b", kNone, "(foo)", true},
        SearchCase{"\\bfoo\\b", kNone, "éfoo", false},
        SearchCase{"\\bfoo\\b", kNone, "foo\u0301", false},  // a mark is a word character
        SearchCase{"\\bfoo\\b", kNone, "foo\u200D", false},  // so is a join control
        SearchCase{"\\bfoo\\b", kNone, "foo_", false},
        SearchCase{"\\bfoo\\b", kNone, "foo١", false},  // Arabic-Indic digit
        SearchCase{"\\b\\b-x", kNone, "a -x", false},
        SearchCase{"\\s-Verb", kNone, "a -Verb", true},
        SearchCase{"\\b-Verb", kNone, "a -Verb", false},
        // \s and \S are Unicode White_Space and its complement.
        SearchCase{"a\\sb", kNone, "a\u3000b", true}, SearchCase{"a\\sb", kNone, "a\u2028b", true},
        SearchCase{"a\\sb", kNone, "a\u200Bb", false},  // zero width space is not White_Space
        SearchCase{"a\\Sb", kNone, "a\u00A0b", false},
        SearchCase{"a[\\s]b", kNone, "a\u00A0b", true},
        SearchCase{"a[^\\s'\"]+b", kNone, "axyzb", true},
        SearchCase{"a[^\\s'\"]+b", kNone, "ax\u00A0zb", false},
        SearchCase{"a[\\Sx]b", kNone, "a\u00E9b", true},
        SearchCase{"a[\\Sx]b", kNone, "a b", false},
        // Case folding covers Unicode letters.
        SearchCase{"ÉCOLE", kI, "une école", true}, SearchCase{"straße", kI, "STRAẞE", true},
        SearchCase{"rm\\s+-rf", kI, "RM  -RF /", true},
        // Flags.
        SearchCase{"^b", kNone, "a\nb", false}, SearchCase{"^b", kM, "a\nb", true},
        SearchCase{"a$", kM, "a\nb", true}, SearchCase{"a.b", kNone, "a\nb", false},
        SearchCase{"a.b", kS, "a\nb", true}, SearchCase{"\\bword$", kNone, "a word", true},
        SearchCase{"(?s)\\ba.b", kNone, "a\nb", true}, SearchCase{"\\ba.b", kNone, "a\nb", false},
        // Counted repetition and literal braces.
        SearchCase{"\\bx.{2}y\\b", kNone, "x--y", true},
        SearchCase{"\\bx.{2}y\\b", kNone, "x---y", false}, SearchCase{"a{", kNone, "a{", true},
        SearchCase{"\\ba{,2}", kNone, "a{,2}", true},
        // The marker never leaks: a text that holds marker characters is
        // searched like any other.
        SearchCase{"\\bab\\b", kNone, "a\uFDD0b", false},
        SearchCase{"a.b", kNone, "a\uFDD0b", true},
        SearchCase{"\\ba.b\\b", kNone, "a\uFDD0b", true},
        SearchCase{"\\ba[^x]b\\b", kNone, "a\uFDD0\uFDD1b", false},
        SearchCase{"\\ba[^x]{2}b\\b", kNone, "a\uFDD0\uFDD1b", true}));

TEST(Regex, RejectsWhatItCannotCompile) {
  for (const char* bad : {"(", "a\\", "[a", "\\B", "\\C", "[^\\S]", "a**b(", "[z-a]"}) {
    EXPECT_FALSE(Regex::compile(bad)) << bad;
  }
}

// Escapes as RE2 reads them, and no pattern that is not UTF-8; each refusal
// says what was wrong.
TEST(Regex, RefusesTheEscapesRe2Refuses) {
  const std::pair<std::string, const char*> refused[] = {
      {"\\1", "invalid escape sequence: \\1"},
      {"a\\7b", "invalid escape sequence: \\7"},
      {"\\8", "invalid escape sequence: \\8"},
      {"[\\9]", "invalid escape sequence: \\9"},
      {"\\xZZ", "invalid escape sequence: \\xZZ"},
      {"\\x4", "invalid escape sequence: \\x4"},
      {"\\x4g", "invalid escape sequence: \\x4g"},
      {"\\x{}", "invalid escape sequence: \\x{}"},
      {"\\x{4g}", "invalid escape sequence: \\x{4g"},
      {"\\x{110000}", "invalid escape sequence: \\x{110000"},
      {"\\q", "invalid escape sequence: \\q"},
      {"\\\u00e9", "invalid escape sequence: \\\u00e9"},
      {"a\377b", "invalid UTF-8 in the expression"},
      {"[\xc3]", "invalid UTF-8 in the expression"},
      // RE2 would repeat what stands before the flags.
      {"a(?i)*", "missing argument to repetition operator"},
  };
  for (const auto& [pattern, message] : refused) {
    quillfen::regex::CompileError error;
    EXPECT_FALSE(Regex::compile(pattern, {}, error)) << pattern;
    EXPECT_EQ(error.message, message) << pattern;
    EXPECT_FALSE(error.unsupported_boundary) << pattern;
  }
}

// The characters that stand for word boundaries in a prepared text cannot
// be named by an expression: one that did matched at every marked boundary
// of a text that lacked them.
TEST(Regex, RefusesTheCharactersThatStandForBoundaries) {
  const std::string reserved =
      "the expression names a character of U+FDD0-U+FDEF, which stand for word boundaries";
  for (const std::string pattern :
       {"a\uFDD0b", "\\x{FDD0}", "\\bx\\x{FDEF}", "[\\x{FDE0}]", "[a-\uFDD0]", "\\Q\uFDD5\\E"}) {
    quillfen::regex::CompileError error;
    EXPECT_FALSE(Regex::compile(pattern, {}, error)) << pattern;
    EXPECT_EQ(error.message, reserved) << pattern;
  }
  // A range around them is the user's to write; the markers are left out of it.
  std::optional<Regex> around = Regex::compile("\\b[\\x{FD00}-\\x{FE00}]");
  ASSERT_TRUE(around);
  EXPECT_TRUE(around->search("\uFD01"));
  EXPECT_FALSE(around->search("a b"));
}

TEST(Regex, ReadsTheEscapesRe2Reads) {
  const std::tuple<const char*, std::string, bool> cases[] = {
      {"a\\12b", "a\nb", true},  // octal of two digits
      {"a\\0b", std::string("a\0b", 3), true},
      {"\\101\\x41\\x{41}", "AAA", true},
      {"\\_\\-\\ \\#", "_- #", true},
      {"[\\12]", "\n", true},
      // "[:" that no ":]" follows is a "[" like any other.
      {"[[:x]", "[", true},
      {"[[:]", ":", true},
      {"[[:alpha:]]", "q", true},
      {"[[:alpha:]]", "1", false},
  };
  for (const auto& [pattern, text, matches] : cases) {
    const auto re = Regex::compile(pattern);
    ASSERT_TRUE(re) << pattern;
    EXPECT_EQ(re->search(text), matches) << pattern;
  }
}

// Where one marker at a boundary cannot stand for \b: two of them at one
// position, or one in a repeated group. Refused and said so; the shapes the
// rules use still compile.
TEST(Regex, RefusesWordBoundariesItCannotMean) {
  const std::pair<const char*, const char*> refused[] = {
      {"\\b(?:x)?\\b",
       "two word boundaries (\\b) that can stand at one position are not supported"},
      {"\\b(?:)\\b", "two"},
      {"a\\b.*\\b-", "two"},  // "a-" has a boundary between them
      {"\\b(?i)\\b", "two"},
      {"(?:\\b|x)\\by", "two"},
      {"\\bx*(\\b)", "two"},
      {"\\b\\b?x", "two"},  // the repetition is the second \b's alone
      {"\\b^x", "two"},     // the marker stands on one side of ^ only
      {"x$\\b", "two"},
      {"\\b(?:-)?\\A", "two"},
      {"(a|\\b)*", "a word boundary (\\b) inside a repeated group is not supported"},
      {"(\\bx)+", "repeated"},
      {"x\\b*y", "repeated"},
      {"(?:x\\b){2}", "repeated"},
  };
  for (const auto& [pattern, message] : refused) {
    quillfen::regex::CompileError error;
    EXPECT_FALSE(Regex::compile(pattern, {}, error)) << pattern;
    EXPECT_THAT(error.message, ::testing::HasSubstr(message)) << pattern;
    EXPECT_TRUE(error.unsupported_boundary) << pattern;
  }
  for (const char* accepted :
       {"\\b\\b-x", "^\\bx", "x\\b$", "\\bdd\\b.*\\bof=", "\\bchmod\\b.*\\b777\\b", "\\.ssh(\\b|/)",
        "(?:\\bx)?y", "\\bgit\\s+push(\\s+\\S+)?", "\\ba\\b \\bb\\b"}) {
    EXPECT_TRUE(Regex::compile(accepted)) << accepted;
  }
}

TEST(Regex, SpansAreOffsetsOfTheOriginalText) {
  auto re = Regex::compile("\\b(\\w+)=(\\S+)\\b");
  ASSERT_TRUE(re);
  const std::string text = "é x=ünï y";
  Subject s(text);
  auto m = re->find(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(text.substr(m->whole().begin, m->whole().size()), "x=ünï");
  EXPECT_EQ(text.substr(m->groups[1]->begin, m->groups[1]->size()), "x");
  EXPECT_EQ(text.substr(m->groups[2]->begin, m->groups[2]->size()), "ünï");
}

TEST(Regex, ForEachMatchIsLeftmostAndNonOverlapping) {
  auto re = Regex::compile("\\b[a-z]+\\b");
  ASSERT_TRUE(re);
  const std::string text = "one two-three éfour five";
  Subject s(text);
  std::vector<std::string> words;
  re->for_each_match(s, [&](const Match& m) {
    words.push_back(text.substr(m.whole().begin, m.whole().size()));
    return true;
  });
  EXPECT_EQ(words, (std::vector<std::string>{"one", "two", "three", "five"}));
}

TEST(Regex, FindFromKeepsContextForBoundaries) {
  auto re = Regex::compile("\\bbar");
  ASSERT_TRUE(re);
  Subject s("foobar bar");
  auto m = re->find(s, 3);  // "bar" inside "foobar" is not at a boundary
  ASSERT_TRUE(m);
  EXPECT_EQ(m->whole().begin, 7u);
}

TEST(Regex, UnusedGroupsAreEmpty) {
  auto re = Regex::compile("(a)|(b)");
  ASSERT_TRUE(re);
  Subject s("b");
  auto m = re->find(s);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->groups[1]);
  ASSERT_TRUE(m->groups[2]);
  EXPECT_EQ(m->groups[2]->begin, 0u);
}

TEST(Regex, AnyBytesAreSearchedWithoutFailing) {
  auto re = Regex::compile("\\bkey\\b\\s*=", Options{.case_insensitive = true});
  ASSERT_TRUE(re);
  std::string junk = "\xFF\xFE key = \xC3";
  EXPECT_TRUE(re->search(junk));
  EXPECT_FALSE(re->search(std::string()));
  std::string nul("a\0key =", 7);
  EXPECT_TRUE(re->search(nul));
}

TEST(Regex, ATextFullOfMarkerCandidatesStillSearches) {
  std::string text;
  for (char32_t c = 0xFDD0; c <= 0xFDEF; ++c) {
    text += "\xEF\xB7";
    text += static_cast<char>(0x90 + (c - 0xFDD0));
  }
  text += " token ";
  auto re = Regex::compile("\\btoken\\b");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search(text));
}

}  // namespace

namespace {
using quillfen::regex::Regex;
using quillfen::regex::Subject;

// A byte that is not UTF-8 is read as U+FFFD: it is one character that
// classes and "." match, and spans still point into the original bytes.
TEST(Regex, BadBytesReadAsReplacementCharacters) {
  const std::string text = "k=\xFFsecret\xC3 \xE2\x82 done";
  for (const char* pattern : {"k=(\\S+)", "\\bk=(\\S+)"}) {
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re);
    Subject s(text);
    auto m = re->find(s);
    ASSERT_TRUE(m) << pattern;
    EXPECT_EQ(text.substr(m->groups[1]->begin, m->groups[1]->size()), "\xFFsecret\xC3") << pattern;
    auto next = Regex::compile("\\bdone\\b");
    Subject s2(text);
    auto d = next->find(s2);
    ASSERT_TRUE(d);
    EXPECT_EQ(text.substr(d->whole().begin, d->whole().size()), "done");
  }
  EXPECT_TRUE(Regex::compile("a.b")->search(std::string_view("a\377b", 3)));
  EXPECT_TRUE(Regex::compile("\\ba[^x]b\\b")->search(std::string_view("a\377b", 3)));
}
}  // namespace

namespace {

// Spans found in texts that mix word characters, blanks, two-byte letters
// and stray bytes agree with a plain scan of the same texts, also when the
// search goes back to an earlier offset.
TEST(Regex, SpansAgreeWithAPlainScan) {
  const std::vector<std::string> pieces = {"x", "xx", "y", " ", "é", "\xFF", "\xC3", "-"};
  const auto word = [](const std::string& p) {
    return p == "x" || p == "xx" || p == "y" || p == "é";
  };
  unsigned seed = 7;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::vector<std::string> parts;
    for (int k = 0; k < 12; ++k) {
      seed = seed * 1103515245 + 12345;
      parts.push_back(pieces[(seed >> 16) % pieces.size()]);
      text += parts.back();
    }
    // Expected: maximal runs of x; with \b only runs not preceded by a word
    // character ("é" and "y" are word characters, stray bytes are not).
    std::vector<std::pair<std::size_t, std::size_t>> runs, bounded;
    std::size_t off = 0;
    for (std::size_t k = 0; k < parts.size();) {
      if (parts[k][0] != 'x') {
        off += parts[k].size();
        ++k;
        continue;
      }
      const std::size_t begin = off;
      const bool after_word = k > 0 && word(parts[k - 1]);
      while (k < parts.size() && parts[k][0] == 'x') off += parts[k++].size();
      runs.emplace_back(begin, off);
      if (!after_word) bounded.emplace_back(begin, off);
    }
    for (const auto& [pattern, expected] : {std::pair{"x+", runs}, std::pair{"\\bx+", bounded}}) {
      auto re = Regex::compile(pattern);
      ASSERT_TRUE(re);
      Subject s(text);
      std::vector<std::pair<std::size_t, std::size_t>> got;
      re->for_each_match(s, [&](const quillfen::regex::Match& m) {
        got.emplace_back(m.whole().begin, m.whole().end);
        return true;
      });
      EXPECT_EQ(got, expected) << pattern << " round " << round;
      if (!expected.empty()) {
        auto again = re->find(s, expected.front().first);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->whole().begin, expected.front().first);
      }
    }
  }
}

// Two expressions that read one subject by turns, as the masking's rules
// do, each from where it stopped: the spans of a text long enough to hold
// many of the subject's places to start again from are the spans each finds
// alone on a subject of its own.
TEST(Regex, ExpressionsTakingTurnsOnOneSubjectFindWhatEachFindsAlone) {
  const std::vector<std::string> pieces = {"x", "yy", " ", "é", "\xFF", "-", "ünï "};
  std::string text;
  unsigned seed = 11;
  while (text.size() < (40 << 10)) {
    seed = seed * 1103515245 + 12345;
    text += pieces[(seed >> 16) % pieces.size()];
  }
  const std::vector<std::string> patterns = {"\\bx+", "\\by+\\b", "\\bünï"};
  std::vector<Regex> expressions;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> alone;
  for (const std::string& pattern : patterns) {
    auto re = Regex::compile(pattern);
    ASSERT_TRUE(re) << pattern;
    Subject own(text);
    alone.emplace_back();
    re->for_each_match(own, [&](const quillfen::regex::Match& m) {
      alone.back().emplace_back(m.whole().begin, m.whole().end);
      return true;
    });
    ASSERT_GT(alone.back().size(), 100u) << pattern;
    expressions.push_back(std::move(*re));
  }
  // By turns; the last expression starts from the end of the text's first
  // half and then from its start, which sends the shared cursor back a long
  // way.
  Subject shared(text);
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> turns(patterns.size());
  std::vector<std::size_t> from(patterns.size(), 0);
  from.back() = text.size() / 2;
  std::vector<bool> done(patterns.size(), false);
  for (bool any = true; any;) {
    any = false;
    for (std::size_t k = 0; k < expressions.size(); ++k) {
      if (done[k]) continue;
      auto m = expressions[k].find(shared, from[k]);
      if (!m) {
        done[k] = true;
        continue;
      }
      any = true;
      turns[k].emplace_back(m->whole().begin, m->whole().end);
      from[k] = m->whole().end;
    }
  }
  for (std::size_t k = 0; k + 1 < patterns.size(); ++k)
    EXPECT_EQ(turns[k], alone[k]) << patterns[k];
  const auto& last = alone.back();
  const auto second_half = std::find_if(
      last.begin(), last.end(), [&](const auto& span) { return span.first >= text.size() / 2; });
  EXPECT_EQ(turns.back(), decltype(alone)::value_type(second_half, last.end()));
  turns.back().clear();
  for (std::size_t at = 0;;) {
    auto m = expressions.back().find(shared, at);
    if (!m) break;
    turns.back().emplace_back(m->whole().begin, m->whole().end);
    at = m->whole().end;
  }
  EXPECT_EQ(turns.back(), last);
}

}  // namespace

namespace {

// A match that ends with \b and the next one that begins with \b share the
// boundary between them: each gets it, as with an engine that tests the
// boundary without consuming anything.
TEST(Regex, ABoundaryEndsOneMatchAndBeginsTheNext) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a\\b|\\b-", {"a", "-", "a", "-"}},
      {"\\w+\\b|\\b\\W", {"ab", "-", "cd", " ", "é"}},
  };
  const std::string texts[] = {"a-a-", "ab-cd é"};
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    auto re = Regex::compile(cases[k].first);
    ASSERT_TRUE(re);
    for (auto mode : {Subject::Boundaries::kFastest, Subject::Boundaries::kMarked}) {
      Subject s(texts[k], mode);
      std::vector<std::string> found;
      re->for_each_match(s, [&](const quillfen::regex::Match& m) {
        found.push_back(texts[k].substr(m.whole().begin, m.whole().size()));
        return true;
      });
      EXPECT_EQ(found, cases[k].second) << cases[k].first;
    }
  }
}

}  // namespace
