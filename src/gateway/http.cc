#include "gateway/http.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "base/large_text.h"
#include "base/memory_return.h"
#include "base/utf8.h"
#include "gateway/json_limits.h"

namespace quillfen {
namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// Heads are read on the server's loop, and a target may be a MiB long, so
// the scans below pass over eight bytes at a time where they are plain
// ASCII (no byte of 0x80 or more) with nothing of interest among them.
constexpr std::uint64_t kEveryByte(std::uint8_t b) { return 0x0101010101010101ull * b; }

std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool all_ascii(std::uint64_t word) { return (word & kEveryByte(0x80)) == 0; }

// Of eight ASCII bytes: whether one is 0x20 (space) or below, which holds
// every ASCII white space.
bool has_space_or_control(std::uint64_t word) {
  return ((word - kEveryByte(0x21)) & ~word & kEveryByte(0x80)) != 0;
}

bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// The first two words of `text`, split at runs of white space (Unicode
// White_Space), and whether there were two; what follows the second is
// not looked at. `text` is valid UTF-8.
bool first_two_words(std::string_view text, std::string_view& first, std::string_view& second) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  // From `pos`, past white space (`space`) or past a word (!`space`).
  auto skip = [&](bool space) {
    while (pos < n) {
      if (!space) {
        while (pos + 8 <= n) {
          const std::uint64_t word = load8(data + pos);
          if (!all_ascii(word) || has_space_or_control(word)) break;
          pos += 8;
        }
        if (pos >= n) break;
      }
      const auto c = static_cast<unsigned char>(data[pos]);
      std::size_t next = pos;
      const bool is_space = c < 0x80 ? (++next, is_ascii_white_space(c))
                                     : utf8::is_white_space(utf8::decode(text, next));
      if (is_space != space) return;
      pos = next;
    }
  };
  std::string_view* words[] = {&first, &second};
  for (std::string_view* word : words) {
    skip(true);
    if (pos >= n) return false;
    const std::size_t start = pos;
    skip(false);
    *word = text.substr(start, pos - start);
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body's first piece; a smaller body is one piece of its own size.
constexpr std::size_t kFirstBodyPiece = 16 * 1024;

RequestFailure bad_request(std::string error) {
  return RequestFailure{400, "Bad Request", std::move(error)};
}

}  // namespace

const std::string* HttpRequest::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? nullptr : &it->second;
}

HttpResponse json_response(std::uint16_t status, std::string_view reason,
                           const nlohmann::json& value) {
  HttpResponse response;
  response.status = status;
  response.reason = std::string(reason);
  response.content_type = "application/json";
  response.body = compact_json(value);
  return response;
}

HttpResponse json_response(ApiReply reply) {
  HttpResponse response;
  response.status = reply.status;
  response.reason = std::move(reply.reason);
  response.content_type = "application/json";
  response.body = std::move(reply.body);
  return response;
}

HttpResponse failure_response(std::uint16_t status, std::string_view reason,
                              std::string_view error) {
  return json_response(status, reason, failure_envelope(error));
}

namespace {

std::string response_head(const HttpResponse& response, std::string_view allow_origin,
                          std::size_t room) {
  std::string bytes;
  bytes.reserve(512 + room);
  bytes += "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  bytes += "Content-Type: " + response.content_type + "\r\n";
  bytes += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  bytes += "Access-Control-Allow-Origin: ";
  bytes += allow_origin;
  bytes += "\r\n";
  bytes += "Access-Control-Allow-Methods: GET, POST, DELETE, OPTIONS\r\n";
  bytes +=
      "Access-Control-Allow-Headers: Content-Type, mcp-session-id, Last-Event-ID, "
      "mcp-protocol-version, Authorization\r\n";
  bytes += "Access-Control-Expose-Headers: mcp-session-id, mcp-protocol-version\r\n";
  bytes += "Connection: close";
  for (const auto& [name, value] : response.extra_headers) {
    bytes += "\r\n" + name + ": " + value;
  }
  bytes += "\r\n\r\n";
  return bytes;
}

}  // namespace

std::string http_response_bytes(const HttpResponse& response, std::string_view allow_origin) {
  std::string bytes = response_head(response, allow_origin, response.body.size());
  bytes += response.body;
  return bytes;
}

std::string http_response_bytes(HttpResponse&& response, std::string_view allow_origin) {
  const std::string head = response_head(response, allow_origin, 0);
  std::string bytes = std::move(response.body);
  bytes.insert(0, head);  // in place when the buffer has room, else as a copy
  return bytes;
}

QueryMap parse_query_string(std::string_view text) {
  QueryMap map;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq));
    std::string value =
        eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1));
    map[std::move(name)] = std::move(value);
  }
  return map;
}

