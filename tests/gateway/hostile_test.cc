// Clients that close streams, pipeline bytes, wait for leave to send, send
// in chunks, upload slowly or crowd the server, and a stop in the middle of
// it all: every request the server took gets a whole answer, and no client
// takes the places, the memory or the workers of the rest.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/body_budget.h"
#include "gateway/poller.h"
#include "gateway/server.h"
#include "gateway/workers.h"
#include "support/memory_returns.h"
#include "poller_fixture.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::size_t kMaxHeadBytes = RequestLimits{}.max_head_bytes;

std::string log_body(std::size_t output_bytes) {
  return json{
      {"agent_name", "a"}, {"action_type", "note"}, {"output", std::string(output_bytes, 'x')}}
      .dump();
}

std::string post_head(std::string_view target, std::size_t length, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extra) +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Waits, within a generous bound, until the server holds no connection.
bool wait_until_idle(const McpServerHandle& handle) {
  return wait_until([&] { return live_connections(handle) == 0; });
}

using Hostile = ServerFixture;

TEST_F(Hostile, ClosedStreamsFreeTheirPlacesAtOnce) {
  ServerOptions options;
  options.max_served = 4;
  options.max_streams = 2;
  restart(options);
  // Far more streams than either bound, each closed by its client right
  // after the head, while nothing is broadcast that could reveal the close.
  for (const char* path : {"/events", "/mcp"}) {
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(std::string(path) + " #" + std::to_string(i));
      int fd = connect_to(port_);
      send_text(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      std::string buffer;
      std::string head = read_until(fd, ": connected\n", buffer);
      ASSERT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
      close(fd);
      ASSERT_TRUE(wait_until_idle(*handle_));
    }
  }
  EXPECT_EQ(post("/log", log_body(10)).status, 201);
}

