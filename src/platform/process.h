// Starting other programs with an argument vector (never through a command
// interpreter), and the path of our own executable.
#ifndef QUILLFEN_PLATFORM_PROCESS_H
#define QUILLFEN_PLATFORM_PROCESS_H

#include <string>
#include <vector>

namespace quillfen::platform {

struct ProcessOutcome {
  int start_error = 0;  // errno of a failed start; 0 when it ran
  int exit_code = -1;   // the exit status; 128 + signal when killed
  std::string output;   // standard output and standard error, interleaved
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments,
// standard input from /dev/null, and waits for it.
ProcessOutcome run_process(const std::vector<std::string>& argv);

// Starts argv[0] without waiting for it; its end is collected in the
// background. Answers 0 or the errno of the failed start.
int spawn_detached(const std::vector<std::string>& argv);

// The first executable file named `name` on PATH, else in `fallback_dirs`;
// empty when there is none.
std::string find_program(const std::string& name,
                         const std::vector<std::string>& fallback_dirs = {});

// The running executable's absolute path as the first successful call read
// it; empty with `*error` set to the errno when it cannot be read. The
// program calls it at start: an update renames a new file over the
// program's, after which the system names the running file as deleted
// while the path itself leads to the new program.
std::string current_executable_path(int* error);

// Replaces this process by `program` with `args` (program path first).
// Answers only when that fails: the errno.
int relaunch(const std::string& program, const std::vector<std::string>& args);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_PROCESS_H