std::string percent_decode(std::string_view component) {
  std::string bytes;
  bytes.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '%') {
      if (i + 2 < component.size()) {
        int hi = hex_value(component[i + 1]);
        int lo = hex_value(component[i + 2]);
        if (hi >= 0 && lo >= 0) {
          bytes.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          continue;
        }
      }
      bytes.push_back('%');
    } else if (c == '+') {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  return utf8::sanitize(bytes);
}

std::optional<std::string> utf8_error_text(std::string_view bytes) {
  // Follows the well-formedness table of Unicode (no overlong forms, no
  // surrogates, nothing above U+10FFFF); the error length counts the bytes
  // of the longest valid start of the broken sequence, at least one.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  auto invalid = [&](std::size_t length) {
    return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
           std::to_string(i);
  };
  auto incomplete = [&] {
    return "incomplete utf-8 byte sequence from index " + std::to_string(i);
  };
  auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  while (i < n) {
    while (i + 8 <= n && all_ascii(load8(bytes.data() + i))) i += 8;
    if (i >= n) break;
    unsigned char first = b[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    int width = (first >= 0xC2 && first <= 0xDF)   ? 2
                : (first >= 0xE0 && first <= 0xEF) ? 3
                : (first >= 0xF0 && first <= 0xF4) ? 4
                                                   : 0;
    if (width == 0) return invalid(1);
    if (i + 1 >= n) return incomplete();
    unsigned char second = b[i + 1];
    if (width == 2) {
      if (!continuation(second)) return invalid(1);
    } else {
      unsigned char low = 0x80, high = 0xBF;
      if (first == 0xE0) low = 0xA0;
      if (first == 0xED) high = 0x9F;
      if (first == 0xF0) low = 0x90;
      if (first == 0xF4) high = 0x8F;
      if (second < low || second > high) return invalid(1);
      if (i + 2 >= n) return incomplete();
      if (!continuation(b[i + 2])) return invalid(2);
      if (width == 4) {
        if (i + 3 >= n) return incomplete();
        if (!continuation(b[i + 3])) return invalid(3);
      }
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

std::size_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::size_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    std::size_t digit = static_cast<std::size_t>(c - '0');
    if (result > (SIZE_MAX - digit) / 10) return 0;
    result = result * 10 + digit;
  }
  return result;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ == State::kHead) {
    // Only the last three old bytes can start a terminator that ends in
    // the new bytes.
    std::size_t from = buffer_.size() >= 3 ? buffer_.size() - 3 : 0;
    buffer_.append(bytes);
    most_buffered_ = std::max(most_buffered_, buffer_.size());
    // The bound is on where the head ends, not on what one read brought,
    // so that a head is taken or refused however its bytes were cut.
    std::size_t head_end = buffer_.find(kEndOfHead, from);
    if (head_end != std::string::npos && head_end + kEndOfHead.size() <= limits_.max_head_bytes) {
      parse_head(head_end);
    } else if (head_end != std::string::npos || buffer_.size() >= limits_.max_head_bytes) {
      refuse(bad_request("request headers too large"));
    }
  } else if (state_ == State::kBody) {
    bytes = bytes.substr(0, content_length_ - body_bytes_);
    while (!bytes.empty()) {
      std::string& piece = pieces_.empty() ? buffer_ : pieces_.back();
      if (piece.size() == piece.capacity()) {
        if (pieces_.empty() && piece.capacity() < kFirstBodyPiece) {
          // The head's buffer the body starts in is only as large as the
          // head needed: the first piece grows in place.
          reserve_text(piece, std::min(content_length_, kFirstBodyPiece));
          body_capacity_ = piece.capacity();
        } else {
          reserve_text(pieces_.emplace_back(), next_piece(body_capacity_, body_bytes_));
          body_capacity_ += pieces_.back().capacity();
        }
        continue;
      }
      const std::size_t taken = std::min(piece.capacity() - piece.size(), bytes.size());
      piece.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      body_bytes_ += taken;
    }
    most_buffered_ = std::max(most_buffered_, body_bytes_);
    finish_body_if_whole();
  }
  return state_;
}

RequestReader::State RequestReader::end_of_input() {
  if (state_ == State::kHead) return refuse(bad_request("empty request"));
  if (state_ == State::kBody) state_ = State::kComplete;
  return state_;
}

RequestReader::State RequestReader::refuse(RequestFailure failure) {
  failure_ = std::move(failure);
  state_ = State::kFailed;
  std::string().swap(buffer_);
  std::vector<std::string>().swap(pieces_);
  body_bytes_ = body_capacity_ = 0;
  return state_;
}

