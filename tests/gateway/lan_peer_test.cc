// Another computer on the LAN may report to the server, not read or change
// what it holds, and cannot take the places local clients need. 127.0.0.2
// stands in for the LAN: the server is told that only 127.0.0.1 is its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/request_screen.h"
#include "poller_fixture.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;

constexpr const char* kLan = "127.0.0.2";
constexpr const char* kLocal = "127.0.0.1";

// A connection to the server from `source`; a receive buffer size, when
// given, keeps what the server can send it before it reads small.
int connect_from(const char* source, std::uint16_t port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, kLocal, &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& body, const std::string& host = "127.0.0.1") {
  std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

HttpReply exchange_from(const char* source, std::uint16_t port, const std::string& request) {
  int fd = connect_from(source, port);
  if (fd < 0) return {};
  send_text(fd, request);
  HttpReply reply = parse_reply(read_all(fd));
  close(fd);
  return reply;
}

class LanPeer : public ServerFixture {
 protected:
  void SetUp() override {
    // The fixture's own server is not wanted: this one has LAN access.
    ServerOptions options;
    options.max_streams = 8;
    options.is_local_peer = [](const sockaddr_storage& peer) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      return peer.ss_family == AF_INET && v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    };
    auto started = start_mcp_server(0, home_.path() / "project", true, options);
    ASSERT_TRUE(started.ok()) << started.error();
    handle_ = std::move(started.value());
    port_ = handle_->port;
    // Where the system refuses a second loopback address, there is no LAN.
    int probe = connect_from(kLan, port_);
    if (probe < 0) GTEST_SKIP() << "cannot connect from " << kLan;
    close(probe);
  }
};

TEST_F(LanPeer, AnotherComputerReachesOnlyWhatAReportingAgentNeeds) {
  const std::string hook_body =
      hook("PostToolUse", "Bash", {{"command", "ls"}}, {{"stdout", ""}}).dump();
  const std::string log_body = R"({"agent_name":"a","action_type":"note","note":"n"})";
  struct Case {
    std::string method, target, body;
    bool from_lan;  // reachable from another computer
    bool stream;    // served as a stream when it is reachable
  };
  const std::vector<Case> cases = {
      {"POST", "/hooks/claude", hook_body, true, false},
      {"POST", "/log", log_body, true, false},
      {"POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, false},
      {"DELETE", "/mcp", "", true, false},
      {"GET", "/health", "", true, false},
      {"GET", "/.well-known/oauth-authorization-server", "", true, false},
      {"POST", "/token", "grant_type=x", true, false},
      {"GET", "/logs?include_archived=1", "", false, false},
      {"GET", "/logs/metrics", "", false, false},
      {"GET", "/info", "", false, false},
      {"GET", "/events", "", false, true},
      {"POST", "/logs/archive", R"({"id":1})", false, false},
      {"POST", "/logs/restore", R"({"id":1})", false, false},
      {"DELETE", "/logs", R"({"id":1})", false, false},
      {"DELETE", "/logs/cleanup", "{}", false, false},
      {"OPTIONS", "/logs", "", false, false},
  };
  for (const Case& c : cases) {
    const std::int64_t rows = row_count();
    HttpReply lan = exchange_from(kLan, port_, request_text(c.method, c.target, c.body));
    if (c.from_lan) {
      EXPECT_NE(lan.status, 403) << c.method << " " << c.target << ": " << lan.body;
    } else {
      EXPECT_EQ(lan.status, 403) << c.method << " " << c.target;
      EXPECT_EQ(lan.json()["error"], "Not available from other computers") << c.target;
      EXPECT_EQ(row_count(), rows) << c.method << " " << c.target;
    }
    if (c.stream) continue;
    HttpReply local = exchange_from(kLocal, port_, request_text(c.method, c.target, c.body));
    EXPECT_NE(local.status, 403) << c.method << " " << c.target << ": " << local.body;
  }
  // The local clean-up did what the LAN's could not.
  EXPECT_EQ(row_count(), 0);
}

TEST_F(LanPeer, TheMachinesOwnHostNameIsAcceptedFromTheLan) {
  std::vector<std::string> names = own_host_names();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    HttpReply reply = exchange_from(
        kLan, port_, request_text("GET", "/health", "", name + ":" + std::to_string(port_)));
    EXPECT_EQ(reply.status, 200) << name;
  }
  HttpReply foreign =
      exchange_from(kLan, port_, request_text("GET", "/health", "", "evil.example"));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json()["error"], "Host not allowed");
}

