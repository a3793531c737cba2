// Answers held for clients that read them slowly: one budget for all of
// them, and a minimum rate at which a client must take its answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "poller_fixture.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

// A poller whose handler answers GET /bytes?n=N with N bytes.
class AnswerHold : public PollerFixture {
 protected:
  void start(PollerOptions options) {
    PollerFixture::start(
        [](HttpRequest request) {
          HttpResponse response;
          response.body.assign(std::stoul(request.query["n"]), 'a');
          return response;
        },
        options);
  }
  static std::string request(std::size_t bytes) {
    return "GET /bytes?n=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  }
};

TEST_F(AnswerHold, AnswersPastTheBudgetAreRefusedUntilTheHeldOnesAreRead) {
  PollerOptions options;
  options.answer_bytes = 4 * kMiB;
  start(options);
  int slow = connect_without_reading(port_);
  send_text(slow, request(3 * kMiB));
  ASSERT_TRUE(wait_until([&] { return poller_->answers_held() >= 3 * kMiB; }));

  HttpReply refused = raw_exchange(port_, request(3 * kMiB));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"], "Too many answers waiting to be read; retry later");
  // Small answers are never refused.
  EXPECT_EQ(raw_exchange(port_, request(1000)).status, 200);

  // Once the held answer has been read, its room is free again.
  EXPECT_EQ(parse_reply(read_all(slow)).body.size(), 3 * kMiB);
  close(slow);
  ASSERT_TRUE(wait_until([&] { return poller_->answers_held() == 0; }));
  EXPECT_EQ(raw_exchange(port_, request(3 * kMiB)).body.size(), 3 * kMiB);
}

TEST_F(AnswerHold, AClientTakingItsAnswerTooSlowlyIsCutOff) {
  PollerOptions options;
  options.limits.request_deadline = 120s;
  options.limits.answer_rate_grace = 200ms;
  start(options);
  int slow = connect_without_reading(port_);
  send_text(slow, request(16 * kMiB));
  ASSERT_TRUE(wait_until([&] { return poller_->answers_held() > 0; }));
  // Never read: given up at the rate, long before the deadline.
  EXPECT_TRUE(wait_until([&] { return poller_->connections() == 0; }));
  EXPECT_EQ(poller_->answers_held(), 0u);
  close(slow);
}

}  // namespace
}  // namespace quillfen
