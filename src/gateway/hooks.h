// POST /hooks/claude: Claude Code's hook calls after each tool use. The
// PostToolUse and PostToolUseFailure events of Bash, Read, Write, Edit and
// MultiEdit become recorded actions of the agent "Claude"; every other call
// is acknowledged with 202 and dropped.
//
// This is the only intake that cuts tool output (to its first 4000
// characters) before the risk assessment sees it and before it is stored.
#ifndef QUILLFEN_GATEWAY_HOOKS_H
#define QUILLFEN_GATEWAY_HOOKS_H

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/context.h"
#include "gateway/http.h"

namespace quillfen {

HttpResponse handle_claude_hook(const HttpRequest& request, const McpServerContext& context);

// Has the risk rules and the masking of secrets build what they build on
// first use (their compiled expressions and search states), so that the
// first call after the start does not wait for it: tens of milliseconds.
// The server runs it as it starts, before it listens.
void prepare_intake_rules();

}  // namespace quillfen

#endif  // QUILLFEN_GATEWAY_HOOKS_H
