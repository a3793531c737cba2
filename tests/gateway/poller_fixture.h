// A poller on its own on a loopback port, with a handler the test gives.
#ifndef QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H
#define QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/poller.h"
#include "gateway/workers.h"
#include "test_support.h"

namespace quillfen::testing {

// Holds every handler until opened; shared with the jobs, which may still
// be ending after the test.
struct HandlerGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool has_waiting() { return waiting_count() > 0; }
  int waiting_count() {
    std::lock_guard lock(mutex);
    return waiting;
  }
};

// The listening socket can be made first and the poller run later, so
// that clients may connect and send before the loop has read anything.
class PollerFixture : public ::testing::Test {
 protected:
  void start(RequestHandler handler, PollerOptions options = {}, std::size_t workers = 2) {
    listen_on_loopback();
    run(std::move(handler), std::move(options), workers);
  }
  // A receive buffer size, when given, is what the accepted connections
  // start with.
  void listen_on_loopback(int receive_buffer = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (receive_buffer > 0) {
      setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 256), 0);
    socklen_t length = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    context_.port = port_;
  }
  void run(RequestHandler handler, PollerOptions options, std::size_t workers = 2) {
    auto pool = WorkerPool::start(workers, "qf-test-worker");
    ASSERT_TRUE(pool.ok());
    workers_ = pool.value();
    auto poller = Poller::create(listener_, context_, workers_, std::move(handler), options);
    ASSERT_TRUE(poller.ok()) << poller.error();
    listener_ = -1;  // the poller's now
    poller_ = std::move(poller.value());
    loop_ = std::thread([this] {
      poller_->run();
      ended_ = true;
    });
  }
  // Asks the loop to stop; ended() says when it has.
  void begin_stop() { poller_->stop(); }
  bool ended() const { return ended_; }
  // Stops the loop and waits for it to end.
  void stop() {
    if (!poller_) return;
    poller_->stop();
    loop_.join();
    workers_->stop();
    poller_.reset();
  }
  void TearDown() override {
    stop();
    if (listener_ >= 0) ::close(listener_);
  }

  McpServerContext context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<WorkerPool> workers_;
  std::unique_ptr<Poller> poller_;
  std::thread loop_;
  std::atomic<bool> ended_{false};
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_GATEWAY_POLLER_FIXTURE_H
