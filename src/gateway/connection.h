// Serving one accepted connection: read one request, answer it (or run one
// of the two streams), close the socket.
#ifndef QUILLFEN_GATEWAY_CONNECTION_H
#define QUILLFEN_GATEWAY_CONNECTION_H

#include <optional>
#include <string>

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

// Runs on the connection's own thread and always closes `socket`. A stop
// of the server ends the reading of a request that is still arriving.
//
// Before anything is routed, two checks keep web pages in a browser from
// using the server: a Host header that names a domain other than localhost
// (DNS rebinding) and an Origin header not on the context's allow-list are
// refused with 403 and the failure envelope.
void handle_connection(const McpServerContext& context, int socket,
                       const RequestLimits& limits);

// The Access-Control-Allow-Origin value for a request: "*" when it has no
// Origin header, the origin itself when it is allowed (on the context's
// allow-list, or the server's own http://127.0.0.1, localhost or [::1]
// origin for its port), none when refused.
std::optional<std::string> allowed_origin_for(const McpServerContext& context,
                                              const HttpRequest& request);

// True when a Host header value names localhost or an IP literal (with or
// without a port).
bool host_header_allowed(std::string_view host);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_CONNECTION_H