TEST_F(Hostile, AnAnswerArrivesWholeWhateverTheClientSentAfterItsRequest) {
  // A listing far larger than the socket buffers, so that most of it is
  // still queued when the server has written its last byte.
  for (char fill : {'a', 'b', 'c'}) {
    json row = {{"agent_name", "a"},
                {"action_type", "note"},
                {"output", std::string(3 * 1024 * 1024, fill)}};
    ASSERT_EQ(post_json("/log", row).status, 201);
  }
  for (std::string_view trailing :
       {std::string_view("\r\n"), std::string_view("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")}) {
    int fd = connect_to(port_);
    send_text(fd, "GET /logs?limit=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The trailing bytes come once the head of the answer has: the request
    // was read whole without them, and the rest of the answer, far more
    // than the socket buffers hold, is still being written.
    std::string buffer;
    std::string head = read_until(fd, "\r\n\r\n", buffer);
    send_text(fd, trailing);
    HttpReply reply = parse_reply(head + buffer + read_all(fd));
    close(fd);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(std::to_string(reply.body.size()), reply.headers["content-length"]);
  }
}

TEST_F(Hostile, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedAtOnce) {
  std::string body = log_body(1000);
  int fd = connect_to(port_);
  timeval wait{3, 0};  // curl itself waits 1 s before sending anyway
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send_text(fd, post_head("/log", body.size(), "Expect: 100-continue\r\n"));
  std::string buffer;
  EXPECT_EQ(read_until(fd, "\r\n\r\n", buffer), "HTTP/1.1 100 Continue\r\n\r\n");
  send_text(fd, body);
  HttpReply reply = parse_reply(buffer + read_all(fd));
  close(fd);
  EXPECT_EQ(reply.status, 201) << reply.body;

  // Refused from its head: the final answer comes without the body.
  fd = connect_to(port_);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send_text(fd, post_head("/log", 33554433, "Expect: 100-continue\r\n"));
  buffer.clear();
  std::string head = read_until(fd, "\r\n\r\n", buffer);
  close(fd);
  EXPECT_EQ(head.rfind("HTTP/1.1 413 ", 0), 0u) << head;
}

TEST_F(Hostile, AChunkedBodyIsRefusedWithLengthRequired) {
  HttpReply reply =
      raw_exchange(port_,
                   "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5\r\n{\"a\":\r\n0\r\n\r\n");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 411 Length Required");
  EXPECT_EQ(reply.json()["error"], "chunked request bodies are not accepted; send Content-Length");
  EXPECT_EQ(row_count(), 0);
}

// Sends `body` after its head in `pieces`, one every `gap`.
HttpReply send_in_pieces(std::uint16_t port, const std::string& body, int pieces,
                         std::chrono::milliseconds gap) {
  int fd = connect_to(port);
  send_text(fd, post_head("/log", body.size()));
  std::size_t step = (body.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < body.size(); at += step) {
    std::this_thread::sleep_for(gap);
    send_text(fd, std::string_view(body).substr(at, step));
  }
  HttpReply reply = parse_reply(read_all(fd));
  close(fd);
  return reply;
}

TEST_F(Hostile, ABodyArrivingSteadilyIsReadPastTheDeadlineAndATrickleIsNot) {
  ServerOptions options;
  options.limits.request_deadline = 1s;
  options.limits.receive_timeout = 1s;
  restart(options);
  // About 140 KiB/s for 3 s: slow, but far above the sane minimum.
  HttpReply steady = send_in_pieces(port_, log_body(400 * 1024), 10, 300ms);
  EXPECT_EQ(steady.status, 201) << steady.body;
  // A few bytes at a time, never silent for long: cut off at the deadline.
  HttpReply trickle = send_in_pieces(port_, log_body(200), 12, 200ms);
  EXPECT_EQ(trickle.status, 400);
  EXPECT_EQ(row_count(), 1);
}

// Large bodies are charged in their share with what has arrived, like
// every body: a client cannot take the share by stating a length it never
// sends, and one that sent much and then stalled gives way to one that
// arrives, while small calls go on throughout.
TEST_F(Hostile, LargeBodiesHoldTheirShareByWhatHasArrived) {
  ServerOptions options;
  options.bodies.total_bytes = 4 * 1024 * 1024;
  options.bodies.small_body_bytes = 64 * 1024;
  options.bodies.large_bytes = 2 * 1024 * 1024;
  options.limits.receive_timeout = 20s;
  restart(options);
  int uploading = connect_to(port_);
  send_text(uploading, post_head("/log", 1536 * 1024) + "{\"agent_name\":");
  ASSERT_TRUE(wait_until_server_read(uploading));
  std::string large = log_body(1024 * 1024);
  EXPECT_EQ(http(port_, "POST", "/log", large).status, 201);
  EXPECT_EQ(post("/log", log_body(1000)).status, 201);

  // Most of it sent, then silence: it holds most of the share, and
  // arrives slower than a body sent whole once a few seconds have passed.
  send_text(uploading, std::string(1200 * 1024, ' '));
  ASSERT_TRUE(wait_until_server_read(uploading));
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return std::chrono::steady_clock::now() > stalled + 4s; }));
  EXPECT_EQ(http(port_, "POST", "/log", large).status, 201);
  HttpReply given_way = parse_reply(read_all(uploading));
  close(uploading);
  EXPECT_EQ(given_way.status, 503);
  EXPECT_EQ(given_way.json()["error"], "Too many request bodies are arriving; retry later");
  EXPECT_EQ(post("/log", log_body(1000)).status, 201);
  EXPECT_EQ(row_count(), 4);
}

TEST_F(Hostile, FailureAnswersHoldServedPlaces) {
  ServerOptions options;
  options.max_served = 3;
  restart(options);
  // Refused requests whose clients neither read nor close: each is held
  // while it drains, and no more of them than the bound.
  std::vector<int> refused;
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port_);
    send_text(fd, "GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    refused.push_back(fd);
  }
  // Once every one has its answer, the server has seen them all.
  ASSERT_TRUE(wait_until([&] {
    std::vector<pollfd> answered;
    for (int fd : refused) answered.push_back({fd, POLLIN, 0});
    return poll(answered.data(), answered.size(), 0) == static_cast<int>(answered.size());
  }));
  EXPECT_LE(live_connections(*handle_), 3u);
  for (int fd : refused) {
    EXPECT_EQ(parse_reply(read_all(fd)).status, 403);
    close(fd);
  }
}

