// The bounded collections of the server's shared state.
#include "gateway/context.h"

#include <gtest/gtest.h>

namespace quillfen {
namespace {

TEST(RecentIds, KeepsTheNewestWithinItsBound) {
  RecentIds ids(3);
  for (const char* id : {"a", "b", "c", "d"}) ids.insert(id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_TRUE(ids.contains("d"));
  ids.erase("c");
  ids.erase("unknown");
  EXPECT_EQ(ids.size(), 2u);
  ids.insert("e");  // "b" has its turn to go
  EXPECT_FALSE(ids.contains("b"));
  EXPECT_TRUE(ids.contains("d"));
  EXPECT_TRUE(ids.contains("e"));
  EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
}  // namespace quillfen
