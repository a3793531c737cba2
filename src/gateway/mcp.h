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

// Protocol versions accepted by initialize, newest first; the first is the
// default.
inline constexpr std::string_view kMcpProtocolVersions[] = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"};

HttpResponse handle_mcp_request(const HttpRequest& request, const McpServerContext& context);
HttpResponse handle_mcp_session_delete(const HttpRequest& request,
                                       const McpServerContext& context);

// {"id", "jsonrpc": "2.0", "result"} as a 200 answer; an absent id is null.
HttpResponse jsonrpc_result_response(
    const std::optional<nlohmann::json>& id, const nlohmann::json& result,
    std::vector<std::pair<std::string, std::string>> extra_headers = {});
// {"error": {code, message}, "id", "jsonrpc": "2.0"} as a 200 answer.
HttpResponse jsonrpc_error_response(const std::optional<nlohmann::json>& id,
                                    std::int64_t code, std::string_view message);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_MCP_H
