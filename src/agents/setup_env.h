// What the set-up operations take from around them: where the home folder
// is, the environment the agents' tools read their folders from, and how
// long one run of the Claude Code command-line tool may take. The program
// uses the defaults; tests hand in a temporary home.
#ifndef QUILLFEN_AGENTS_SETUP_ENV_H
#define QUILLFEN_AGENTS_SETUP_ENV_H

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agents/claude_cli.h"
#include "base/result.h"
#include "base/user_folders.h"

namespace quillfen {

// Where the set-up operations take the home folder from: the desktop
// shell's home, under which the agents keep their own folders (.claude,
// .codex); tests hand in a temporary folder.
using HomeDirResolver = std::function<Result<std::filesystem::path>()>;

// The value of an environment variable, none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

struct AgentSetupEnv {
  HomeDirResolver home_dir = [] { return user_home_dir(HomeRule::kDesktopShell); };
  EnvLookup env = process_env;
  std::chrono::milliseconds cli_time_limit = kClaudeCliTimeLimit;
};

// The folder an agent keeps its own files in, found the way the agent's
// tool finds it: the path that `variable` names when it is set and not
// empty, else home / `default_name`. A relative path is taken from the
// home folder, where the set-up also runs the Claude Code tool, so that
// the files written and the tool's own registration land in one place.
// Fails with "Failed to get home dir: " + the cause when the home folder
// is needed and cannot be found.
Result<std::filesystem::path> agent_config_dir(const AgentSetupEnv& env, const char* variable,
                                               const char* default_name);

// The variables the two agents take their folders from.
inline constexpr const char* kClaudeConfigDirVariable = "CLAUDE_CONFIG_DIR";
inline constexpr const char* kCodexHomeVariable = "CODEX_HOME";

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_SETUP_ENV_H