// Heads of a few hundred KiB, each below what counts as a large text, but
// many of them: the memory they took is given back once their connections
// have gone, whether the clients gave up or the server refused the heads.
TEST_F(Hostile, LargeHeadsLeadToMemoryBeingGivenBackOnceTheirConnectionsClose) {
  struct Case {
    const char* what;
    int connections;
    std::size_t head_bytes;  // sent without the blank line that would end it
  } cases[] = {
      {"clients that close before the head ends", 192, 384 * 1024},
      {"heads refused as too large", 80, 1024 * 1024 + 256 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What earlier tests left pending is returned first.
    ASSERT_TRUE(settle_memory_returns());
    const std::size_t before = memory_returns();
    std::string head = "POST /log HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    head.resize(c.head_bytes, 'p');
    for (int i = 0; i < c.connections; ++i) {
      int fd = connect_to(port_);
      ASSERT_GE(fd, 0);
      send_text(fd, head);
      if (c.head_bytes > kMaxHeadBytes) {
        EXPECT_EQ(parse_reply(read_all(fd)).json()["error"], "request headers too large");
      }
      close(fd);
    }
    EXPECT_TRUE(memory_returned_after(before));
  }
  EXPECT_EQ(post("/log", log_body(10)).status, 201);
}

TEST(Descriptors, TheSoftLimitIsRaisedToTheHardOneAtStart) {
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  if (old_limit.rlim_max < 256) GTEST_SKIP() << "hard descriptor limit too low";
  rlimit lowered = old_limit;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempHome home;
  auto started = start_mcp_server(0, home.path() / "project", false);
  ASSERT_TRUE(started.ok()) << started.error();
  rlimit now{};
  getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, old_limit.rlim_max);
  EXPECT_EQ(http(started.value().port, "GET", "/health").status, 200);
  stop_mcp_server(std::move(started.value()));
  setrlimit(RLIMIT_NOFILE, &old_limit);
}

TEST(BodyBudget, KeepsAShareForSmallBodies) {
  BodyBudgetLimits limits;
  limits.total_bytes = 100;
  limits.small_body_bytes = 10;
  limits.large_bytes = 60;
  auto budget = std::make_shared<BodyBudget>(limits);
  BodyBudget::Ticket large_a = BodyBudget::reserve(budget, 40);
  BodyBudget::Ticket large_b = BodyBudget::reserve(budget, 30);  // past the large share
  EXPECT_TRUE(large_a);
  EXPECT_FALSE(large_b);
  // Small bodies still find the rest of the total, and no more.
  std::vector<BodyBudget::Ticket> small;
  for (int i = 0; i < 6; ++i) {
    small.push_back(BodyBudget::reserve(budget, 10));
    EXPECT_TRUE(small.back()) << i;
  }
  EXPECT_FALSE(BodyBudget::reserve(budget, 1));
  EXPECT_EQ(budget->in_use(), 100u);
  large_a.release();
  small.clear();
  EXPECT_EQ(budget->in_use(), 0u);
  EXPECT_TRUE(BodyBudget::reserve(budget, 60));
}

// A job that holds its worker until released.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerLanes, PageReadsAndLargeBodiesNeverTakeEveryWorker) {
  auto pool = WorkerPool::start(4, "qf-test-worker");
  ASSERT_TRUE(pool.ok());
  EXPECT_EQ(pool.value()->lane_share(WorkLane::kRead), 2u);
  EXPECT_EQ(pool.value()->lane_share(WorkLane::kLarge), 1u);
  // Workers are not joined at stop, so what a job touches is shared with it
  // rather than kept on this test's stack.
  auto gate = std::make_shared<Gate>();
  // More blocked reads and large jobs than there are workers.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(pool.value()->submit([gate] { gate->pass(); }, WorkLane::kRead));
    EXPECT_TRUE(pool.value()->submit([gate] { gate->pass(); }, WorkLane::kLarge));
  }
  ASSERT_TRUE(gate->wait_for_waiting(3));
  auto ran = std::make_shared<std::promise<void>>();
  auto ran_future = ran->get_future();
  pool.value()->submit([ran] { ran->set_value(); });
  EXPECT_EQ(ran_future.wait_for(20s), std::future_status::ready);
  gate->open();
  ASSERT_TRUE(gate->wait_for_waiting(8));
  pool.value()->stop();
}

