// Shared by the gateway tests: a server started in-process on a free port
// with a temporary data home, a raw-socket HTTP client, what the system
// shows of a connection's sockets (so a test can wait for the server to
// have read a request), and the hook calls that Claude Code posts.
#ifndef QUILLFEN_TESTS_GATEWAY_TEST_SUPPORT_H
#define QUILLFEN_TESTS_GATEWAY_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/server.h"
#include "internal/sqlite.h"
#include "support/wait_until.h"

namespace quillfen::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "qf-gw-XXXXXX").string();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a temporary folder (the data home is HOME/.quillfen) for
// the life of the object.
class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    unsetenv("USERPROFILE");
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }
  std::filesystem::path data_home() const { return dir_.path() / ".quillfen"; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

// A connection to 127.0.0.1:port, or -1; a receive buffer size, when given,
// is set before connecting so that the window offered is that small.
inline int connect_loopback(std::uint16_t port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline int connect_to(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return -1;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// A connection whose receive window is tiny, so that whatever the server
// sends it soon stops being taken.
inline int connect_without_reading(std::uint16_t port) { return connect_loopback(port, 4096); }

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The port at one end of a connected socket: its own, or its peer's.
inline std::uint16_t socket_port(int fd, bool peer = false) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (peer) {
    getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  } else {
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  }
  return ntohs(addr.sin_port);
}

// One IPv4 TCP socket as the system lists it in /proc/net/tcp.
struct TcpSocketEntry {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;             // 0x0A is listening
  std::uint64_t unread = 0;  // received and not yet read by its owner
};

inline std::vector<TcpSocketEntry> tcp_sockets() {
  std::vector<TcpSocketEntry> entries;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl: local_ip:port remote_ip:port st tx_queue:rx_queue ..." in hex
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long long sent = 0, unread = 0;
    if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %llx:%llx", &local_ip, &local_port,
                    &remote_ip, &remote_port, &state, &sent, &unread) == 7) {
      entries.push_back({static_cast<std::uint16_t>(local_port),
                         static_cast<std::uint16_t>(remote_port), static_cast<int>(state), unread});
    }
  }
  return entries;
}

// Waits until the server has read every byte sent to it on the client
// socket `fd` (whether or not it had accepted the connection when they
// were sent): what it reads in one go, it acts on before it turns to
// anything else.
inline bool wait_until_server_read(int fd) {
  const std::uint16_t client = socket_port(fd);
  const std::uint16_t server = socket_port(fd, true);
  return wait_until([&] {
    for (const TcpSocketEntry& entry : tcp_sockets()) {
      if (entry.local_port == server && entry.remote_port == client) return entry.unread == 0;
    }
    return false;
  });
}

// Whether something listens on the loopback port `port`.
inline bool listening_on(std::uint16_t port) {
  for (const TcpSocketEntry& entry : tcp_sockets()) {
    if (entry.local_port == port && entry.state == 0x0A) return true;
  }
  return false;
}

inline void send_text(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes the connection.
inline std::string read_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Reads until `needle` has arrived (or the connection ends).
inline std::string read_until(int fd, std::string_view needle, std::string& buffer) {
  char chunk[4096];
  while (buffer.find(needle) == std::string::npos) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t at = buffer.find(needle);
  if (at == std::string::npos) return std::exchange(buffer, std::string());
  std::string taken = buffer.substr(0, at + needle.size());
  buffer.erase(0, at + needle.size());
  return taken;
}

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::vector<std::string> header_lines;       // as sent, in order
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline HttpReply parse_reply(const std::string& raw) {
  HttpReply reply;
  std::size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end);
  reply.body = end == std::string::npos ? "" : raw.substr(end + 4);
  std::size_t pos = 0;
  bool first = true;
  while (pos <= head.size()) {
    std::size_t line_end = head.find("\r\n", pos);
    if (line_end == std::string::npos) line_end = head.size();
    std::string line = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    if (first) {
      reply.status_line = line;
      if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
      first = false;
      continue;
    }
    reply.header_lines.push_back(line);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t value_start = line.find_first_not_of(' ', colon + 1);
    reply.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
  }
  return reply;
}

