// Running our own executable with administrator rights and waiting for it.
//
// An ordinary user's instance asks polkit through pkexec, which shows the
// desktop's approval dialog; an instance that already runs as root starts
// the program directly.
#ifndef QUILLFEN_PLATFORM_ELEVATION_H
#define QUILLFEN_PLATFORM_ELEVATION_H

#include <string>
#include <vector>

namespace quillfen::platform {

struct ElevatedRun {
  enum class Result { finished, cancelled, refused, not_started };
  Result result = Result::not_started;
  int exit_code = -1;   // when finished
  int start_error = 0;  // errno, when not_started
  std::string message;  // pkexec's own text, when refused
};

// Runs `executable` with `args` as root and waits without a time limit.
// `cancelled` is the user's dismissal of the approval dialog; `refused` any
// other failure of the approval (no authentication agent, wrong password).
ElevatedRun run_elevated(const std::string& executable, const std::vector<std::string>& args);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_ELEVATION_H
