#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace quillfen::bench {

// Returns a descriptor the caller must close, or -1. With nonblocking set, the connection may
// still be in progress on return, so the caller has to wait until the socket is writable.
int connect_loopback(std::uint16_t port, bool nonblocking) {
  int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
  int fd = ::socket(AF_INET, flags, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Returns 0 for empty text, trailing characters or a value outside 1 to 65535, so 0 doubles as the
// error value.
std::uint16_t parse_port(std::string_view text) {
  std::string copy(text);
  char* end = nullptr;
  unsigned long value = std::strtoul(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || value == 0 || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

Exchange exchange(std::uint16_t port, std::string_view request, int patience_seconds) {
  using Clock = std::chrono::steady_clock;
  Exchange result;
  const auto start = Clock::now();
  int fd = connect_loopback(port);
  if (fd >= 0) {
    // The limit applies to each send or recv call, not to the exchange as a whole.
    timeval patience{patience_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    std::string_view rest = request;
    while (!rest.empty()) {
      ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      // A failed send still goes on to the read loop, so an answer sent early can count.
      if (sent <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    std::string head;
    char buffer[65536];
    bool closed = false;
    for (;;) {
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        // A reset after the answer still delivered it; a time-out did not.
        closed = got == 0 || errno == ECONNRESET;
        break;
      }
      // The head stays small while bytes counts everything received, headers included.
      if (head.size() < 64)
        head.append(buffer, static_cast<std::size_t>(std::min<ssize_t>(got, 64)));
      result.bytes += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // "HTTP/1.1 201 Created": the three digits after the first blank.
    if (closed && head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0) {
      std::size_t blank = head.find(' ');
      if (blank != std::string::npos) result.status = std::atoi(head.c_str() + blank + 1);
    }
  }
  result.elapsed_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

double quantile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank: the smallest sample with at least p of all at or below it.
  double rank = std::ceil(p * static_cast<double>(samples.size()));
  // Ranks count from 1: five samples at p = 0.5 give ceil(2.5) = 3, hence index 2.
  std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
  return samples[std::min(index, samples.size() - 1)];
}

std::string bash_hook_request() {
  // The same body as the shared load script sends, byte for byte.
  const std::string body =
      R"({"session_id":"s","transcript_path":"/tmp/t","cwd":"/home/u/p",)"
      R"("hook_event_name":"PostToolUse","tool_name":"Bash",)"
      R"("tool_input":{"command":"cat notes.txt"},"tool_response":{"stdout":")" +
      std::string(2048, 'x') +
      R"(","stderr":"","interrupted":false,"isImage":false},"tool_use_id":"t1"})";
  return "POST /hooks/claude HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace quillfen::bench