RequestReader::State RequestReader::begin_body() {
  if (state_ != State::kHeadParsed) return state_;
  // A chunked body would otherwise be read as the empty body its missing
  // Content-Length gives, and refused for reasons the client cannot see.
  if (request_.header("transfer-encoding") != nullptr) {
    return refuse(RequestFailure{411, "Length Required",
                                 "chunked request bodies are not accepted; send Content-Length"});
  }
  if (content_length_ > limits_.max_body_bytes) {
    return refuse(RequestFailure{413, "Payload Too Large", "request body too large"});
  }
  if (buffer_.size() > content_length_) buffer_.resize(content_length_);
  body_bytes_ = buffer_.size();
  body_capacity_ = buffer_.capacity();
  state_ = State::kBody;
  finish_body_if_whole();
  return state_;
}

std::size_t RequestReader::next_piece(std::size_t capacity, std::size_t filled) const {
  // Each piece as large as all before it, so that the pieces take at most
  // twice what has arrived, and few of them make a large body; none past
  // the stated length, which the body cannot pass. From the size the
  // allocator maps apart on, pieces stay that size: each is then mapped
  // and given back on its own.
  const std::size_t left = content_length_ - std::min(filled, content_length_);
  return std::min({left, kMappedApartBytes, std::max(capacity, kFirstBodyPiece)});
}

std::size_t RequestReader::body_capacity_for(std::size_t more) const {
  // As feed grows the pieces.
  std::size_t capacity = body_capacity_;
  std::size_t filled = body_bytes_;
  bool first = pieces_.empty();
  more = std::min(more, content_length_ - std::min(filled, content_length_));
  while (filled + more > capacity) {
    more -= capacity - filled;
    filled = capacity;
    if (first && capacity < kFirstBodyPiece) {
      capacity = std::min(content_length_, kFirstBodyPiece);
    } else {
      capacity += next_piece(capacity, filled);
      first = false;
    }
  }
  return capacity;
}

void parse_query(HttpRequest& request) { request.query = parse_query_string(request.query_text); }

RequestReader::Pieces RequestReader::take_pieces() {
  Pieces pieces{std::move(request_), std::move(pieces_)};
  pieces.request.body = std::move(buffer_);
  return pieces;
}

std::size_t RequestReader::Pieces::body_size() const {
  std::size_t size = request.body.size();
  for (const std::string& piece : rest) size += piece.size();
  return size;
}

HttpRequest RequestReader::Pieces::join() && {
  if (rest.empty()) return std::move(request);
  std::string body;
  reserve_text(body, body_size());
  body += request.body;
  std::string().swap(request.body);
  for (std::string& piece : rest) {
    body += piece;
    std::string().swap(piece);
  }
  request.body = std::move(body);
  return std::move(request);
}

void RequestReader::finish_body_if_whole() {
  if (body_bytes_ >= content_length_) state_ = State::kComplete;
}

void RequestReader::parse_head(std::size_t head_end) {
  std::string_view head(buffer_.data(), head_end);
  if (auto error = utf8_error_text(head)) {
    refuse(bad_request(*error));
    return;
  }
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  // Further words (the protocol version) are not needed.
  std::string_view method, target;
  if (!first_two_words(request_line, method, target)) {
    refuse(bad_request("invalid request line"));
    return;
  }
  HttpRequest& request = request_;
  request.method = std::string(method);

  // Counted before any is kept, so that ten thousand tiny headers cost the
  // loop a scan, not ten thousand map entries.
  std::size_t lines = 0;
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (++lines > limits_.max_header_lines) {
      refuse(RequestFailure{431, "Request Header Fields Too Large", "too many header fields"});
      return;
    }
  }
  std::size_t question = target.find('?');
  if (question != std::string_view::npos) {
    // Counted up to the bound only.
    std::string_view query = target.substr(question + 1);
    std::size_t separators = 0;
    for (std::size_t at = query.find('&'); at != std::string_view::npos;
         at = query.find('&', at + 1)) {
      if (++separators >= limits_.max_query_parameters) {
        refuse(RequestFailure{414, "URI Too Long", "too many query parameters"});
        return;
      }
    }
  }

  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers[ascii::lower(utf8::trim(line.substr(0, colon)))] =
        std::string(utf8::trim(line.substr(colon + 1)));
  }
  if (const std::string* length = request.header("content-length")) {
    content_length_ = parse_content_length(*length);
  }

  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) {
    request.query_text = std::string(target.substr(question + 1));
  }
  // What follows the blank line is the start of the body.
  buffer_.erase(0, head_end + kEndOfHead.size());
  state_ = State::kHeadParsed;
}

}  // namespace quillfen
