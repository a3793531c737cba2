// The small subset of HTTP/1.1 that the gateway speaks: one request and one
// answer per connection, no keep-alive, no chunked coding, no compression.
//
// This module turns received bytes into an HttpRequest, an HttpResponse
// into the bytes to send with the fixed CORS and "Connection: close"
// headers, and holds the form-encoding helpers. Sockets are the poller's.
// What is done with a request lives in request_screen.h and routes.h.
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
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "store/log_queries.h"

namespace quillfen {

struct HttpRequest {
  std::string method;      // as sent, case unchanged
  std::string path;        // target before the first "?", not decoded
  std::string body;        // Content-Length bytes, or fewer when the peer closed early
  QueryMap query;          // parse_query_string of query_text, once parse_query has run
  std::string query_text;  // the target after the first "?", as sent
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
HttpResponse json_response(ApiReply reply);
// json_response with the failure envelope holding `error`.
HttpResponse failure_response(std::uint16_t status, std::string_view reason,
                              std::string_view error);

// The bytes of an answer: the head (status line, Content-Type,
// Content-Length, the CORS lines, "Connection: close", then the extra
// headers) and the body. `allow_origin` is the value of
// Access-Control-Allow-Origin: "*" unless the request came from an allowed
// browser origin. Head and body go out as one write: two small writes on a
// fresh connection would wait for the peer's delayed acknowledgement.
std::string http_response_bytes(const HttpResponse& response, std::string_view allow_origin = "*");
// The same bytes, built in the body's own buffer when it has room for the
// head in front: a large answer is then moved up, not copied.
std::string http_response_bytes(HttpResponse&& response, std::string_view allow_origin = "*");

// Fills `request.query` from its query text. The server's loop leaves this
// to the worker that handles the request: a target of a MiB may hold a
// hundred thousand parameters.
void parse_query(HttpRequest& request);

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

// Limits on one request. The head limit and the longest silence while a
// request arrives are fixed by the protocol; the body bound keeps a client
// from holding memory without end. A request must arrive within
// `request_deadline`, extended by one second for every `min_body_rate`
// bytes of body received, so that a large body arriving steadily over a
// slow network is not cut off while a trickle still is. An answer that the
// client does not read for `request_deadline` is given up as well.
struct RequestLimits {
  std::size_t max_head_bytes = 1024 * 1024;
  // What the loop may be asked to take apart for one request: header
  // lines (431 past it) and query parameters (414 past it).
  std::size_t max_header_lines = 256;
  std::size_t max_query_parameters = 1024;
  std::size_t max_body_bytes = 32 * 1024 * 1024;
  std::chrono::milliseconds receive_timeout{5000};
  std::chrono::milliseconds request_deadline{30000};
  std::size_t min_body_rate = 32 * 1024;
  // From the first byte of its body on, a body must arrive at
  // `slowest_body_rate` bytes a second or more on average once
  // `body_rate_grace` has passed; a slower one is cut off with 408, so a
  // trickle cannot keep its place in the body budget for the whole
  // deadline.
  std::size_t slowest_body_rate = 1024;
  std::chrono::milliseconds body_rate_grace{3000};
  // Likewise an answer must be taken by its client at `slowest_answer_rate`
  // bytes a second or more once `answer_rate_grace` has passed; a slower
  // client is cut off, so it cannot keep a large answer held for long.
  std::size_t slowest_answer_rate = 64 * 1024;
  std::chrono::milliseconds answer_rate_grace{5000};
};

// Why a request could not be read: the answer to send back.
struct RequestFailure {
  std::uint16_t status;
  std::string reason;
  std::string error;
};

// Collects one request from bytes as they arrive, in two steps: the head
// (request line and headers), then, once the caller has looked at the head
// and called begin_body, the body of Content-Length bytes. It never reads a
// socket itself, so a connection can be fed without a thread waiting on it.
class RequestReader {
 public:
  enum class State {
    kHead,        // the end of the head has not arrived yet
    kHeadParsed,  // head() is ready; waiting for begin_body or refuse
    kBody,        // the body is still arriving
    kComplete,    // take() gives the request
    kFailed,      // failure() says what to answer
  };

  explicit RequestReader(const RequestLimits& limits) : limits_(limits) {}

  // Adds received bytes. Bytes past the body's end are dropped.
  State feed(std::string_view bytes);
  // The peer closed its side (or the server cuts the request off): a head
  // that has not ended fails with "empty request", a short body stays short.
  State end_of_input();
  // Ends the request with `failure` (a receive error, a refused head).
  State refuse(RequestFailure failure);
  // After the head: refuses a body sent in chunks with 411 (only a body
  // of a stated length is read) and one over the bound with 413, else
  // reads it.
  State begin_body();

  State state() const { return state_; }
  // The request without its body; valid from kHeadParsed on.
  const HttpRequest& head() const { return request_; }
  const RequestFailure& failure() const { return failure_; }
  // The stated body length; valid from kHeadParsed on.
  std::size_t content_length() const { return content_length_; }
  // Body bytes received so far.
  std::size_t body_received() const {
    return state_ == State::kBody || state_ == State::kComplete ? body_bytes_ : 0;
  }
  // The memory the body's buffer takes once `more` bytes of body have been
  // added: the buffer grows with what arrives, not with the stated length,
  // so an announced body that never comes costs nothing.
  std::size_t body_capacity_for(std::size_t more) const;
  // The most bytes its buffer has held at once (the head as it arrived,
  // then the body): memory the caller may count as let go once it is done
  // with the reader.
  std::size_t most_buffered() const { return most_buffered_; }

  // A request whose body may still be in the pieces it arrived in.
  struct Pieces {
    HttpRequest request;            // its body the first piece
    std::vector<std::string> rest;  // the pieces after it, in order
    std::size_t body_size() const;
    // The request with its body in one text.
    HttpRequest join() &&;
  };
  // The request, its query not yet parsed (parse_query); valid in
  // kComplete. A large body arrives in pieces, so that a piece is never
  // copied into a larger one as it grows; joining them is left to the
  // caller's thread of choice.
  Pieces take_pieces();
  // As take_pieces, the body joined.
  HttpRequest take() { return take_pieces().join(); }

 private:
  void parse_head(std::size_t head_end);
  void finish_body_if_whole();
  // The size of the body's next piece, once the pieces so far have room
  // for `capacity` bytes and `filled` bytes of the body have arrived.
  std::size_t next_piece(std::size_t capacity, std::size_t filled) const;

  RequestLimits limits_;
  State state_ = State::kHead;
  std::string buffer_;               // the head while it arrives, then the body's first piece
  std::vector<std::string> pieces_;  // the body's later pieces
  std::size_t body_bytes_ = 0;       // of the body, in every piece
  std::size_t body_capacity_ = 0;    // of every piece
  std::size_t content_length_ = 0;
  std::size_t most_buffered_ = 0;
  HttpRequest request_;
  RequestFailure failure_{400, "Bad Request", ""};
};

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_HTTP_H
