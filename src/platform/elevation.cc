#include "platform/elevation.h"

#include <unistd.h>

#include "platform/process.h"

namespace quillfen::platform {
namespace {

// pkexec's own exit codes: the request was dismissed or not authorised, or
// the authentication failed (no agent, wrong password). Our elevated mode
// itself exits only with 0 or 1, so these cannot be confused with it.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecFailed = 127;

}  // namespace

ElevatedRun run_elevated(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  bool through_pkexec = geteuid() != 0;
  if (through_pkexec) argv.push_back("pkexec");
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());

  ElevatedRun run;
  ProcessOutcome outcome = run_process(argv);
  if (outcome.start_error != 0) {
    run.start_error = outcome.start_error;
    return run;
  }
  if (through_pkexec && outcome.exit_code == kPkexecDismissed) {
    run.result = ElevatedRun::Result::cancelled;
    return run;
  }
  if (through_pkexec && outcome.exit_code == kPkexecFailed) {
    run.result = ElevatedRun::Result::refused;
    run.message = outcome.output;
    while (!run.message.empty() && (run.message.back() == '\n' || run.message.back() == ' ')) {
      run.message.pop_back();
    }
    return run;
  }
  run.result = ElevatedRun::Result::finished;
  run.exit_code = outcome.exit_code;
  return run;
}

}  // namespace quillfen::platform
