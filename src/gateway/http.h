// The small subset of HTTP/1.1 that the gateway speaks: one request and one
// answer per connection, no keep-alive, no chunked coding, no compression.
//
// This module reads a request from a socket into an HttpRequest, writes an
// HttpResponse with the fixed CORS and "Connection: close" headers, and
// holds the form-encoding helpers. What is done with a request lives in
// connection.h and routes.h.
#ifndef QUILLFEN_GATEWAY_HTTP_H
#define QUILLFEN_GATEWAY_HTTP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log_api.h"
#include "core/result.h"

namespace quillfen {

struct HttpRequest {
  std::string method;  // as sent, case unchanged
  std::string path;    // target before the first "?", not decoded
  std::string body;    // Content-Length bytes, or fewer when the peer closed early
  QueryMap query;      // parse_query_string of the target after the first "?"
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values

  // The header's value, or none.
  const std::string* header(const std::string& lower_case_name) const;
};

struct HttpResponse {
  std::uint16_t status = 200;
  std::string reason = "OK";
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::string body;
};

// An answer with content type "application/json" whose body is the compact
// JSON text of `value`.
HttpResponse json_response(std::uint16_t status, std::string_view reason,
                           const nlohmann::json& value);
// The log API's answer as an HTTP answer.
HttpResponse json_response(const ApiReply& reply);
// json_response with the failure envelope holding `error`.
HttpResponse failure_response(std::uint16_t status, std::string_view reason,
                              std::string_view error);

// Writes the head (status line, Content-Type, Content-Length, the CORS
// lines, "Connection: close", then the extra headers) and the body.
// `allow_origin` is the value of Access-Control-Allow-Origin: "*" unless the
// request came from an allowed browser origin. Never raises SIGPIPE.
Status write_http_response(int socket, const HttpResponse& response,
                           std::string_view allow_origin = "*");

// The bytes that write_http_response sends: head and body.
std::string http_response_bytes(const HttpResponse& response, std::string_view allow_origin = "*");

// Writes every byte (repeating short writes); never raises SIGPIPE.
Status send_all(int socket, std::string_view bytes);

// Form-encoded "a=1&b=2" into a map; later names replace earlier ones.
QueryMap parse_query_string(std::string_view text);
// One form-encoded component: "%XX" escapes and "+" for a space; invalid
// UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view component);

// None when `bytes` is valid UTF-8, else the text of the first error:
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::optional<std::string> utf8_error_text(std::string_view bytes);

// Content-Length as a number: an optional "+" and digits only; anything
// else (a sign, other characters, an overflow, an empty value) gives 0.
std::size_t parse_content_length(std::string_view value);

// Limits on reading one request. The head limit and the per-receive
// time-out are fixed by the protocol; the body bound and the overall
// deadline keep a client from holding a thread or memory without end.
struct RequestLimits {
  std::size_t max_head_bytes = 1024 * 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds receive_timeout{5000};
  std::chrono::milliseconds request_deadline{30000};
};

// Why a request could not be read: the answer to send back.
struct RequestFailure {
  std::uint16_t status;
  std::string reason;
  std::string error;
};

// The head of a request: request line and headers, and the bytes after the
// blank line that belong to the body.
struct RequestHead {
  HttpRequest request;  // everything but the body
  std::size_t content_length = 0;
  std::string body_start;
};

// Reads and parses the head. A receive that fails (its time-out included)
// reports the system's text; a peer that closes first "empty request".
std::variant<RequestHead, RequestFailure> read_request_head(
    int socket, const RequestLimits& limits,
    std::chrono::steady_clock::time_point deadline);

// Reads the rest of the body into head.request.body and returns the request.
std::variant<HttpRequest, RequestFailure> read_request_body(
    int socket, RequestHead head, const RequestLimits& limits,
    std::chrono::steady_clock::time_point deadline);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_HTTP_H
