// The server over real sockets: fixed headers, malformed input, limits,
// the browser checks, the streams and the lifecycle.
#include "gateway/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/request_screen.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using namespace std::chrono_literals;

const std::vector<std::string> kFixedHeaderLines = {
    "Access-Control-Allow-Origin: *",
    "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS",
    "Access-Control-Allow-Headers: Content-Type, mcp-session-id, Last-Event-ID, "
    "mcp-protocol-version, Authorization",
    "Access-Control-Expose-Headers: mcp-session-id, mcp-protocol-version",
    "Connection: close",
};

void expect_fixed_headers(const HttpReply& reply) {
  ASSERT_GE(reply.header_lines.size(), 7u) << reply.status_line;
  EXPECT_EQ(reply.header_lines[0].rfind("Content-Type: ", 0), 0u);
  EXPECT_EQ(reply.header_lines[1], "Content-Length: " + std::to_string(reply.body.size()));
  for (std::size_t i = 0; i < kFixedHeaderLines.size(); ++i) {
    EXPECT_EQ(reply.header_lines[i + 2], kFixedHeaderLines[i]);
  }
}

void expect_failure(const HttpReply& reply, int status, const std::string& error) {
  EXPECT_EQ(reply.status, status) << reply.status_line << " " << reply.body;
  EXPECT_EQ(reply.body,
            nlohmann::json({{"data", nullptr}, {"error", error}, {"success", false}}).dump());
}

// Opens a stream and returns its socket once the head has arrived.
int open_stream(std::uint16_t port, const char* path, std::string* head_out = nullptr) {
  int fd = connect_to(port);
  send_text(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string buffer;
  std::string head = read_until(fd, ": connected\n", buffer);
  if (head_out) *head_out = head;
  return fd;
}

using Server = ServerFixture;

TEST_F(Server, OptionsAnswers204WithFixedHeadersOnAnyPath) {
  for (const char* path : {"/log", "/nowhere", "/events"}) {
    HttpReply reply = http(port_, "OPTIONS", path);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 204 No Content");
    EXPECT_EQ(reply.body, "");
    expect_fixed_headers(reply);
  }
}

TEST_F(Server, UnknownRoutesAnswer404NotFound) {
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {{"GET", "/log"},     {"POST", "/logs"},  {"DELETE", "/logs/archive"},
               {"GET", "/logs/"},   {"GET", "/HEALTH"}, {"get", "/events"},
               {"GET", "/health/"}, {"PUT", "/mcp"},    {"GET", "/logs#x"}};
  for (const Case& c : cases) {
    HttpReply reply = http(port_, c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 404 Not Found");
    expect_failure(reply, 404, "Not found");
    expect_fixed_headers(reply);
  }
}

TEST_F(Server, MalformedRequestsAnswer400WithFixedHeaders) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"GET\r\n\r\n", "invalid request line"},
      {"GET /\xC3 HTTP/1.1\r\n\r\n", "invalid utf-8 sequence of 1 bytes from index 5"},
  };
  for (const Case& c : cases) {
    HttpReply reply = raw_exchange(port_, c.bytes);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request");
    expect_failure(reply, 400, c.error);
    expect_fixed_headers(reply);
  }
  // Ten bytes and then the client closes its sending side.
  int fd = connect_to(port_);
  send_text(fd, "GET /healt");
  shutdown(fd, SHUT_WR);
  HttpReply truncated = parse_reply(read_all(fd));
  close(fd);
  expect_failure(truncated, 400, "empty request");
}

TEST_F(Server, HealthAndInfoDescribeTheServer) {
  nlohmann::json health = get("/health").json();
  EXPECT_EQ(health["status"], "ok");
  EXPECT_EQ(health["clients"], 0);
  EXPECT_EQ(health["mcpSessions"], 0);
  EXPECT_EQ(health["version"], "0.9.0");
  EXPECT_EQ(health["projectRoot"], (home_.path() / "project").string());
  EXPECT_EQ(health["debugLogPath"], (home_.data_home() / "mcp_debug.log").string());

  nlohmann::json info = get("/info").json();
  EXPECT_EQ(info["port"], port_);
  EXPECT_EQ(info["projectDir"], std::filesystem::current_path().string());
  EXPECT_EQ(info["version"], "0.9.0");
  EXPECT_EQ(get("/info").body.find("{\"debugLogPath\":"), 0u);  // keys sorted
}

