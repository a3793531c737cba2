#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {
using namespace quillfen;

// The trim as the definition reads: decode from the start, cut after the
// last character that is not White_Space.
std::string_view trim_by_decoding(std::string_view text) {
  text = utf8::trim_start(text);
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    if (!utf8::is_white_space(utf8::decode(text, pos))) end = pos;
  }
  return text.substr(0, end);
}

TEST(Utf8Trim, EndsOfEveryKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b \t\n", "a b"},
      {"x\u3000\u00A0\u2028", "x"},
      {"\u3000", ""},
      {"", ""},
      {"x\xE3\x80", "x\xE3\x80"},                   // a cut-off U+3000 is not blank
      {"x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},  // stray continuation bytes
      {"x\xC2\xA0\xA0", "x\xC2\xA0\xA0"},           // U+00A0 and a stray byte after it
      {"\xE2\x80\xA8\xE2\x80", "\xE2\x80"},         // U+2028, then a cut-off one
      {"é ", "é"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(utf8::trim(text), trimmed) << text;
}

// Random mixes of blanks, multi-byte characters, their pieces and stray
// bytes: the backward trim ends where decoding from the start says.
TEST(Utf8Trim, BackwardAgreesWithDecodingFromTheStart) {
  const std::vector<std::string> pieces = {
      " ",    "\t",   "\n",   "a",    "é",        "\u3000",           "\u00A0",   "\u2028",
      "\xE3", "\x80", "\xA0", "\xC2", "\xE2\x80", "\xF0\x9F\x98\x80", "\xF0\x9F", "\xED\xA0\x80"};
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(random() % 8);
    for (int k = 0; k < n; ++k) text += pieces[random() % pieces.size()];
    ASSERT_EQ(utf8::trim(text), trim_by_decoding(text)) << round;
  }
}

}  // namespace
