// A request that arrives whole while every served place is taken waits for
// one to come free, so that a burst of short requests does not make the
// server refuse a hook call that comes in the middle of it; one for which
// no place comes in time is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "poller_fixture.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;

using ServedPlaces = PollerFixture;

RequestHandler gated_answer(std::shared_ptr<HandlerGate> gate) {
  return [gate](HttpRequest request) {
    gate->pass();
    HttpResponse response;
    response.body = "done " + request.path;
    return response;
  };
}

struct Case {
  const char* name;
  std::chrono::milliseconds place_wait;
  int second_status;  // what the request that found no place gets
};

TEST_F(ServedPlaces, ARequestBeyondTheBoundWaitsForAPlaceWithinItsTime) {
  for (const Case& test :
       {Case{"a place comes in time", 60s, 200}, Case{"no place comes in time", 100ms, 503}}) {
    SCOPED_TRACE(test.name);
    auto gate = std::make_shared<HandlerGate>();
    PollerOptions options;
    options.max_served = 1;
    options.place_wait = test.place_wait;
    start(gated_answer(gate), options);
    int first = connect_to(port_);
    send_text(first, "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wait_until([&] { return gate->has_waiting(); }));
    int second = connect_to(port_);
    send_text(second, "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wait_until_server_read(second));
    if (test.second_status == 503) {
      // Refused at the end of its wait, while the first still has its place.
      HttpReply refused = parse_reply(read_all(second));
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.json()["error"], "Too many connections");
    }
    gate->release();
    HttpReply answered = parse_reply(read_all(first));
    close(first);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "done /first");
    if (test.second_status == 200) {
      HttpReply waited = parse_reply(read_all(second));
      EXPECT_EQ(waited.status, 200);
      EXPECT_EQ(waited.body, "done /second");
    }
    close(second);
    stop();
  }
}

}  // namespace
}  // namespace quillfen
