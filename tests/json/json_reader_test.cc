// The bounded reader against the JSON library's own: for every text, both
// accept it or both refuse it, and an accepted text gives the same value.
#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillfen {
namespace {

std::optional<std::string> library_reading(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value.dump();
}

std::optional<std::string> our_reading(std::string_view text) {
  std::optional<nlohmann::json> value = read_json(text, JsonReadLimits{}, nullptr);
  if (!value) return std::nullopt;
  return value->dump();
}

// Two refusals compare equal, as two empty optionals do. The trace prints the text with its
// control bytes escaped, so a failure among the random texts shows its input.
void expect_same_reading(std::string_view text) {
  SCOPED_TRACE(::testing::PrintToString(std::string(text)));
  EXPECT_EQ(our_reading(text), library_reading(text));
}

// Texts on both sides of the grammar's edges, such as 18446744073709551615, the largest unsigned
// 64-bit integer, beside the next number up. Each is built from a C string, so a raw zero byte in
// one would end it there.
const std::vector<std::string>& seeds() {
  static const std::vector<std::string> texts = {
      "",
      " ",
      "null",
      "true",
      "false",
      "nul",
      "truex",
      "0",
      "-0",
      "-0.0",
      "01",
      "-",
      "1.",
      ".5",
      "1e5",
      "1E+5",
      "1e-5",
      "1e",
      "1e+",
      "-1.25e-3",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e309",
      "-1e309",
      "123456789012345678901234567890",
      "\"\"",
      "\"abc\"",
      "\"a\\\"b\"",
      "\"\\\\\"",
      "\"\\\\\\\"\"",
      "\"\\/\\b\\f\\n\\r\\t\"",
      "\"\\u0000\"",
      "\"\\u00e9\\u00E9\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\u12\"",
      "\"\\x\"",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "\"del\x7f\"",
      "\"\xc3\xa9\"",
      "\"\xe2\x82\xac\"",
      "\"\xf0\x9f\x98\x80\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "\"\xc3\"",
      "\"unterminated",
      "\"a\" \"b\"",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      "\xef{}",
      "[]",
      "[ ]",
      "[1,]",
      "[,1]",
      "[1 2]",
      "[1,2",
      "{}",
      "{ }",
      "{\"a\":1}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1,\"a\":[2,{\"b\":3}]}",
      "{\"a\":{\"b\":{\"c\":[true,false,null]}}}",
      "{\"\":\"\"}",
      "[[[[]]]]",
      "{} x",
      "[] ]",
      " \t\r\n[1, -2.5, \"x\"] \n",
      "\x0c[]",
      "[\"\\u0041\\u00DF\\u6771\\uD834\\uDD1E\"]",
      "{\"k\":\"v\"}}",
      "[\"a\\\\\\\"\"]",
      "[1e1000]",
      "[-]",
      "[--1]",
      "[+1]",
      "[0x10]",
      "[Infinity]",
      "[NaN]",
      "[1.5e+308]",
      "[4.9e-324]",
      "[2.2250738585072014e-308]",
  };
  return texts;
}

TEST(JsonReader, ReadsEveryTextAsTheJsonLibraryDoes) {
  for (const std::string& text : seeds()) expect_same_reading(text);
}

// The seeds and their neighbours: every seed cut short, and copies with
// bytes changed, inserted and removed at random (a fixed seed, so a
// failure repeats).
TEST(JsonReader, ReadsChangedTextsAsTheJsonLibraryDoes) {
  std::mt19937 random(20261216);
  const std::string alphabet =
      "{}[]\",:\\/ \t\n0123456789-+.eEtrufalsn\x7f\xc3\xa9\xef\xbb\xbf\xed\xf0\x80";
  auto any_byte = [&] {
    // About a quarter of the draws take any of the 256 byte values; the rest come from the
    // alphabet, which leans the changes towards bytes that matter to the grammar.
    return random() % 4 == 0 ? static_cast<char>(random() % 256)
                             : alphabet[random() % alphabet.size()];
  };
  std::size_t checked = 0;
  for (const std::string& seed : seeds()) {
    // Leaves out the whole seed, which the test above reads: "nul" gives the empty text, "n" and
    // "nu".
    for (std::size_t cut = 0; cut < seed.size(); ++cut) expect_same_reading(seed.substr(0, cut));
    // Puts the seed inside an array and an object too, where a comma or bracket follows it: 0
    // becomes {"k":[0,0],"m":0}.
    const std::string wrapped = "{\"k\":[" + seed + "," + seed + "],\"m\":" + seed + "}";
    for (const std::string& base : {seed, wrapped}) {
      for (int round = 0; round < 60; ++round) {
        std::string text = base;
        const int changes = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < changes; ++i) {
          // Drawn anew for each change because the length moves. It may equal the length, where an
          // insertion appends but a replacement or removal does nothing, so an empty text can only
          // grow.
          const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
          switch (random() % 3) {
            case 0:
              if (at < text.size()) text[at] = any_byte();
              break;
            case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), any_byte()); break;
            default:
              if (at < text.size()) text.erase(at, 1);
              break;
          }
        }
        expect_same_reading(text);
        ++checked;
      }
    }
  }
  // Each seed adds 2 bases times 60 rounds, 120 checks, so passing 5000 takes at least 42 seeds
  // (5040). A seed list or loop cut down by mistake fails here.
  EXPECT_GT(checked, 5000u);
}

