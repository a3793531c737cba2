// The work the loop does for one request's head is bounded: the number of
// header lines and of query parameters, and the query map is left to the
// worker.
#include <gtest/gtest.h>

#include <string>

#include "gateway/http.h"

namespace quillfen {
namespace {

std::string with_headers(std::size_t count) {
  std::string head = "GET /health HTTP/1.1\r\n";
  for (std::size_t i = 0; i < count; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  return head + "\r\n";
}

std::string with_parameters(std::size_t count) {
  std::string target = "/logs?";
  for (std::size_t i = 0; i < count; ++i) target += (i ? "&p" : "p") + std::to_string(i) + "=1";
  return "GET " + target + " HTTP/1.1\r\n\r\n";
}

TEST(RequestBounds, HeadersAndQueryParametersPastTheirBoundsAreRefused) {
  const RequestLimits limits;
  struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t status;  // 0: read whole
    const char* error;
  };
  const Case cases[] = {
      {"headers at the bound", with_headers(limits.max_header_lines), 0, ""},
      {"one header too many", with_headers(limits.max_header_lines + 1), 431,
       "too many header fields"},
      {"parameters at the bound", with_parameters(limits.max_query_parameters), 0, ""},
      {"one parameter too many", with_parameters(limits.max_query_parameters + 1), 414,
       "too many query parameters"},
  };
  for (const Case& c : cases) {
    RequestReader reader(limits);
    reader.feed(c.bytes);
    if (reader.state() == RequestReader::State::kHeadParsed) reader.begin_body();
    if (c.status == 0) {
      EXPECT_EQ(reader.state(), RequestReader::State::kComplete) << c.name;
    } else {
      ASSERT_EQ(reader.state(), RequestReader::State::kFailed) << c.name;
      EXPECT_EQ(reader.failure().status, c.status) << c.name;
      EXPECT_EQ(reader.failure().error, c.error) << c.name;
    }
  }
}

TEST(RequestBounds, TheQueryMapIsBuiltOnlyWhenAskedFor) {
  RequestReader reader{RequestLimits{}};
  reader.feed("GET /logs?search=a+b&limit=5 HTTP/1.1\r\n\r\n");
  reader.begin_body();
  ASSERT_EQ(reader.state(), RequestReader::State::kComplete);
  HttpRequest request = reader.take();
  EXPECT_TRUE(request.query.empty());
  EXPECT_EQ(request.query_text, "search=a+b&limit=5");
  parse_query(request);
  EXPECT_EQ(request.query, (QueryMap{{"search", "a b"}, {"limit", "5"}}));
}

}  // namespace
}  // namespace quillfen
