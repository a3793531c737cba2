// A burst of connects is accepted in slices with the connections already
// held served between them, so a request that is ready when hundreds of
// clients connect at once is read after a few accepts, not after all.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "poller_fixture.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;

using AcceptBurst = PollerFixture;

// Runs on the loop thread for every connection accepted (as the peer
// check): once armed, the first accept holds the loop until released, and
// every accept after it is counted while the watched request still lies
// unread in the server's socket. Reading and accepting are both the loop's,
// so the count is exact.
struct AcceptWatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool holding = false;
  bool released = false;
  std::uint16_t server_port = 0;
  std::uint16_t client_port = 0;
  bool request_read = false;
  int accepts_before_read = 0;

  bool on_accept() {
    std::unique_lock lock(mutex);
    if (armed && !holding) {
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return true;
    }
    if (released && !request_read) {
      for (const TcpSocketEntry& entry : tcp_sockets()) {
        if (entry.local_port == server_port && entry.remote_port == client_port) {
          request_read = entry.unread == 0;
        }
      }
      if (!request_read) ++accepts_before_read;
    }
    return true;
  }
};

TEST_F(AcceptBurst, AReadyRequestIsReadWithinASliceOfTheBurst) {
  constexpr int kBurst = 200;  // within the test listener's backlog
  auto watch = std::make_shared<AcceptWatch>();
  PollerOptions options;
  options.max_arriving = 512;  // no connection of the burst gives way
  options.is_local_peer = [watch](const sockaddr_storage&) { return watch->on_accept(); };
  start(
      [](HttpRequest) {
        HttpResponse response;
        response.body = "ok";
        return response;
      },
      options);

  int honest = connect_to(port_);
  ASSERT_GE(honest, 0);
  ASSERT_TRUE(wait_until([&] { return poller_->connections() == 1; }));
  {
    std::lock_guard lock(watch->mutex);
    watch->armed = true;
    watch->server_port = port_;
    watch->client_port = socket_port(honest);
  }
  // The loop is held inside an accept while the burst queues up and the
  // request arrives, so all of it is ready at once when the loop goes on.
  std::vector<int> burst;
  burst.push_back(connect_loopback(port_));
  {
    std::unique_lock lock(watch->mutex);
    ASSERT_TRUE(
        watch->changed.wait_for(lock, std::chrono::seconds(30), [&] { return watch->holding; }));
  }
  for (int i = 0; i < kBurst; ++i) {
    int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    burst.push_back(fd);
  }
  send_text(honest, "GET /honest HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  {
    std::lock_guard lock(watch->mutex);
    watch->released = true;
    watch->changed.notify_all();
  }

  HttpReply reply = parse_reply(read_all(honest));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  {
    std::lock_guard lock(watch->mutex);
    // A turn accepts 64 at most; twice that leaves room for a slice more.
    EXPECT_LE(watch->accepts_before_read, 128);
    EXPECT_TRUE(watch->request_read);
  }
  close(honest);
  for (int fd : burst) close(fd);
  stop();
}

}  // namespace
}  // namespace quillfen
