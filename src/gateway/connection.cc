#include "gateway/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

#include "gateway/events.h"
#include "gateway/routes.h"

namespace quillfen {
namespace {

void set_timeout(int socket, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  setsockopt(socket, SOL_SOCKET, option, &tv, sizeof tv);
}

// After an answer sent before the whole request was read, the unread bytes
// would make close() reset the connection and could destroy the answer
// before the client reads it. Half-close and discard for a moment instead.
void drain_quietly(int socket) {
  shutdown(socket, SHUT_WR);
  set_timeout(socket, SO_RCVTIMEO, std::chrono::milliseconds(200));
  char sink[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < until) {
    ssize_t n = recv(socket, sink, sizeof sink, 0);
    if (n <= 0) break;
  }
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Registers the socket with the server for as long as it is served and
// closes it afterwards, in that order.
class ServedSocket {
 public:
  ServedSocket(SubscriberList& list, int socket) : list_(list), socket_(socket) {
    list_.add_connection_socket(socket_);
  }
  ~ServedSocket() {
    list_.remove_connection_socket(socket_);
    close(socket_);
  }
  ServedSocket(const ServedSocket&) = delete;
  ServedSocket& operator=(const ServedSocket&) = delete;

 private:
  SubscriberList& list_;
  int socket_;
};

}  // namespace

bool host_header_allowed(std::string_view host) {
  if (host.empty()) return true;
  if (host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string literal(host.substr(1, close - 1));
    in6_addr v6{};
    return inet_pton(AF_INET6, literal.c_str(), &v6) == 1;
  }
  std::string_view name = host;
  if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  std::string literal(name);
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return equals_ignoring_ascii_case(name, "localhost");
}

std::optional<std::string> allowed_origin_for(const McpServerContext& context,
                                              const HttpRequest& request) {
  const std::string* origin = request.header("origin");
  if (origin == nullptr) return std::string("*");
  const auto& allowed = *context.allowed_origins;
  if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) return *origin;
  // The server's own origins: no page is served from this port, so no
  // foreign script runs under them, and clients that name the server's
  // address as their origin are not refused.
  const std::string port = std::to_string(context.port);
  for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (*origin == std::string("http://") + host + ":" + port) return *origin;
  }
  return std::nullopt;
}

void handle_connection(const McpServerContext& context, int socket,
                       const RequestLimits& limits) {
  ServedSocket served(*context.subscribers, socket);
  int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
  set_timeout(socket, SO_RCVTIMEO, limits.receive_timeout);
  // A client that stops reading cannot hold a writer forever either.
  set_timeout(socket, SO_SNDTIMEO, limits.request_deadline);
  const auto deadline = std::chrono::steady_clock::now() + limits.request_deadline;

  auto answer_failure = [&](const RequestFailure& failure, std::string_view origin) {
    (void)write_http_response(socket, failure_response(failure.status, failure.reason, failure.error),
                              origin);
    drain_quietly(socket);
  };

  auto head = read_request_head(socket, limits, deadline);
  if (auto* failure = std::get_if<RequestFailure>(&head)) {
    answer_failure(*failure, "*");
    return;
  }
  RequestHead& parsed = std::get<RequestHead>(head);

  const std::string* host = parsed.request.header("host");
  if (host != nullptr && !host_header_allowed(*host)) {
    answer_failure(RequestFailure{403, "Forbidden", "Host not allowed"}, "*");
    return;
  }
  std::optional<std::string> origin = allowed_origin_for(context, parsed.request);
  if (!origin) {
    answer_failure(RequestFailure{403, "Forbidden", "Origin not allowed"}, "*");
    return;
  }

  auto body = read_request_body(socket, std::move(parsed), limits, deadline);
  if (auto* failure = std::get_if<RequestFailure>(&body)) {
    answer_failure(*failure, *origin);
    return;
  }
  HttpRequest request = std::move(std::get<HttpRequest>(body));

  if (request.method == "GET" && request.path == "/mcp") {
    serve_mcp_keepalive_stream(context, socket, *origin);
  } else if (request.method == "GET" && request.path == "/events") {
    serve_event_stream(context, socket, *origin);
  } else {
    HttpResponse response = route_request(std::move(request), context);
    (void)write_http_response(socket, response, *origin);
  }
}

}  // namespace quillfen
