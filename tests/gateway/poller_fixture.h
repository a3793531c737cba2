// A poller on its own on a loopback port, with a handler the test gives,
// and a poll for a state with a generous deadline.
#ifndef QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H
#define QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/poller.h"
#include "gateway/workers.h"
#include "test_support.h"

namespace quillfen::testing {

// Polls, within a generous bound, until `done` holds.
template <class Done>
bool eventually(Done done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + bound;
       std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class PollerFixture : public ::testing::Test {
 protected:
  void start(RequestHandler handler, PollerOptions options = {}) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    socklen_t length = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    context_.port = port_;
    auto pool = WorkerPool::start(2, "qf-test-worker");
    ASSERT_TRUE(pool.ok());
    workers_ = pool.value();
    auto poller = Poller::create(listener, context_, workers_, std::move(handler), options);
    ASSERT_TRUE(poller.ok()) << poller.error();
    poller_ = std::move(poller.value());
    loop_ = std::thread([this] {
      poller_->run();
      ended_ = true;
    });
  }
  // Asks the loop to stop; ended() says when it has.
  void begin_stop() { poller_->stop(); }
  bool ended() const { return ended_; }
  void TearDown() override {
    if (!poller_) return;
    poller_->stop();
    loop_.join();
    workers_->stop();
  }

  McpServerContext context_;
  std::uint16_t port_ = 0;
  std::shared_ptr<WorkerPool> workers_;
  std::unique_ptr<Poller> poller_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H