TEST_F(LanPeer, OnePeerTakesOnlyItsShareOfTheStreams) {
  auto open_stream = [&](const char* source) {
    int fd = connect_from(source, port_);
    send_text(fd, request_text("GET", "/mcp", ""));
    return fd;
  };
  auto status_line = [](int fd) {
    std::string buffer;
    std::string head = read_until(fd, "\r\n", buffer);
    return head.substr(0, head.size() - 2);
  };
  // A quarter of the bound of 8.
  std::vector<int> held = {open_stream(kLan), open_stream(kLan)};
  for (int fd : held) EXPECT_EQ(status_line(fd), "HTTP/1.1 200 OK");
  int refused = open_stream(kLan);
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  close(refused);
  int local = open_stream(kLocal);
  EXPECT_EQ(status_line(local), "HTTP/1.1 200 OK");
  close(local);
  for (int fd : held) close(fd);
}

// A poller on its own whose clients are 127.0.0.1 only; each other
// address gets a quarter of each bound, and only the routes an agent that
// reports needs (POST /log, GET /health), whatever the handler answers.
class PeerShares : public PollerFixture {
 protected:
  static PollerOptions lan_options() {
    PollerOptions options;
    options.is_local_peer = [](const sockaddr_storage& peer) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
      return peer.ss_family == AF_INET && v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    };
    return options;
  }
  bool lan_reachable() {
    int probe = connect_from(kLan, port_);
    if (probe < 0) return false;
    close(probe);
    return true;
  }
  static constexpr std::size_t kMiB = 1024 * 1024;
};

// A body stays in its peer's share while a worker has it, not only while
// it arrives: a peer that sends bodies whole cannot make the server hold
// more of them for it than its share.
TEST_F(PeerShares, APeersBodiesCountInItsShareUntilTheyAreAnswered) {
  auto gate = std::make_shared<HandlerGate>();
  PollerOptions options = lan_options();
  options.bodies.total_bytes = 4 * kMiB;  // a peer's share: 1 MiB
  start(
      [gate](HttpRequest request) {
        gate->pass();
        HttpResponse response;
        response.body = std::to_string(request.body.size());
        return response;
      },
      options, 3);  // the first takes large requests only
  if (!lan_reachable()) GTEST_SKIP() << "cannot connect from " << kLan;
  const std::string body(600 * 1024, 'b');
  int first = connect_from(kLan, port_);
  send_text(first, request_text("POST", "/log", body));
  ASSERT_TRUE(wait_until([&] { return gate->waiting_count() == 1; }));

  HttpReply refused = exchange_from(kLan, port_, request_text("POST", "/log", body));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"], "Too many request bodies are arriving; retry later");
  // The local clients' room is untouched.
  int local = connect_from(kLocal, port_);
  send_text(local, request_text("POST", "/log", body));
  ASSERT_TRUE(wait_until([&] { return gate->waiting_count() == 2; }));
  gate->release();
  for (int fd : {first, local}) {
    HttpReply answered = parse_reply(read_all(fd));
    close(fd);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, std::to_string(body.size()));
  }
  // Answered, its body no longer counts.
  EXPECT_EQ(exchange_from(kLan, port_, request_text("POST", "/log", body)).status, 200);
}

// Large answers held for a peer's connections count in its share of the
// answer budget; past it the peer is told to retry, while local clients
// still get theirs.
TEST_F(PeerShares, AnswersHeldForAPeerCountInItsShare) {
  PollerOptions options = lan_options();
  options.answer_bytes = 16 * kMiB;  // a peer's share: 4 MiB
  start(
      [](HttpRequest request) {
        HttpResponse response;
        response.body.assign(std::stoul(request.query["n"]), 'a');
        return response;
      },
      options);
  if (!lan_reachable()) GTEST_SKIP() << "cannot connect from " << kLan;
  const std::string large = request_text("GET", "/health?n=" + std::to_string(3 * kMiB), "");
  int slow = connect_from(kLan, port_, 4096);
  send_text(slow, large);
  ASSERT_TRUE(wait_until([&] { return poller_->answers_held() >= 3 * kMiB; }));

  HttpReply refused = exchange_from(kLan, port_, large);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json()["error"], "Too many answers waiting to be read; retry later");
  EXPECT_EQ(exchange_from(kLocal, port_, large).body.size(), 3 * kMiB);

  // Once the held answer has been read, the peer's room is free again.
  EXPECT_EQ(parse_reply(read_all(slow)).body.size(), 3 * kMiB);
  close(slow);
  ASSERT_TRUE(wait_until([&] { return poller_->answers_held() == 0; }));
  EXPECT_EQ(exchange_from(kLan, port_, large).body.size(), 3 * kMiB);
}

}  // namespace
}  // namespace quillfen
