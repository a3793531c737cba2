// The OAuth discovery documents and the register, authorize and token
// endpoints, through the running server and on a context of their own.
#include <set>

#include <gtest/gtest.h>

#include "gateway/oauth.h"
#include "test_support.h"

namespace quillfen {
namespace {

using namespace quillfen::testing;
using nlohmann::json;

// Sets the port and leaves the rest at its defaults; the two document builders below need no more,
// so their expected URLs can be fixed text with no server running.
McpServerContext context_on_port(std::uint16_t port) {
  McpServerContext context;
  context.port = port;
  return context;
}

TEST(OAuthDocuments, NameTheLoopbackAddressOfThePort) {
  McpServerContext context = context_on_port(43117);
  HttpResponse server = oauth_authorization_server_metadata(context);
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.content_type, "application/json");
  // Parsing both sides makes this check blind to key order and spacing, so the raw text is looked
  // at separately below.
  EXPECT_EQ(json::parse(server.body), json::parse(R"({
              "issuer": "http://127.0.0.1:43117",
              "authorization_endpoint": "http://127.0.0.1:43117/authorize",
              "token_endpoint": "http://127.0.0.1:43117/token",
              "registration_endpoint": "http://127.0.0.1:43117/register",
              "response_types_supported": ["code"],
              "grant_types_supported": ["authorization_code", "refresh_token"],
              "code_challenge_methods_supported": ["S256"],
              "token_endpoint_auth_methods_supported": ["client_secret_post", "none"]})"));
  EXPECT_EQ(server.body.find("{\"authorization_endpoint\":"), 0u);  // sorted keys

