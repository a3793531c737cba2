// Connecting the Codex CLI: the MCP server section of config.toml and the
// logging-rules section of AGENTS.md, both in the folder the Codex CLI
// reads them from ($CODEX_HOME, else ~/.codex); and the check of whether
// both are in place. No outside program is run.
//
// A set-up is not a transaction: a failure with AGENTS.md leaves an
// already written config.toml in place. A config.toml that is there but
// cannot be read is reported and left as it is, and so is a valid one
// that the merge would make invalid (the Codex CLI refuses to start on a
// config.toml it cannot load, while the check would answer "ready").
#ifndef QUILLFEN_AGENTS_CODEX_SETUP_H
#define QUILLFEN_AGENTS_CODEX_SETUP_H

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/setup_env.h"
#include "base/result.h"

namespace quillfen {

struct CodexSetupResult {
  std::string config_path;  // config.toml
  std::string agents_path;  // AGENTS.md
  bool config_updated = false;
  bool agents_updated = false;
};

struct CodexSetupStatus {
  std::string state;  // "ready", "outdated" or "missing"
  bool config_ready = false;
  bool agents_ready = false;
};

Result<CodexSetupResult> setup_codex_connection(std::uint16_t port, std::string_view logging_rules,
                                                const AgentSetupEnv& env = {});

// Changes nothing; fails only for the home folder.
Result<CodexSetupStatus> check_codex_connection_setup(std::uint16_t port,
                                                      std::string_view logging_rules,
                                                      const AgentSetupEnv& env = {});

// The answers with their members in declared order.
nlohmann::ordered_json to_json(const CodexSetupResult& result);
nlohmann::ordered_json to_json(const CodexSetupStatus& status);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CODEX_SETUP_H