TEST(WorkerLanes, TheQueueIsBounded) {
  auto pool = WorkerPool::start(1, "qf-test-worker", 2);
  ASSERT_TRUE(pool.ok());
  auto gate = std::make_shared<Gate>();
  pool.value()->submit([gate] { gate->pass(); });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  EXPECT_TRUE(pool.value()->submit([] {}));
  EXPECT_TRUE(pool.value()->submit([] {}));
  EXPECT_FALSE(pool.value()->submit([] {}));
  gate->open();
  pool.value()->stop();
}

using StopFixture = PollerFixture;

HttpResponse text_answer(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

TEST_F(StopFixture, RequestsWithAWorkerAreAnsweredAndQueuedOnesRefused) {
  Gate gate;
  std::atomic<int> handled{0};
  // A handler that outlasts the grace still has its answer written, however
  // loaded the machine, when it comes before the stop's end.
  PollerOptions options;
  options.stop_grace = 100ms;
  options.handler_stop_time = 30s;
  start(
      [&](HttpRequest request) {
        gate.pass();
        ++handled;
        return text_answer("done " + request.path);
      },
      options, 1);
  int running = connect_to(port_);
  send_text(running, "GET /first HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(gate.wait_for_waiting(1));
  int queued = connect_to(port_);
  send_text(queued, "GET /second HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Read whole, so handed to the pool, where it waits for the only worker.
  ASSERT_TRUE(wait_until_server_read(queued));

  // The running handler outlasts the stop grace: it ends only when the
  // grace has passed since the server stopped listening.
  std::thread release([&] {
    EXPECT_TRUE(wait_until([&] { return !listening_on(port_); }));
    std::this_thread::sleep_for(options.stop_grace + 300ms);
    gate.open();
  });
  stop();
  release.join();
  HttpReply first = parse_reply(read_all(running));
  HttpReply second = parse_reply(read_all(queued));
  close(running);
  close(queued);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "done /first");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.json()["error"], "Server is stopping");
  EXPECT_EQ(handled.load(), 1);
}

// Sends what of `bytes` the socket takes without waiting; returns how much.
std::size_t send_without_waiting(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

using LoopTurns = PollerFixture;

// Uploads being read and refused requests whose clients go on sending,
// each with far more already waiting than a turn of the loop may read: a
// turn stays short however many of them there are (a small request never
// waits behind tens of megabytes), and every one of them is still served
// to its end.
TEST_F(LoopTurns, ATurnReadsLittleHoweverManyConnectionsSendAndEachIsServed) {
  constexpr int kClients = 64;  // as many as one turn accepts
  constexpr std::size_t kBody = 512 * 1024;
  constexpr std::size_t kJunk = 1024 * 1024;
  listen_on_loopback(2 * 1024 * 1024);
  struct Client {
    int fd;
    bool refused;
    std::string request;
    std::size_t sent;
  };
  std::vector<Client> clients;
  for (int i = 0; i < kClients; ++i) {
    Client client{connect_to(port_), i % 2 == 1, "", 0};
    ASSERT_GE(client.fd, 0);
    client.request = client.refused
                         ? "GET /x HTTP/1.1\r\nHost: evil.example\r\n\r\n" + std::string(kJunk, 'j')
                         : post_head("/upload", kBody) + std::string(kBody, 'b');
    // Taken by the system before the poller runs: all of it is there to be
    // read at the first turn.
    client.sent = send_without_waiting(client.fd, client.request);
    clients.push_back(std::move(client));
  }
  PollerOptions options;
  options.max_arriving = 2 * kClients;
  options.max_served = 2 * kClients;
  run([](HttpRequest request) { return text_answer(std::to_string(request.body.size())); },
      options);

  std::vector<HttpReply> replies(kClients);
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      Client& client = clients[i];
      send_text(client.fd, std::string_view(client.request).substr(client.sent));
      replies[i] = parse_reply(read_all(client.fd));
    });
  }
  for (auto& sender : senders) sender.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    close(clients[i].fd);
    if (clients[i].refused) {
      EXPECT_EQ(replies[i].status, 403);
    } else {
      EXPECT_EQ(replies[i].status, 200);
      EXPECT_EQ(replies[i].body, std::to_string(kBody));
    }
  }
  // A few connections' worth, not one share for each of the 64.
  EXPECT_LE(poller_->most_read_in_one_turn(), 2u * 1024 * 1024);
}