TEST_F(Server, SilentAndTricklingClientsAreCutOff) {
  ServerOptions options;
  options.limits.receive_timeout = 200ms;
  options.limits.request_deadline = 600ms;
  restart(options);

  int silent = connect_to(port_);
  expect_failure(parse_reply(read_all(silent)), 400,
                 "Resource temporarily unavailable (os error 11)");
  close(silent);

  // One byte every 100 ms never trips the per-receive time-out, but the
  // whole request has a deadline.
  int trickle = connect_to(port_);
  auto started = std::chrono::steady_clock::now();
  std::string reply;
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    reply = read_all(trickle);
    answered = true;
  });
  for (int i = 0; i < 40 && !answered; ++i) {
    send_text(trickle, "G");
    std::this_thread::sleep_for(100ms);
  }
  reader.join();
  close(trickle);
  expect_failure(parse_reply(reply), 400, "Resource temporarily unavailable (os error 11)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST_F(Server, HugeBodiesAreRefusedWith413) {
  HttpReply reply = raw_exchange(
      port_, "POST /log HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n{\"agent_name\":\"x\"");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Payload Too Large");
  expect_failure(reply, 413, "request body too large");
  expect_fixed_headers(reply);
}

TEST_F(Server, ConnectionsBeyondTheBoundAnswer503) {
  ServerOptions options;
  options.max_served = 1;
  options.workers = 1;
  restart(options);
  // Rows large enough that a listing of them cannot sit in the socket
  // buffers: a client that does not read holds the one served place.
  for (char fill : {'a', 'b'}) {
    nlohmann::json row = {{"agent_name", "Codex"},
                          {"action_type", "note"},
                          {"output", std::string(6 * 1024 * 1024, fill)}};
    ASSERT_EQ(post("/log", row.dump()).status, 201);
  }
  int stalled = connect_without_reading(port_);
  send_text(stalled, "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  HttpReply busy;
  EXPECT_TRUE(wait_until([&] { return (busy = get("/health")).status == 503; }));
  expect_failure(busy, 503, "Too many connections");
  expect_fixed_headers(busy);
  close(stalled);
  // The listing may still be in the making; its place is freed once it is.
  EXPECT_TRUE(wait_until([&] { return live_connections(*handle_) == 0; }));
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(Server, StreamsBeyondTheirBoundAnswer503AndLeaveRequestsTheirPlaces) {
  ServerOptions options;
  options.max_served = 2;
  options.max_streams = 2;
  restart(options);
  for (const char* path : {"/mcp", "/events"}) {
    SCOPED_TRACE(path);
    int held[2] = {open_stream(port_, path), open_stream(port_, path)};
    HttpReply busy = get(path);
    expect_failure(busy, 503, "Too many streams");
    expect_fixed_headers(busy);
    EXPECT_EQ(get("/health").status, 200);
    for (int fd : held) close(fd);
    EXPECT_TRUE(wait_until([&] { return live_connections(*handle_) == 0; }));
    std::string head;
    close(open_stream(port_, path, &head));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  }
}

TEST(HostHeader, AllowsLocalhostAndIpLiteralsOnly) {
  for (const char* ok : {"localhost", "LocalHost:43117", "localhost.", "127.0.0.1", "127.0.0.1:80",
                         "192.168.1.20:43117", "[::1]", "[::1]:43117", ""}) {
    EXPECT_TRUE(host_header_allowed(ok)) << ok;
  }
  for (const char* bad : {"evil.example", "evil.example:43117", "localhost.evil.example",
                          "127.0.0.1.nip.io", "[::1", "[zz]:80"}) {
    EXPECT_FALSE(host_header_allowed(bad)) << bad;
  }
}

// The server's own origins for its port pass beside the configured ones;
// the same hosts on another port or scheme, and foreign pages, do not.
TEST(OriginCheck, AllowsConfiguredAndOwnOriginsOnly) {
  McpServerContext context;
  context.port = 43117;
  context.allowed_origins = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"http://ui.localhost"});
  struct Case {
    const char* origin;  // none: no Origin header
    std::optional<std::string> answer;
  } cases[] = {
      {nullptr, "*"},
      {"http://ui.localhost", "http://ui.localhost"},
      {"http://127.0.0.1:43117", "http://127.0.0.1:43117"},
      {"http://localhost:43117", "http://localhost:43117"},
      {"http://[::1]:43117", "http://[::1]:43117"},
      {"http://127.0.0.1:43118", std::nullopt},
      {"http://localhost", std::nullopt},
      {"https://127.0.0.1:43117", std::nullopt},
      {"http://127.0.0.1:43117/", std::nullopt},
      {"http://evil.example:43117", std::nullopt},
      {"http://192.168.1.20:43117", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    if (c.origin != nullptr) request.headers["origin"] = c.origin;
    EXPECT_EQ(allowed_origin_for(context, request), c.answer) << (c.origin ? c.origin : "none");
  }
}

TEST_F(Server, BrowserOriginsAndForeignHostsAreChecked) {
  ServerOptions options;
  options.allowed_origins = {"http://ui.localhost"};
  restart(options);

  HttpReply allowed = http(port_, "GET", "/health", {}, {{"Origin", "http://ui.localhost"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.headers["access-control-allow-origin"], "http://ui.localhost");

  HttpReply foreign = http(port_, "OPTIONS", "/log", {}, {{"Origin", "https://evil.example"}});
  expect_failure(foreign, 403, "Origin not allowed");
  HttpReply null_origin = http(port_, "POST", "/mcp", "{}", {{"Origin", "null"}});
  expect_failure(null_origin, 403, "Origin not allowed");

  HttpReply rebound = raw_exchange(port_, "GET /health HTTP/1.1\r\nHost: evil.example:80\r\n\r\n");
  expect_failure(rebound, 403, "Host not allowed");

  // A client naming the server's own address, as MCP clients may.
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  HttpReply self = raw_exchange(
      port_, "POST /mcp HTTP/1.1\r\nHost: " + own + "\r\nOrigin: http://" + own +
                 "\r\nContent-Length: 40\r\n\r\n" + R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.headers["access-control-allow-origin"], "http://" + own);

  HttpReply plain = get("/health");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers["access-control-allow-origin"], "*");
}

TEST_F(Server, StreamHeadsAreWrittenAsIs) {
  std::string events_head, mcp_head;
  int events = open_stream(port_, "/events", &events_head);
  int mcp = open_stream(port_, "/mcp", &mcp_head);
  EXPECT_EQ(events_head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n\r\n: connected\n");
  EXPECT_EQ(mcp_head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: keep-alive\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Expose-Headers: mcp-session-id, mcp-protocol-version\r\n\r\n"
            ": connected\n");
  EXPECT_EQ(get("/health").json()["clients"], 1);
  close(events);
  close(mcp);
}

TEST_F(Server, KeepaliveStreamPingsAndEnds) {
  ServerOptions options;
  options.keepalive.interval = 20ms;
  options.keepalive.max_pings = 3;
  restart(options);
  int fd = connect_to(port_);
  send_text(fd, "GET /mcp HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Read as one text: on a slow machine the first pings come with the head.
  std::string stream = read_all(fd);
  close(fd);
  std::size_t after_head = stream.find(": connected\n");
  ASSERT_NE(after_head, std::string::npos) << stream;
  EXPECT_EQ(stream.substr(after_head + 12), ": ping\n\n: ping\n\n: ping\n\n");
}

TEST_F(Server, StopEndsOpenStreamsAndFreesThePortAtOnce) {
  EXPECT_EQ(post("/mcp", R"({"id":1,"method":"initialize"})").status, 200);
  int events = open_stream(port_, "/events");
  int mcp = open_stream(port_, "/mcp");
  std::uint16_t port = port_;
  stop();
  EXPECT_EQ(read_all(events), "");  // ended: nothing more, then EOF
  EXPECT_EQ(read_all(mcp), "");
  close(events);
  close(mcp);

  auto again = start_mcp_server(port, home_.path(), false);
  ASSERT_TRUE(again.ok()) << again.error();
  handle_ = std::move(again.value());
  port_ = handle_->port;
  EXPECT_EQ(port_, port);
  nlohmann::json health = get("/health").json();
  EXPECT_EQ(health["clients"], 0);
  EXPECT_EQ(health["mcpSessions"], 0);
}

// The names the threads carry (Linux keeps 15 bytes of a thread name).
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

TEST_F(Server, ThreadsAreNamedAndAFixedPoolServesEveryConnection) {
  ServerOptions options;
  options.workers = 3;
  restart(options);
  auto count = [](const std::string& name) {
    auto names = thread_names();
    return std::count(names.begin(), names.end(), name);
  };
  EXPECT_EQ(count("qf-mcp-poller"), 1);
  // Workers name themselves as they start, and those of the server started
  // by the fixture end a moment after its stop.
  EXPECT_TRUE(wait_until([&] { return count("qf-mcp-worker") == 3; }));
  // Streams and requests still arriving take no thread of their own.
  std::size_t threads_before = thread_names().size();
  int streams[2] = {open_stream(port_, "/mcp"), open_stream(port_, "/events")};
  int silent = connect_to(port_);
  EXPECT_EQ(get("/health").status, 200);
  EXPECT_EQ(count("qf-mcp-worker"), 3);
  // Threads of the fixture's earlier server (its database writer among
  // them) may still be ending, so the count may only fall.
  EXPECT_LE(thread_names().size(), threads_before);
  stop();
  for (int fd : streams) close(fd);
  close(silent);
  // Detached threads leave the task list a moment after they report done.
  auto gateway_threads = [] {
    auto now = thread_names();
    return std::count_if(now.begin(), now.end(),
                         [](const std::string& n) { return n.rfind("qf-mcp-", 0) == 0; });
  };
  EXPECT_TRUE(wait_until([&] { return gateway_threads() == 0; }));
}

// The folders in /proc of the threads named `name`.
std::vector<std::filesystem::path> threads_named(const std::string& name) {
  std::vector<std::filesystem::path> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.push_back(task.path());
  }
  return found;
}

// The times a thread has gone to sleep, read again from the start of its
// open status file (no descriptor is needed to read it once more).
std::uint64_t times_slept(int status_fd) {
  char text[4096];
  const ssize_t n = pread(status_fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* field = std::strstr(text, "voluntary_ctxt_switches:");
  return field == nullptr
             ? 0
             : std::strtoull(field + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
}

TEST_F(Server, RunningOutOfDescriptorsPausesTheListenerWithoutEndingIt) {
  // The client's socket is made while the table has room and connects
  // once it is full, so that the server cannot accept the connection.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  timeval patience{20, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  const std::vector<std::filesystem::path> loop = threads_named("qf-mcp-poller");
  ASSERT_EQ(loop.size(), 1u);
  const int loop_status = open((loop[0] / "status").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(loop_status, 0);
  // A small table, so that filling it stays cheap whatever the limit was.
  rlimit old_limit{};
  getrlimit(RLIMIT_NOFILE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = std::min<rlim_t>(old_limit.rlim_cur, static_cast<rlim_t>(client) + 256);
  setrlimit(RLIMIT_NOFILE, &small);
  std::vector<int> fillers;
  for (int fd; (fd = dup(client)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const std::uint64_t slept = times_slept(loop_status);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_text(client, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // The connection keeps the listener ready, so the loop sleeps only while
  // accepting is paused: it met EMFILE and went on, a few times.
  EXPECT_TRUE(wait_until([&] { return times_slept(loop_status) >= slept + 3; }));
  pollfd unanswered{client, POLLIN, 0};
  EXPECT_EQ(poll(&unanswered, 1, 0), 0) << "accepted while the table was full";
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &old_limit);
  close(loop_status);
  HttpReply reply = parse_reply(read_all(client));
  close(client);
  EXPECT_EQ(reply.status, 200);
  std::ifstream log(home_.data_home() / "mcp_debug.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("listener error"), std::string::npos);
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(Server, StopRefusesRequestsStillArrivingWithoutStoringThem) {
  ServerOptions options;
  options.limits.receive_timeout = std::chrono::minutes(10);
  options.limits.request_deadline = std::chrono::minutes(10);
  restart(options);
  int slow = connect_to(port_);
  // The part that has come is a whole row; it must not be stored as one.
  send_text(slow,
            "POST /log HTTP/1.1\r\nContent-Length: 100\r\n\r\n"
            "{\"agent_name\":\"a\",\"action_type\":\"note\"}");
  // Stopped once the server has read what came, so that it is taken as a
  // request still arriving.
  ASSERT_TRUE(wait_until_server_read(slow));
  stop();  // returns although the client never finishes its request
  HttpReply reply = parse_reply(read_all(slow));
  close(slow);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], "Server is stopping");
  EXPECT_EQ(row_count(), 0);
}

TEST_F(Server, BusyPortFailsWithTheBindError) {
  auto second = start_mcp_server(port_, home_.path(), false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Address already in use (os error 98)");
}

TEST_F(Server, StartAndStopLinesNameTheBindAddress) {
  stop();
  auto lan = start_mcp_server(0, home_.path(), true);
  ASSERT_TRUE(lan.ok()) << lan.error();
  std::uint16_t port = lan.value().port;
  EXPECT_EQ(http(port, "GET", "/health").status, 200);
  stop_mcp_server(std::move(lan.value()));

  std::ifstream log(home_.data_home() / "mcp_debug.log");
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0]["details"]["bindAddress"], "127.0.0.1");
  EXPECT_EQ(lines[2]["details"]["bindAddress"], "0.0.0.0");
  EXPECT_EQ(lines[3]["details"]["port"], port);
}

}  // namespace
}  // namespace quillfen