// Sends raw request bytes and reads the whole answer.
inline HttpReply raw_exchange(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  if (fd < 0) return {};
  send_text(fd, request);
  std::string raw = read_all(fd);
  close(fd);
  return parse_reply(raw);
}

inline HttpReply http(std::uint16_t port, std::string_view method, std::string_view target,
                      std::string_view body = {},
                      std::map<std::string, std::string> extra_headers = {}) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : extra_headers) request += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "DELETE") {
    request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n";
  request += body;
  return raw_exchange(port, request);
}

// A Claude Code hook call, shaped as the client posts it to /hooks/claude:
// the session members it always sends, then the event, the tool, its input
// and, unless `response` is null, what the tool answered.
inline nlohmann::json hook(const std::string& event, const std::string& tool, nlohmann::json input,
                           nlohmann::json response) {
  nlohmann::json payload = {
      {"session_id", "9b1c2d3e-0000-4000-8000-1234567890ab"},
      {"transcript_path", "/home/u/.claude/projects/-home-u-proj/9b1c2d3e.jsonl"},
      {"cwd", "/home/u/proj"},
      {"permission_mode", "default"},
      {"hook_event_name", event},
      {"tool_name", tool},
      {"tool_input", std::move(input)},
      {"tool_use_id", "toolu_01ABCDEF"}};
  if (!response.is_null()) payload["tool_response"] = std::move(response);
  return payload;
}

// A running server on a free port, with a temporary home, stopped at the
// end of the test.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  void start(ServerOptions options = {}) {
    auto started = start_mcp_server(0, home_.path() / "project", false, options);
    ASSERT_TRUE(started.ok()) << started.error();
    handle_ = std::move(started.value());
    port_ = handle_->port;
  }
  void stop() {
    if (handle_) stop_mcp_server(std::move(*handle_));
    handle_.reset();
  }
  void restart(ServerOptions options) {
    stop();
    start(std::move(options));
  }

  HttpReply get(std::string_view target) { return http(port_, "GET", target); }
  HttpReply post(std::string_view target, std::string_view body) {
    return http(port_, "POST", target, body);
  }
  HttpReply post_json(std::string_view target, const nlohmann::json& body) {
    return http(port_, "POST", target, body.dump());
  }

  std::filesystem::path db() const { return home_.data_home() / "logs.db"; }
  std::int64_t row_count() const {
    auto connection = sqlite::Connection::open(db());
    auto statement = connection.value().prepare("SELECT COUNT(*) AS n FROM agent_logs");
    EXPECT_TRUE(statement.value().step_row().ok());
    return statement.value().column_int64("n").value();
  }

  TempHome home_;
  std::optional<McpServerHandle> handle_;
  std::uint16_t port_ = 0;
};

// A GET /events client that collects the rows it receives on a thread.
class EventSubscriber {
 public:
  explicit EventSubscriber(std::uint16_t port) : fd_(connect_to(port)) {
    send_text(fd_, "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string buffer;
    head_ = read_until(fd_, ": connected\n", buffer);
    reader_ = std::thread([this, buffer]() mutable {
      for (;;) {
        std::string message = read_until(fd_, "\n\n", buffer);
        if (message.size() < 8 || message.rfind("data: ", 0) != 0) break;
        std::lock_guard lock(mutex_);
        messages_.push_back(message.substr(6, message.size() - 8));
        arrived_.notify_all();
      }
    });
  }
  ~EventSubscriber() {
    shutdown(fd_, SHUT_RDWR);
    reader_.join();
    close(fd_);
  }
  // The raw JSON texts of the first `count` messages (fewer after 20 s).
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::size_t received() {
    std::lock_guard lock(mutex_);
    return messages_.size();
  }
  const std::string& head() const { return head_; }

 private:
  int fd_;
  std::string head_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

}  // namespace quillfen::testing

#endif  // QUILLFEN_TESTS_GATEWAY_TEST_SUPPORT_H
