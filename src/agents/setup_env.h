// What the set-up operations take from around them: where the home folder
// is and how long one run of the Claude Code command-line tool may take.
// The program uses the defaults; tests hand in a temporary home.
#ifndef QUILLFEN_AGENTS_SETUP_ENV_H
#define QUILLFEN_AGENTS_SETUP_ENV_H

#include <chrono>

#include "agents/claude_cli.h"
#include "agents/home_dir.h"

namespace quillfen {

struct AgentSetupEnv {
  HomeDirResolver home_dir = user_home_dir;
  std::chrono::milliseconds cli_time_limit = kClaudeCliTimeLimit;
};

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_SETUP_ENV_H
