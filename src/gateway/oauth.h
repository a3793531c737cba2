// The OAuth 2.0 surface that some MCP clients walk through before they use
// /mcp: the discovery documents of the authorization server and of the
// protected resource, dynamic client registration, an authorization
// endpoint that redirects at once with a code, and a token endpoint.
//
// No route of the gateway asks for the tokens handed out here, so a client
// that completes the exchange and one that skips it are served alike. The
// registered clients and issued codes live in the server's context, are
// bounded in number (the oldest are forgotten first; codes also expire)
// and are dropped when it stops.
#ifndef QUILLFEN_GATEWAY_OAUTH_H
#define QUILLFEN_GATEWAY_OAUTH_H

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

// GET /.well-known/oauth-authorization-server: 200 with the endpoints,
// always under "http://127.0.0.1:" + port.
HttpResponse oauth_authorization_server_metadata(const McpServerContext& context);

// GET /.well-known/oauth-protected-resource (and .../mcp): 200 naming /mcp
// as the resource and the loopback address as its authorization server.
HttpResponse oauth_protected_resource_metadata(const McpServerContext& context);

// POST /register: 201 with the client's document (any JSON object; other
// bodies count as an empty one) plus a new client_id and its issue time;
// 400 for a document too large to keep.
HttpResponse handle_oauth_register(const HttpRequest& request, const McpServerContext& context);

// GET /authorize: 302 to redirect_uri with a new code (and the state, when
// given); 400 when redirect_uri is missing or could not stand in a header,
// or the client_id is too long to keep.
HttpResponse handle_oauth_authorize(const HttpRequest& request, const McpServerContext& context);

// POST /token: 200 with a new access and refresh token for any form body;
// a code named in the form is forgotten.
HttpResponse handle_oauth_token(const HttpRequest& request, const McpServerContext& context);

// A text as a URL query value: letters, digits, "-", ".", "_" and "~" stay,
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string url_encode_query_value(std::string_view text);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_OAUTH_H
