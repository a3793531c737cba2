// Handlers and the stop: a running handler is asked to end when the server
// stops or the client of a GET has gone; one that does not end is given up
// without the loop spinning while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/stop_signal.h"
#include "poller_fixture.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HttpResponse text_answer(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

// Long work that looks at its stop signal as it goes, as the store's
// statements do, and fails when it is raised.
HttpResponse work_until_stopped(std::atomic<bool>& running, std::atomic<bool>& saw_stop) {
  running = true;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (stop_requested()) {
      saw_stop = true;
      return failure_response(500, "Internal Server Error", "interrupted");
    }
    std::this_thread::sleep_for(1ms);
  }
  return text_answer("finished");
}

constexpr std::string_view kGet = "GET /work HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

using HandlerStop = PollerFixture;

TEST_F(HandlerStop, TheStopEndsARunningHandlerAndItsClientIsAnswered503) {
  std::atomic<bool> running{false}, saw_stop{false};
  start([&](HttpRequest) { return work_until_stopped(running, saw_stop); });
  int fd = connect_to(port_);
  send_text(fd, kGet);
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  begin_stop();
  HttpReply reply = parse_reply(read_all(fd));
  close(fd);
  EXPECT_TRUE(saw_stop);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], "Server is stopping");
}

TEST_F(HandlerStop, AGetWhoseClientHasGoneIsAskedToEnd) {
  std::atomic<bool> running{false}, saw_stop{false};
  start([&](HttpRequest) { return work_until_stopped(running, saw_stop); });
  int fd = connect_to(port_);
  send_text(fd, kGet);
  ASSERT_TRUE(wait_until([&] { return running.load(); }));
  close(fd);
  EXPECT_TRUE(wait_until([&] { return saw_stop.load(); }));
}

TEST_F(HandlerStop, AHandlerThatIgnoresTheStopIsGivenUpAndTheLoopWaitsMeanwhile) {
  // Shared with the job, which may still be ending after the test.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::atomic<bool> running{false};
  };
  auto gate = std::make_shared<Gate>();
  auto release = [gate] {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  };
  PollerOptions options;
  options.stop_grace = 100ms;
  options.handler_stop_time = 1000ms;
  start(
      [gate](HttpRequest) {
        gate->running = true;
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->released; });
        return text_answer("late");
      },
      options);
  int fd = connect_to(port_);
  send_text(fd, kGet);
  ASSERT_TRUE(wait_until([&] { return gate->running.load(); }));

  const Clock::time_point stopped = Clock::now();
  begin_stop();
  ASSERT_TRUE(wait_until([&] { return Clock::now() > stopped + 300ms; }));
  const std::uint64_t turns_after_grace = poller_->turns();
  const bool ended_in_time = wait_until([&] { return ended(); });
  const std::uint64_t turns_waiting = poller_->turns() - turns_after_grace;
  release();
  EXPECT_TRUE(ended_in_time);
  // Nothing but the cut-off was due: a few turns, not one after another.
  EXPECT_LT(turns_waiting, 20u);
  // Cut off without an answer.
  EXPECT_EQ(read_all(fd), "");
  close(fd);
}

}  // namespace
}  // namespace quillfen
