// The three MCP logging tools through which agents report their own
// actions: log_note, log_shell_execute and log_read_file. Their names and
// descriptions are what agents read to decide what to send.
#ifndef QUILLFEN_GATEWAY_MCP_TOOLS_H
#define QUILLFEN_GATEWAY_MCP_TOOLS_H

#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "gateway/context.h"

namespace quillfen {

struct McpToolError {
  std::int64_t code;  // -32602 for bad arguments, -32603 for storage
  std::string message;
};

using McpToolOutcome = std::variant<nlohmann::json, McpToolError>;

// The tool definitions answered by tools/list; the same on every call.
const nlohmann::json& mcp_tools_list();

// tools/call: checks the arguments, assesses and stores the action,
// broadcasts the stored row and answers a one-line text. `params` is null
// when the request had none.
McpToolOutcome call_mcp_tool(const McpServerContext& context, const nlohmann::json& params);

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_MCP_TOOLS_H
