// The JSON-RPC layer of the MCP endpoint: POST /mcp answers one message per
// HTTP request in the same answer; DELETE /mcp forgets a session.
//
// No request is checked against a session: the session set only feeds
// DELETE /mcp and the count in GET /health.
#ifndef QUILLFEN_GATEWAY_MCP_H
#define QUILLFEN_GATEWAY_MCP_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

HttpResponse handle_mcp_request(const HttpRequest& request, const McpServerContext& context);
HttpResponse handle_mcp_session_delete(const HttpRequest& request, const McpServerContext& context);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_MCP_H
