/*
 * Performs one blocking exchange on a libcurl handle made for that call and freed with it.
 * send_http translates the HttpCall into options, and libcurl then calls receive for the arriving
 * body, which goes to the answer or to the caller's sink. The Receiver, header list and error
 * buffer live on send_http's stack or are owned there, because libcurl holds plain pointers to
 * them during the transfer.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "base/ascii.h"

namespace quillfen {
namespace {

void global_init() {
  // Threads may send their first request at once; call_once runs the setup a single time and makes
  // the others wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Receiver {
  const HttpCall* call;
  HttpAnswer* answer;
  CURL* curl;
  bool length_told = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiver*>(user);
  const std::string_view piece(data, size * count);
  if (!r->call->sink) {
    r->answer->body.append(piece);
    return piece.size();
  }
  if (!r->length_told) {
    r->length_told = true;
    // Stays -1 when the server announces no length, which on_length hears as 0. The flag above
    // keeps later pieces from announcing again.
    curl_off_t length = -1;
    curl_easy_getinfo(r->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (r->call->on_length) r->call->on_length(length > 0 ? static_cast<std::uint64_t>(length) : 0);
  }
  // Returning fewer bytes than were delivered makes libcurl abort, so a sink's refusal surfaces as
  // a failed curl_easy_perform.
  return r->call->sink(piece) ? piece.size() : 0;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<HttpAnswer> send_http(const HttpCall& call) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("failed to build the HTTP client");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  std::vector<std::string> lines = call.headers;
  // No "Expect: 100-continue" round trip before a larger body.
  if (call.method == "POST") lines.push_back("Expect:");
  for (const std::string& line : lines) {
    // A failed append returns null and leaves the old list intact, still owned by `headers`. On
    // success the result includes the old nodes, so ownership is released before reset; a plain
    // reset would free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("failed to build the HTTP request");
    headers.release();
    headers.reset(grown);
  }

  HttpAnswer answer;
  Receiver receiver{&call, &answer, h};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &receiver);
  // Without this, a redirect comes back as an ordinary answer with its 3xx status.
  if (call.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, call.max_redirects);
  }
  if (!call.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, call.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so `call.body` must stay unchanged until the transfer
    // ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.timeout) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout->count()));
  }
  if (call.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(call.connect_timeout->count()));
  }

  CURLcode code = curl_easy_perform(h);
  // Only transport failures land here; a status such as 404 or 500 is a successful exchange, and
  // callers must check `status`.
  if (code != CURLE_OK) {
    std::string text = "error sending request: ";
    // libcurl does not fill the buffer for every error, hence the general text as a fallback.
    text += std::strlen(detail) > 0 ? detail : curl_easy_strerror(code);
    return fail(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Works byte by byte, so "a/b" becomes "a%2Fb" and a two-byte UTF-8 character becomes two escapes.
// Text that is already encoded is encoded again: '%' turns into "%25".
std::string url_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain =
        ascii::is_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace quillfen
