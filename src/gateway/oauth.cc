/*
 * Answers the steps of an OAuth exchange: discovery, registration, authorization, token. The
 * handlers share state only through two OAuthMap objects in the context, which take their own
 * lock: registration keeps a client document under its client_id, authorization keeps a client_id
 * under its code, and the token step drops that code. The maps bound how many entries they hold
 * but not their size, so the handlers check sizes before they remember anything.
 */
#include "gateway/oauth.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "base/utf8.h"
#include "gateway/json_limits.h"

namespace quillfen {
namespace {

using nlohmann::json;

// Always the loopback address: the documents are read by clients on this
// machine, also while the server listens on every address.
std::string base_address(const McpServerContext& context) {
  return "http://127.0.0.1:" + std::to_string(context.port);
}

HttpResponse invalid_request(const char* description) {
  return json_response(400, "Bad Request",
                       json{{"error", "invalid_request"}, {"error_description", description}});
}

// The Location header carries the redirect address as given; a control
// character in it would end the header line and let the query write
// headers of its own.
bool fits_in_header(std::string_view text) {
  // Read as unsigned char so that bytes from 0x80 up, as in UTF-8 text, do not turn negative and
  // fall below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Spelled out as ASCII ranges because isalnum depends on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What one registration or authorization may leave behind: a client
// document holds a few URIs and names, a client_id is an identifier or a
// URL naming the client.
constexpr std::size_t kMaxClientDocumentBytes = 64 * 1024;
constexpr std::size_t kMaxClientIdBytes = 2048;

}  // namespace

// order lists ids oldest first, so dropping from the front removes the oldest; this relies on
// callers passing the current time. Each id should be new: a repeated one would stand in order
// twice, and dropping its first place would erase the newer value. Both callers pass a freshly
// made id.
void OAuthMap::remember(const std::string& id, nlohmann::json value, Clock::time_point now) {
  std::lock_guard lock(mutex);
  auto drop_front = [&] {
    // The entry goes first, because its key is read from the front element that pop_front
    // destroys.
    entries.erase(order.front().first);
    order.pop_front();
  };
  // Without a life only the count limits the map. With one, an entry exactly that old is already
  // dropped, and the loop stops at the first younger one.
  if (life) {
    while (!order.empty() && now - order.front().second >= *life) drop_front();
  }
  while (!order.empty() && order.size() >= max_entries) drop_front();
  // With a limit of zero the loop above has emptied the map and stopped on the empty check;
  // returning here keeps the new entry out.
  if (max_entries == 0) return;
  entries[id] = std::move(value);
  order.emplace_back(id, now);
}

void OAuthMap::forget(const std::string& id) {
  std::lock_guard lock(mutex);
  // The id keeps its place in order and counts toward max_entries until it reaches the front,
  // where erasing the missing key does nothing.
  entries.erase(id);
}

std::string url_encode_query_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half of the byte comes first: "/" is 0x2F and becomes "%2F". Multi-byte
      // characters are encoded byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

HttpResponse oauth_authorization_server_metadata(const McpServerContext& context) {
  std::string base = base_address(context);
  // The issuer is the same base that the protected-resource document names as its authorization
  // server, so a client going from one document to the other finds them in agreement.
  json metadata = {
      {"issuer", base},
      {"authorization_endpoint", base + "/authorize"},
      {"token_endpoint", base + "/token"},
      {"registration_endpoint", base + "/register"},
      {"response_types_supported", json::array({"code"})},
      {"grant_types_supported", json::array({"authorization_code", "refresh_token"})},
      {"code_challenge_methods_supported", json::array({"S256"})},
      {"token_endpoint_auth_methods_supported", json::array({"client_secret_post", "none"})},
  };
  return json_response(200, "OK", metadata);
}

HttpResponse oauth_protected_resource_metadata(const McpServerContext& context) {
  std::string base = base_address(context);
  json metadata = {
      {"resource", base + "/mcp"},
      {"authorization_servers", json::array({base})},
      {"bearer_methods_supported", json::array({"header"})},
  };
  return json_response(200, "OK", metadata);
}

HttpResponse handle_oauth_register(const HttpRequest& request, const McpServerContext& context) {
  // Checked before parsing, so an oversized body costs no parse either.
  if (request.body.size() > kMaxClientDocumentBytes) {
    return invalid_request("client metadata too large");
  }
  std::optional<json> body = parse_json_body(request.body);
  json document = body && body->is_object() ? std::move(*body) : json::object();
  std::string client_id = next_prefixed_id("client");
  // Set after the client's own members are taken over, so a client_id or issue time sent in the
  // body is overwritten.
  document["client_id"] = client_id;
  document["client_id_issued_at"] = unix_time_secs();
  context.oauth_clients->remember(client_id, document, OAuthMap::Clock::now());
  return json_response(201, "Created", document);
}

HttpResponse handle_oauth_authorize(const HttpRequest& request, const McpServerContext& context) {
  auto redirect = request.query.find("redirect_uri");
  if (redirect == request.query.end()) return invalid_request("missing redirect_uri");
  const std::string& redirect_uri = redirect->second;
  // Refusals come before the code is made, so a refused request leaves nothing in the map.
  if (!fits_in_header(redirect_uri)) return invalid_request("invalid redirect_uri");

  auto client = request.query.find("client_id");
  // A missing client_id is accepted and kept as an empty string.
  std::string client_id = client == request.query.end() ? std::string() : client->second;
  if (client_id.size() > kMaxClientIdBytes) return invalid_request("client_id too long");

  std::string code = next_prefixed_id("code");
  context.oauth_codes->remember(code, std::move(client_id), OAuthMap::Clock::now());

  std::string location = redirect_uri;
  // Extends a query the address already has: "/cb" becomes "/cb?code=...", while "/cb?x=1" becomes
  // "/cb?x=1&code=...".
  location += redirect_uri.find('?') == std::string::npos ? "?" : "&";
  location += "code=" + code;
  if (auto state = request.query.find("state"); state != request.query.end()) {
    // Encoding keeps the state one value, "a&b" going out as "a%26b". It also turns line breaks
    // into "%0D%0A", which is why the state needs no fits_in_header check.
    location += "&state=" + url_encode_query_value(state->second);
  }

  HttpResponse response;
  response.status = 302;
  response.reason = "Found";
  response.content_type = "text/plain";
  response.extra_headers.emplace_back("Location", std::move(location));
  return response;
}

HttpResponse handle_oauth_token(const HttpRequest& request, const McpServerContext& context) {
  QueryMap form = parse_query_string(utf8::sanitize(request.body));
  // A form without a code, such as a refresh request, skips this and still gets tokens.
  if (auto code = form.find("code"); code != form.end()) context.oauth_codes->forget(code->second);
  // The tokens are made for this answer and not kept here. expires_in counts seconds, so 2592000
  // is 30 days.
  json tokens = {
      {"access_token", next_prefixed_id("access")},
      {"token_type", "Bearer"},
      {"expires_in", 2592000},
      {"refresh_token", next_prefixed_id("refresh")},
  };
  return json_response(200, "OK", tokens);
}

}  // namespace quillfen
