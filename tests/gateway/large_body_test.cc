// Large request bodies through the real server: bodies whose parsing would
// cost far more than their size are refused as malformed, and large rows
// are stored, answered and streamed byte for byte.
#include <gtest/gtest.h>

#include "gateway/json_limits.h"
#include "test_support.h"

namespace quillfen::testing {
namespace {

class LargeBodies : public ServerFixture {};

// "[{},{},...]": a few megabytes of text that would become millions of
// values.
std::string many_tiny_values() {
  std::string text = "[";
  for (std::size_t i = 0; i <= kMaxJsonValues; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

TEST_F(LargeBodies, BodiesOfTooManyValuesAreAnsweredAsMalformed) {
  const std::string body = many_tiny_values();
  struct Case {
    const char* target;
    int status;
    std::string answer;
  } cases[] = {
      {"/hooks/claude", 400,
       R"({"data":null,"error":"Invalid Claude hook payload","success":false})"},
      {"/log", 400, R"({"data":null,"error":"Invalid log payload","success":false})"},
      {"/mcp", 200,
       R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply reply = post(c.target, body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
  }
  EXPECT_EQ(row_count(), 0);
}

}  // namespace
}  // namespace quillfen::testing
