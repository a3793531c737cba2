// Running the Claude Code command-line tool, an outside program: started
// from the search path with an argument vector (never through a shell),
// its standard output and standard error captured, and ended when it runs
// past a time limit.
#ifndef QUILLFEN_AGENTS_CLAUDE_CLI_H
#define QUILLFEN_AGENTS_CLAUDE_CLI_H

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quillfen {

inline constexpr std::chrono::milliseconds kClaudeCliTimeLimit{8000};

struct ClaudeCliOutput {
  std::int32_t exit_code = 0;  // 128 + the signal's number when a signal ended it
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Runs "claude" with `args` in the folder `working_dir` (this process's
// own when empty). The tool's answers depend on that folder, since it
// keeps registrations per project as well as per user. A non-zero exit
// code is not a failure; the callers judge it. Failures: "Claude Code CLI was not found. claude: "
// + the start error, "Claude Code CLI timed out: claude " + the arguments
// joined by spaces (the tool and anything it started are ended first),
// "Failed to read Claude Code output: " and
// "Failed to wait for Claude Code CLI: " + the system's text.
Result<ClaudeCliOutput> run_claude_cli(const std::vector<std::string>& args,
                                       std::chrono::milliseconds time_limit = kClaudeCliTimeLimit,
                                       const std::filesystem::path& working_dir = {});

// Standard output followed directly by standard error, invalid UTF-8
// replaced, trimmed of white space at both ends.
std::string claude_cli_output_text(const ClaudeCliOutput& output);

}  // namespace quillfen

#endif  // QUILLFEN_AGENTS_CLAUDE_CLI_H