  HttpResponse resource = oauth_protected_resource_metadata(context);
  // Compared byte for byte, so a change in key order or spacing fails here even when the JSON
  // means the same.
  EXPECT_EQ(resource.body,
            R"({"authorization_servers":["http://127.0.0.1:43117"],)"
            R"("bearer_methods_supported":["header"],"resource":"http://127.0.0.1:43117/mcp"})");
}

TEST(OAuthEncoding, KeepsUnreservedCharactersAndEscapesTheRest) {
  EXPECT_EQ(url_encode_query_value("aZ09-._~"), "aZ09-._~");
  // Escaping works on bytes: é is two bytes in UTF-8 and becomes %C3%A9. A space becomes %20
  // rather than +, and CR LF becomes %0D%0A, so an encoded value cannot end a header line.
  EXPECT_EQ(url_encode_query_value("a b&c=d/é\r\n"), "a%20b%26c%3Dd%2F%C3%A9%0D%0A");
  EXPECT_EQ(url_encode_query_value(""), "");
}

class OAuth : public ServerFixture {};

TEST_F(OAuth, ProtectedResourceIsServedUnderBothPaths) {
  HttpReply bare = get("/.well-known/oauth-protected-resource");
  HttpReply mcp = get("/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(bare.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(bare.body, mcp.body);
  EXPECT_EQ(bare.json()["resource"], "http://127.0.0.1:" + std::to_string(port_) + "/mcp");
  EXPECT_EQ(get("/.well-known/oauth-authorization-server").json()["issuer"],
            "http://127.0.0.1:" + std::to_string(port_));
  // Exact paths only.
  EXPECT_EQ(get("/.well-known/oauth-protected-resource/").status, 404);
  // The method is part of the match: /authorize exists for GET, yet a POST to it gets 404 rather
  // than 405.
  EXPECT_EQ(http(port_, "POST", "/authorize").status, 404);
}

TEST_F(OAuth, RegisterKeepsTheClientsMembersAndIssuesItsOwnId) {
  // The request brings its own client_id and issue time to show that the server's values replace
  // them, while client_name passes through.
  HttpReply reply = post_json(
      "/register", {{"client_name", "Agent"}, {"client_id", "mine"}, {"client_id_issued_at", 1}});
  EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created");
  json document = reply.json();
  EXPECT_EQ(document["client_name"], "Agent");
  EXPECT_EQ(document["client_id"].get<std::string>().rfind("client-", 0), 0u);
  // The client sent 1, so a larger number can only be the server's own.
  EXPECT_GT(document["client_id_issued_at"].get<std::uint64_t>(), 1u);
  // Three members means that the two issued ones took the place of those sent and nothing else was
  // added.
  EXPECT_EQ(document.size(), 3u);
  EXPECT_EQ(server_context(*handle_).oauth_clients->entries.count(document["client_id"]), 1u);
}

TEST_F(OAuth, RegisterTakesAnyOtherBodyAsAnEmptyObject) {
  // The first two do not parse; the last two are valid JSON but not objects. All four register a
  // client whose document holds just the two issued members.
  for (std::string body : {"", "not json", "[1,2]", "7"}) {
    HttpReply reply = post("/register", body);
    EXPECT_EQ(reply.status, 201) << body;
    json document = reply.json();
    EXPECT_EQ(document.size(), 2u) << body;
    EXPECT_TRUE(document.contains("client_id")) << body;
    EXPECT_TRUE(document.contains("client_id_issued_at")) << body;
  }
}

TEST_F(OAuth, AuthorizeRedirectsAtOnceWithACode) {
  struct Case {
    std::string query;
    std::string location_start;  // before the code
    std::string location_end;    // after it
  };
  const Case cases[] = {
      {"redirect_uri=http%3A%2F%2Flocalhost%3A9%2Fcb&state=x-1.y_z~",
       "http://localhost:9/cb?code=", "&state=x-1.y_z~"},
      {"redirect_uri=http://h/cb%3Fa%3D1&response_type=code", "http://h/cb?a=1&code=", ""},
      {"redirect_uri=&state=a%20b%26c", "?code=", "&state=a%20b%26c"},
  };
  for (const Case& c : cases) {
    HttpReply reply = get("/authorize?" + c.query);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 302 Found") << c.query;
    EXPECT_EQ(reply.headers["content-type"], "text/plain");
    EXPECT_EQ(reply.body, "");
    const std::string& location = reply.headers["location"];
    // The cut below relies on this prefix. In the first case it is 27 characters and the end is
    // 15, so the code is what remains of the location without its first 27 and last 15.
    ASSERT_EQ(location.rfind(c.location_start, 0), 0u) << location;
    std::string code = location.substr(
        c.location_start.size(), location.size() - c.location_start.size() - c.location_end.size());
    EXPECT_EQ(code.rfind("code-", 0), 0u) << location;
    // This matters most where the expected end is empty: a state added without being asked for
    // would land in the code and show up as "&state=".
    EXPECT_EQ(code.find('&'), std::string::npos) << location;
    EXPECT_EQ(location.substr(location.size() - c.location_end.size()), c.location_end);
  }
}

TEST_F(OAuth, AuthorizeRemembersTheCodeForItsClient) {
  HttpReply reply = get("/authorize?redirect_uri=http://h/&client_id=client-1-1");
  std::string code = reply.headers["location"].substr(std::string("http://h/?code=").size());
  // The server is still running and its handlers share this map, so it is read under the map's own
  // mutex.
  std::lock_guard lock(server_context(*handle_).oauth_codes->mutex);
  // A code that was not remembered makes at() throw, which also fails the test.
  EXPECT_EQ(server_context(*handle_).oauth_codes->entries.at(code), "client-1-1");
}

TEST_F(OAuth, AuthorizeRefusesAMissingOrHeaderBreakingRedirect) {
  struct Case {
    std::string query;
    std::string description;
  };
  // The first query has everything except the redirect, so that alone causes the refusal. In the
  // last, %0D%0A decodes to a line break that would end the Location header and begin a Set-Cookie
  // header.
  const Case cases[] = {
      {"client_id=c&state=s&response_type=code&code_challenge=x&code_challenge_method=S256",
       "missing redirect_uri"},
      {"", "missing redirect_uri"},
      {"redirect_uri=http://h/%0D%0ASet-Cookie:%20a=b", "invalid redirect_uri"},
  };
  for (const Case& c : cases) {
    HttpReply reply = get("/authorize?" + c.query);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 400 Bad Request") << c.query;
    EXPECT_EQ(reply.json(),
              (json{{"error", "invalid_request"}, {"error_description", c.description}}));
    // A refusal must not redirect, and the text after the line break must not have become a
    // header.
    EXPECT_EQ(reply.headers.count("location"), 0u);
    EXPECT_EQ(reply.headers.count("set-cookie"), 0u);
  }
}

TEST_F(OAuth, TokenHandsOutAFreshPairAndForgetsTheCode) {
  HttpReply authorized = get("/authorize?redirect_uri=http://h/");
  std::string code = authorized.headers["location"].substr(std::string("http://h/?code=").size());

  HttpReply first = http(port_, "POST", "/token", "grant_type=authorization_code&code=" + code,
                         {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(first.status_line, "HTTP/1.1 200 OK");
  {
    // The inner braces release the lock before the next request; a handler that needed this map
    // would otherwise wait for a lock the test still held.
    std::lock_guard lock(server_context(*handle_).oauth_codes->mutex);
    EXPECT_EQ(server_context(*handle_).oauth_codes->entries.count(code), 0u);
  }
  // Neither an empty body nor a code that was never issued is refused here: both get 200 and a
  // pair of tokens, like the first request.
  HttpReply second = post("/token", "");
  HttpReply unknown = post("/token", "code=never-issued&grant_type=refresh_token");
  std::set<std::string> tokens;
  for (const HttpReply& reply : {first, second, unknown}) {
    EXPECT_EQ(reply.status, 200);
    json answer = reply.json();
    EXPECT_EQ(answer["token_type"], "Bearer");
    // In seconds, which makes 30 days: 30 * 86400.
    EXPECT_EQ(answer["expires_in"], 2592000);
    EXPECT_EQ(answer["access_token"].get<std::string>().rfind("access-", 0), 0u);
    EXPECT_EQ(answer["refresh_token"].get<std::string>().rfind("refresh-", 0), 0u);
    tokens.insert(answer["access_token"].get<std::string>());
    tokens.insert(answer["refresh_token"].get<std::string>());
  }
  // Three replies with two tokens each; any repeated token would leave the set smaller than 6.
  EXPECT_EQ(tokens.size(), 6u);
}

TEST(OAuthMapBounds, ForgetsTheOldestAndWhatOutlivedItsLife) {
  using namespace std::chrono_literals;
  const OAuthMap::Clock::time_point t0{};
  // At most three entries, each living 300 s. The times are passed in, so the test can move the
  // clock without sleeping.
  OAuthMap codes(3, 300s);
  codes.remember("a", "ca", t0);
  codes.remember("b", "cb", t0 + 10s);
  codes.remember("c", "cc", t0 + 20s);
  codes.remember("d", "cd", t0 + 30s);  // past the bound: the oldest goes
  EXPECT_EQ(codes.entries.count("a"), 0u);
  EXPECT_EQ(codes.entries.size(), 3u);
  // Makes room first, leaving b and d, so that adding e does not reach the bound and only age can
  // remove an entry. At 315 s, b is 305 s old and goes, while d is 285 s old and stays.
  codes.forget("c");
  codes.remember("e", "ce", t0 + 315s);  // b has lived 305 s
  EXPECT_EQ(codes.entries.count("b"), 0u);
  EXPECT_EQ(codes.entries.count("d"), 1u);
  EXPECT_EQ(codes.entries.count("e"), 1u);
  // The order record must stay within the bound too, or keys that left the map early would pile up
  // in it.
  EXPECT_LE(codes.order.size(), 3u);

  // With no lifetime given, only the bound of two limits the map, so x survives the 1000 hours
  // before y.
  OAuthMap clients(2, std::nullopt);
  clients.remember("x", {}, t0);
  clients.remember("y", {}, t0 + std::chrono::hours(1000));
  EXPECT_EQ(clients.entries.size(), 2u) << "registrations have no life of their own";
}

TEST_F(OAuth, WhatAPageCanMakeTheServerKeepIsBounded) {
  // A web page can make the browser call /authorize with no Origin header.
  std::string long_client(4096, 'c');
  HttpReply too_long = get("/authorize?redirect_uri=http://h/&client_id=" + long_client);
  EXPECT_EQ(too_long.status_line, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(too_long.json(),
            (json{{"error", "invalid_request"}, {"error_description", "client_id too long"}}));
  // 70 KiB of name alone. The refusal is a 400 with an OAuth error body, not a 413.
  HttpReply too_large = post_json("/register", {{"client_name", std::string(70 * 1024, 'n')}});
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.json()["error"], "invalid_request");

  std::string first_code;
  // Going 20 past the bound pushes out the 20 oldest codes, so the one kept from the first round
  // must be gone at the end.
  for (std::size_t i = 0; i < kMaxOAuthCodes + 20; ++i) {
    HttpReply reply =
        get("/authorize?redirect_uri=http://h/&client_id=client-" + std::to_string(i));
    ASSERT_EQ(reply.status, 302);
    if (i == 0)
      first_code = reply.headers["location"].substr(std::string("http://h/?code=").size());
  }
  std::string first_client;
  // The same for registrations. The id is chosen by the server, so the first one has to be read
  // from its reply.
  for (std::size_t i = 0; i < kMaxOAuthClients + 20; ++i) {
    HttpReply reply = post_json("/register", {{"client_name", "c" + std::to_string(i)}});
    ASSERT_EQ(reply.status, 201);
    if (i == 0) first_client = reply.json()["client_id"];
  }
  const McpServerContext& context = server_context(*handle_);
  std::lock_guard codes_lock(context.oauth_codes->mutex);
  std::lock_guard clients_lock(context.oauth_clients->mutex);
  // Exactly the bound, not merely below it: old entries make way one by one and the map is not
  // emptied when full.
  EXPECT_EQ(context.oauth_codes->entries.size(), kMaxOAuthCodes);
  EXPECT_EQ(context.oauth_codes->entries.count(first_code), 0u);
  EXPECT_EQ(context.oauth_clients->entries.size(), kMaxOAuthClients);
  EXPECT_EQ(context.oauth_clients->entries.count(first_client), 0u);
}

TEST_F(OAuth, BrowserPagesOfOtherOriginsAreStillRefused) {
  // An empty object is a body that /register accepts, so the 403 comes from the Origin header
  // alone, and nothing may be stored before that check.
  HttpReply reply = http(port_, "POST", "/register", "{}", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_TRUE(server_context(*handle_).oauth_clients->entries.empty());
}

}  // namespace
}  // namespace quillfen
