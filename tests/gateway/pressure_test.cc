// Clients that are slow, silent or never read: they must not lock out the
// hook calls, hold a worker, grow the server without end, or hold up a
// stop.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/server.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The body of a Claude Code hook call for a Bash command.
std::string hook_call(const std::string& marker) {
  return json{{"hook_event_name", "PostToolUse"},
              {"tool_name", "Bash"},
              {"cwd", "/w"},
              {"tool_input", {{"command", "echo " + marker}}},
              {"tool_response", {{"stdout", marker}, {"stderr", ""}}}}
      .dump();
}

// Rows large enough that a listing of them cannot sit in the socket
// buffers: a client that does not read leaves the server mid-answer.
void store_large_rows(std::uint16_t port, int count) {
  for (int i = 0; i < count; ++i) {
    json row = {{"agent_name", "Codex"},
                {"action_type", "note"},
                {"output", std::string(6 * 1024 * 1024, 'a' + i)}};
    ASSERT_EQ(http(port, "POST", "/log", row.dump()).status, 201);
  }
}

// Reads one byte of the server's answer, waiting for it as long as a
// loaded machine may need.
bool first_byte_arrives(int fd) {
  timeval patience{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char first;
  return recv(fd, &first, 1, 0) == 1;
}

template <class F>
Clock::duration timed(F&& f) {
  auto start = Clock::now();
  f();
  return Clock::now() - start;
}

using Pressure = ServerFixture;

TEST_F(Pressure, TricklingClientsDoNotLockOutAHookCall) {
  ServerOptions options;
  options.max_arriving = 32;
  options.max_served = 32;
  restart(options);
  // Far more connections than there are places, each sending a few bytes
  // of a head that never ends.
  std::vector<int> trickling;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    trickling.push_back(fd);
  }
  for (int i = 0; i < 10; ++i) {
    HttpReply reply;
    auto took = timed([&] { reply = post("/hooks/claude", hook_call("m" + std::to_string(i))); });
    EXPECT_EQ(reply.status, 201) << reply.body;
    EXPECT_LT(took, 5s);
  }
  EXPECT_EQ(row_count(), 10);
  // The connections that gave way were told so; the server holds no more
  // than its bound meanwhile.
  EXPECT_LE(live_connections(*handle_), 32u + 1u);
  int refused = 0;
  for (int fd : trickling) {
    timeval short_wait{0, 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &short_wait, sizeof short_wait);
    if (parse_reply(read_all(fd)).status == 503) ++refused;
    close(fd);
  }
  EXPECT_GE(refused, 100 - 32 - 10);
}

TEST_F(Pressure, AClientThatDoesNotReadItsAnswerHoldsNoWorker) {
  ServerOptions options;
  options.workers = 1;
  restart(options);
  store_large_rows(port_, 2);
  int stalled = connect_without_reading(port_);
  send_text(stalled, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Once its first byte is here, the answer is built and being written,
  // and stuck: the rest is far more than the socket buffers hold.
  ASSERT_TRUE(first_byte_arrives(stalled));
  HttpReply reply;
  auto took = timed([&] { reply = post("/hooks/claude", hook_call("after")); });
  EXPECT_EQ(reply.status, 201);
  // Generous for a loaded machine; a worker held by the stalled answer
  // would wait out the 30 s write deadline.
  EXPECT_LT(took, 10s);
  close(stalled);
}

TEST_F(Pressure, StopReturnsPromptlyWhateverTheClientsDo) {
  store_large_rows(port_, 2);
  int stalled = connect_without_reading(port_);
  send_text(stalled, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Once the first byte is here, the listing is being written and no
  // handler is left running: what follows measures the clients alone.
  ASSERT_TRUE(first_byte_arrives(stalled));
  int trickle = connect_to(port_);
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    std::string request = "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{";
    for (std::size_t i = 0; trickling && i < 400; ++i) {
      send_text(trickle, request.substr(i % request.size(), 1));
      std::this_thread::sleep_for(20ms);
    }
  });
  // Both streams are open once their heads have come.
  int events = connect_to(port_);
  send_text(events, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  int keepalive = connect_to(port_);
  send_text(keepalive, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  for (int stream : {events, keepalive}) {
    std::string buffer;
    ASSERT_NE(read_until(stream, ": connected\n", buffer).find(": connected\n"), std::string::npos);
  }
  ASSERT_TRUE(wait_until([&] { return live_connections(*handle_) >= 4u; }));

  std::uint16_t port = port_;
  auto took = timed([&] { stop(); });
  EXPECT_LT(took, 5s);
  // The port is free again at once.
  auto again = start_mcp_server(port, home_.path() / "project", false);
  ASSERT_TRUE(again.ok()) << again.error();
  handle_ = std::move(again.value());
  port_ = handle_->port;
  EXPECT_EQ(get("/health").status, 200);

  trickling = false;
  trickler.join();
  for (int fd : {stalled, trickle, events, keepalive}) close(fd);
}

// Asks for GET /events on `fd`; nothing is read.
void open_events(int fd) { send_text(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }

TEST_F(Pressure, ASlowEventReaderIsCutOffWhileAFastOneGetsEveryRow) {
  ServerOptions options;
  options.streams.max_queued_bytes = 256 * 1024;
  options.streams.max_queued_messages = 1000;
  restart(options);
  int slow = connect_without_reading(port_);
  open_events(slow);
  EventSubscriber fast(port_);
  ASSERT_TRUE(wait_until([&] { return get("/health").json()["clients"] == 2; }));

  constexpr int kRows = 200;  // more than every socket buffer holds
  for (int i = 0; i < kRows; ++i) {
    json row = {{"agent_name", "Codex"},
                {"action_type", "note"},
                {"note", "row " + std::to_string(i)},
                {"output", std::string(32 * 1024, 'o')}};
    ASSERT_EQ(http(port_, "POST", "/log", row.dump()).status, 201);
  }
  EXPECT_EQ(fast.wait_for(kRows).size(), std::size_t{kRows});
  // The slow reader's stream was ended: it reads what had reached its
  // socket, then the end.
  timeval wait{10, 0};
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string received = read_all(slow);
  close(slow);
  std::size_t messages = 0;
  for (std::size_t at = received.find("data: "); at != std::string::npos;
       at = received.find("data: ", at + 1)) {
    ++messages;
  }
  EXPECT_LT(messages, std::size_t{kRows});
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_EQ(get("/health").json()["clients"], 1);
}

}  // namespace
}  // namespace quillfen
