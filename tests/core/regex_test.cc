/*
 * Checks that a+b is found within longer text and needs an a.
 */
#include "core/regex.h"

#include <gtest/gtest.h>

namespace {
using quillfen::regex::Regex;

TEST(Regex, CompilesAndSearches) {
  auto re = Regex::compile("a+b");
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->search("xxaab"));
  EXPECT_FALSE(re->search("xxb"));
}
}  // namespace
