/*
 * Decides from a request's head whether it may go on, and with which Access-Control-Allow-Origin
 * value. The Host check runs first and the Origin check second, so a request that fails both is
 * refused for its host. Both compare against lists held by the context and change nothing.
 */
#include "gateway/request_screen.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include "base/ascii.h"

namespace quillfen {

// A bracketed IPv6 literal is handled first, because the cut at the last colon further down would
// split the address itself. An empty value passes, as a missing header does in screen_request.
bool host_header_allowed(std::string_view host, const std::vector<std::string>& own_names) {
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
  // A fully qualified name may end in a dot: "localhost.:8080" is cut to "localhost." and then to
  // "localhost".
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (ascii::equals_ignoring_case(name, "localhost")) return true;
  return std::any_of(own_names.begin(), own_names.end(), [&](const std::string& own) {
    // Without the empty check, a blank own name would match the empty name left by a value such as
    // ":80".
    return !own.empty() && ascii::equals_ignoring_case(name, own);
  });
}

std::vector<std::string> own_host_names() {
  char buffer[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
  std::string name(buffer);
  constexpr std::string_view kLocal = ".local";
  std::vector<std::string> names{name};
  // "box.local" also gives "box", and "box" also gives "box.local". The strict comparison keeps a
  // bare ".local" from adding an empty name.
  if (name.size() > kLocal.size() &&
      ascii::equals_ignoring_case(std::string_view(name).substr(name.size() - kLocal.size()),
                                  kLocal)) {
    names.push_back(name.substr(0, name.size() - kLocal.size()));
  } else {
    names.push_back(name + std::string(kLocal));
  }
  return names;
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

std::variant<std::string, RequestFailure> screen_request(const McpServerContext& context,
                                                         const HttpRequest& head) {
  const std::string* host = head.header("host");
  if (host != nullptr && !host_header_allowed(*host, *context.own_host_names)) {
    return RequestFailure{403, "Forbidden", "Host not allowed"};
  }
  std::optional<std::string> origin = allowed_origin_for(context, head);
  if (!origin) return RequestFailure{403, "Forbidden", "Origin not allowed"};
  return std::move(*origin);
}

}  // namespace quillfen
