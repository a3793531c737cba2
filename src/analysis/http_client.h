// One HTTPS exchange at a time, over libcurl: a request with its headers
// and body, the answer's status and whole body.
//
// Only http and https are spoken, redirects are not followed, and the
// peer's certificate and host name are verified. Error texts describe the
// failure (connection, TLS, time-out) without the request's address, since
// an address may carry a key.
#ifndef QUILLFEN_ANALYSIS_HTTP_CLIENT_H
#define QUILLFEN_ANALYSIS_HTTP_CLIENT_H

#include <chrono>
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
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

Result<HttpAnswer> send_http(const HttpCall& call);

// The text percent-encoded for use as one path segment.
std::string url_path_segment(std::string_view text);

}  // namespace quillfen

#endif  // QUILLFEN_ANALYSIS_HTTP_CLIENT_H
