// The checks a request passes before anything is routed: they keep web
// pages in a browser from using the server.
#ifndef QUILLFEN_GATEWAY_REQUEST_SCREEN_H
#define QUILLFEN_GATEWAY_REQUEST_SCREEN_H

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

// Looks at a request's head: a Host header that names a domain other than
// localhost or this machine's own names (DNS rebinding) and an Origin header not on the context's
// allow-list are refused with 403 and the failure envelope. Otherwise
// gives the Access-Control-Allow-Origin value for the answer.
std::variant<std::string, RequestFailure> screen_request(const McpServerContext& context,
                                                         const HttpRequest& head);

// The Access-Control-Allow-Origin value for a request: "*" when it has no
// Origin header, the origin itself when it is allowed (on the context's
// allow-list, or the server's own http://127.0.0.1, localhost or [::1]
// origin for its port), none when refused.
std::optional<std::string> allowed_origin_for(const McpServerContext& context,
                                              const HttpRequest& request);

// True when a Host header value names localhost, an IP literal or one of
// `own_names` (with or without a port; names compared ignoring case).
bool host_header_allowed(std::string_view host, const std::vector<std::string>& own_names = {});

// The names this machine goes by on the LAN: its host name, with and
// without ".local".
std::vector<std::string> own_host_names();

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_REQUEST_SCREEN_H