// Strings are read eight bytes at a time: a byte that needs attention is
// seen at every place in the word.
TEST(JsonReader, SeesEveryKindOfByteAtEveryPlaceOfALongString) {
  const std::string specials[] = {"\"",   "\\\"",     "\\n",  "\\u0041",  "\x01", "\x1f",
                                  "\x7f", "\xc3\xa9", "\xff", "\xe2\x82", " ",    "~"};
  for (const std::string& special : specials) {
    // Twenty starting places cover each offset in an eight-byte word at least twice, wherever the
    // words begin, and at least four plain letters still follow.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string inner(24, 'a');
      inner.insert(at, special);
      expect_same_reading("[\"" + inner + "\"]");
    }
  }
}

// The outermost value counts too: [1,2,3,4] makes five values and passes, a fifth number makes
// six. Member names are not counted, or the object with a, b and c would exceed five. A scalar
// adds no level, so [[[1]]] stays at three.
TEST(JsonReader, CountsLevelsAndValues) {
  JsonReadLimits limits;
  limits.max_depth = 3;
  limits.max_values = 5;
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"[[[]]]", true},
      {"[[[[]]]]", false},
      {"[[[1]]]", true},
      {"[1,2,3,4]", true},
      {"[1,2,3,4,5]", false},
      {"{\"a\":1,\"b\":2,\"c\":[]}", true},
      {"{\"a\":{\"b\":{\"c\":{}}}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_json(c.text, limits, nullptr).has_value(), c.accepted);
  }
}

// Records refuse a member given twice, so the marking reader must mark
// exactly those (however often they repeat, at any level) and otherwise
// read as the plain reader does.
TEST(JsonReader, MarksMembersGivenTwiceAndNothingElse) {
  struct Case {
    const char* text;
    const char* marked;  // the JSON pointer of the marked member, or ""
  } cases[] = {
      {"{\"a\":1,\"a\":2}", "/a"},
      {"{\"a\":1,\"b\":2,\"a\":3,\"a\":4}", "/a"},
      {"{\"o\":{\"k\":[1],\"k\":{}}}", "/o/k"},
      {"[{\"x\":null,\"x\":null}]", "/0/x"},
      {"{\"a\":{\"a\":1}}", ""},
      {"[{\"a\":1},{\"a\":2}]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<nlohmann::json> value = read_json_marking_repeats(c.text, 128, nullptr);
    ASSERT_TRUE(value.has_value());
    std::optional<nlohmann::json> plain = read_json(c.text, JsonReadLimits{}, nullptr);
    // An empty JSON pointer would name the root, so here it stands for no mark at all and the
    // whole value must match.
    if (std::string(c.marked).empty()) {
      EXPECT_EQ(*value, *plain);
      continue;
    }
    const nlohmann::json::json_pointer at(c.marked);
    EXPECT_TRUE(is_repeated_member(value->at(at)));
    // Puts the plain reader's value back in the marked place; equality then proves that the rest
    // was read the same.
    nlohmann::json unmarked = *value;
    unmarked[at] = plain->at(at);
    EXPECT_EQ(unmarked, *plain);
  }
  for (const std::string& text : seeds()) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Compares acceptance only, because a seed with a repeated member differs in value.
    EXPECT_EQ(read_json_marking_repeats(text, 128, nullptr).has_value(),
              read_json(text, JsonReadLimits{}, nullptr).has_value());
  }
}

}  // namespace
}  // namespace quillfen
