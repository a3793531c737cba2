// Connecting Claude Code: its user-scope MCP registration "quillfen"
// (through its command-line tool), the logging-rules section of its memory
// file CLAUDE.md and the HTTP hook in settings.json, both in the folder
// Claude Code reads them from ($CLAUDE_CONFIG_DIR, else ~/.claude); and the
// check of which of the three are in place.
//
// A set-up is not a transaction: a failing step ends it and leaves the
// earlier ones done. A file that is there but cannot be read or parsed is
// reported and left as it is, never rebuilt from nothing.
#ifndef QUILLFEN_AGENTS_CLAUDE_SETUP_H
#define QUILLFEN_AGENTS_CLAUDE_SETUP_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/setup_env.h"
#include "base/result.h"

namespace quillfen {

struct ClaudeSetupResult {
  bool mcp_updated = false;     // always true when the set-up succeeds
  bool memory_updated = false;  // CLAUDE.md was written
  bool hook_updated = false;    // settings.json was written
};

struct ClaudeSetupStatus {
  std::string state;  // "ready", "outdated" or "missing"
  bool mcp_ready = false;
  bool memory_ready = false;
  bool hook_ready = false;
};

// "http://127.0.0.1:" + port + "/mcp".
std::string claude_mcp_url(std::uint16_t port);

Result<ClaudeSetupResult> run_claude_setup(std::uint16_t port, std::string_view logging_rules,
                                           const AgentSetupEnv& env = {});

// Changes nothing; fails only for the home folder and the tool (with the
// tool's own error, "Claude Code CLI was not found. ..." among them).
// "ready" when the registration, the rules section and the hooks are all in
// place; "outdated" when some of them are (or CLAUDE.md exists), so the
// set-up is offered again; else "missing".
Result<ClaudeSetupStatus> run_claude_setup_check(std::uint16_t port, std::string_view logging_rules,
                                                 const AgentSetupEnv& env = {});

// The answers with their members in declared order.
nlohmann::ordered_json to_json(const ClaudeSetupResult& result);
nlohmann::ordered_json to_json(const ClaudeSetupStatus& status);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CLAUDE_SETUP_H
