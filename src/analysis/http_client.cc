/*
 * Performs one blocking libcurl transfer per call. send_http owns its handle and header list and
 * frees both on every return, so calls share nothing but the one-time library setup. A failed
 * transfer becomes an error, whereas an HTTP error status is still a successful result that the
 * caller has to judge.
 */
#include "analysis/http_client.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace quillfen {
namespace {

void global_init() {
  // Threads making their first request together wait here until the one initialisation is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may call this several times with successive pieces of the body, which are not
// NUL-terminated. Returning anything but the full byte count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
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
    // On failure the old list is untouched and still owned by `headers`. On success the result
    // contains the old nodes, so ownership is released before the reset; resetting alone would
    // free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return fail("failed to build the HTTP request");
    headers.release();
    headers.reset(grown);
  }

  HttpAnswer answer;
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends. The explicit size lets it contain NUL bytes.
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
  if (code != CURLE_OK) {
    // libcurl's detail names hosts and ports at most, never the path.
    std::string text = "error sending request: ";
    text += std::strlen(detail) > 0 ? detail : curl_easy_strerror(code);
    return fail(text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string url_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes: "a/é" gives
  // "a%2F%C3%A9". The bytes are unsigned so that the shift below yields an index from 0 to 15.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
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
