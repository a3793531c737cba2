// One HTTP(S) exchange at a time, over libcurl: a request with its headers
// and body, the answer's status and body. The program's one HTTP client:
// the AI providers, the exchange rates and the updater speak through it.
//
// Only http and https are spoken, redirects are followed only when asked
// and only to https, and the peer's certificate and host name are verified.
// Error texts describe the failure (connection, TLS, time-out) without the
// request's address, since an address may carry a key.
#ifndef QUILLFEN_PLATFORM_HTTP_CLIENT_H
#define QUILLFEN_PLATFORM_HTTP_CLIENT_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillfen {

struct HttpCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // Bounds the whole exchange, from connecting until the body is read;
  // none leaves it to the library's defaults.
  std::optional<std::chrono::milliseconds> timeout;
  // Bounds connecting alone (within `timeout`).
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Redirects to follow (to https only); none by default.
  long max_redirects = 0;
  std::string user_agent;
  // When set, the body goes here piece by piece instead of into the
  // answer; a false return ends the exchange with an error. `on_length`
  // hears the announced length (0 when unknown) before the first piece.
  std::function<bool(std::string_view)> sink;
  std::function<void(std::uint64_t)> on_length;
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // empty when the call had a sink
};

// Fails with "error sending request: " and libcurl's detail, which names
// hosts and ports at most, never the path.
Result<HttpAnswer> send_http(const HttpCall& call);

// The text percent-encoded for use as one path segment.
std::string url_path_segment(std::string_view text);

}  // namespace quillfen

#endif  // QUILLFEN_PLATFORM_HTTP_CLIENT_H