// A small request that arrives with many uploads, each with more waiting
// than a turn may read, is read in the first turns, not after every upload
// has had its share: the agents' calls do not wait behind large bodies.
TEST_F(LoopTurns, ASmallRequestIsNotQueuedBehindUploads) {
  constexpr int kUploads = 63;  // with the small one, as many as one turn accepts
  constexpr std::size_t kBody = 512 * 1024;
  listen_on_loopback(2 * 1024 * 1024);
  std::vector<std::pair<int, std::string>> uploads;
  for (int i = 0; i < kUploads; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    std::string request = post_head("/upload", kBody) + std::string(kBody, 'b');
    std::size_t sent = send_without_waiting(fd, request);
    uploads.emplace_back(fd, request.substr(sent));
  }
  // Accepted last in the first turn, when the uploads have used its reading.
  int small = connect_to(port_);
  ASSERT_GE(small, 0);
  send_text(small, post_head("/small", 2) + "{}");
  PollerOptions options;
  options.max_arriving = 2 * kUploads;
  options.max_served = 2 * kUploads;
  auto small_read_in_turn = std::make_shared<std::atomic<std::uint64_t>>(0);
  run(
      [this, small_read_in_turn](HttpRequest request) {
        if (request.path == "/small") small_read_in_turn->store(poller_->turns());
        return text_answer(std::to_string(request.body.size()));
      },
      options);
  std::vector<std::thread> senders;
  for (auto& [fd, rest] : uploads) {
    senders.emplace_back([fd = fd, rest = rest] {
      send_text(fd, rest);
      (void)read_all(fd);
    });
  }
  HttpReply reply = parse_reply(read_all(small));
  for (auto& sender : senders) sender.join();
  for (auto& [fd, rest] : uploads) close(fd);
  close(small);
  EXPECT_EQ(reply.status, 200);
  // Read in the first turn and handled a few turns later at most, as soon
  // as a worker takes it; behind the uploads it was the sixteenth.
  EXPECT_GT(small_read_in_turn->load(), 0u);
  EXPECT_LE(small_read_in_turn->load(), 8u);
}

// Clients that have asked for large answers and do not read them yet: the
// system would take megabytes into each socket at once, and one turn that
// sent them all would keep every other request waiting. A turn sends
// little however many such answers are ready, and each answer still
// arrives whole once its client reads. The /events streams are written
// the same way.
TEST_F(LoopTurns, ATurnSendsLittleHoweverManyLargeAnswersAreReady) {
  constexpr int kClients = 8;
  constexpr std::size_t kAnswer = 4u << 20;
  const std::string body(kAnswer, 'a');
  start([&body](HttpRequest) { return text_answer(body); }, {}, kClients);
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    clients.push_back(fd);
  }
  // Nothing is read until the loop has had the chance to send as much as
  // the sockets take: the most sent to them without a read stops growing.
  std::size_t queued = 0;
  ASSERT_TRUE(wait_until([&] {
    std::size_t now = 0;
    for (const TcpSocketEntry& entry : tcp_sockets()) {
      if (entry.local_port == port_ || entry.remote_port == port_) now += entry.unread;
    }
    const bool settled = now > 0 && now == queued;
    queued = now;
    return settled && poller_->most_sent_in_one_turn() > 0;
  }));
  for (int fd : clients) {
    HttpReply reply = parse_reply(read_all(fd));
    close(fd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.size(), kAnswer);
  }
  // The turn's budget and a small piece for each, not the megabytes each
  // socket takes.
  EXPECT_LE(poller_->most_sent_in_one_turn(), (1u << 20) + kClients * (16u << 10));
}

}  // namespace
}  // namespace quillfen
