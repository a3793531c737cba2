// A new stream of this machine's clients is always served: at the bound,
// a stream that has taken nothing for a while gives up its place, while
// streams in use keep theirs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "poller_fixture.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using StreamPlaces = ServerFixture;

// A GET /events connection and the status line of its answer.
int open_events(std::uint16_t port, std::string* status_line = nullptr) {
  int fd = connect_to(port);
  send_text(fd, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string buffer;
  std::string head = read_until(fd, ": connected\n", buffer);
  if (status_line != nullptr) *status_line = head.substr(0, head.find("\r\n"));
  return fd;
}

TEST_F(StreamPlaces, AStreamIdleForAWhileGivesWayToANewOne) {
  ServerOptions options;
  options.max_streams = 2;
  options.stream_give_way_after = 300ms;
  restart(options);
  int oldest = open_events(port_);
  const Clock::time_point opened = Clock::now();
  int second = open_events(port_);
  // Fresh streams keep their places: the bound still answers.
  HttpReply busy = get("/events");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json()["error"], "Too many streams");

  ASSERT_TRUE(wait_until([&] { return Clock::now() > opened + 600ms; }));
  std::string status;
  int newest = open_events(port_, &status);
  // The oldest one has been closed to make room; the newest is served.
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_EQ(read_all(oldest), "");
  EXPECT_EQ(live_connections(*handle_), 2u);
  close(oldest);
  close(second);
  close(newest);
}

}  // namespace
}  // namespace quillfen
