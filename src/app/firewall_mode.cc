/*
 * Adds or removes the firewall rule from an elevated copy of the program. The launcher creates a
 * result file, appends its path to the arguments, runs the executable elevated and then reads the
 * file back. In that copy run_firewall_mode picks the action from the flag, writes any failure
 * text into the file and answers an exit code. The exit code decides success; the text only
 * explains a failure.
 */
#include "app/firewall_mode.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ostream>

#include "base/os_error.h"
#include "platform/elevation.h"
#include "platform/private_file.h"
#include "platform/process.h"

namespace quillfen {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirewallOpenFlag = "--quillfen-firewall-open";
constexpr std::string_view kFirewallCloseFlag = "--quillfen-firewall-close";

// The text of a dismissed approval; the settings page recognises
// "0x800704C7" in it.
constexpr std::string_view kApprovalCancelled =
    "Failed to request administrator approval: "
    "The operation was canceled by the user. (0x800704C7)";

std::string trimmed(std::string_view text) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The elevated instance writes only into a result file that the launcher
// made: named as it names them, in a folder of its own, and owned by the
// user who asked for the elevation.
bool looks_like_result_file(const fs::path& file) {
  std::string name = file.filename().string();
  std::string folder = file.parent_path().filename().string();
  // The prefix has 18 characters and ".txt" has 4, so a size above 22 demands at least one
  // character between them. quillfen-firewall-4711-1700000000000.txt passes if its folder's name
  // also starts with "quillfen-".
  return name.rfind("quillfen-firewall-", 0) == 0 && name.size() > 22 &&
         name.compare(name.size() - 4, 4, ".txt") == 0 && folder.rfind("quillfen-", 0) == 0;
}

long requesting_user() {
  // pkexec puts the caller's user id in PKEXEC_UID, while getuid() in the elevated process would
  // name root. Without the variable the process's own user is taken.
  if (const char* uid = std::getenv("PKEXEC_UID")) {
    char* end = nullptr;
    long value = std::strtol(uid, &end, 10);
    // The first test rejects text without a leading number, such as an empty value, and the second
    // rejects trailing characters, as in "1000x". Both fall back to getuid().
    if (end != uid && *end == '\0') return value;
  }
  return static_cast<long>(getuid());
}

// Writes the outcome (empty text for success) into the launcher's existing
// result file, when a path was given; a write failure is ignored. Answers
// the outcome unchanged.
Status write_firewall_helper_result(const std::optional<fs::path>& file, Status outcome) {
  // A path that fails the name check is skipped silently; the outcome still reaches the error
  // stream and the exit code.
  if (file && looks_like_result_file(*file)) {
    platform::overwrite_existing_file(*file, outcome.ok() ? "" : outcome.error(),
                                      requesting_user());
  }
  return outcome;
}

}  // namespace

std::optional<std::uint16_t> parse_firewall_port(std::string_view text) {
  // Only one sign is dropped: "+8080" gives 8080, while "++80" fails at the second plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps value at 655359 or less, so a long run of digits cannot
    // overflow it. "65536" is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<int> run_firewall_mode(const std::vector<std::string>& args,
                                     platform::Firewall& firewall, std::ostream& err) {
  if (args.size() < 2) return std::nullopt;
  const std::string& flag = args[1];
  std::optional<fs::path> result_file;
  Status outcome;
  if (flag == kFirewallCloseFlag) {
    if (args.size() > 2) result_file = args[2];
    std::string error = firewall.remove_rule();
    if (!error.empty()) outcome = fail(error);
  } else if (flag == kFirewallOpenFlag) {
    std::optional<std::uint16_t> port;
    if (args.size() > 2) port = parse_firewall_port(args[2]);
    // Read before the port is judged, so that a bad port is also reported through the file. A
    // missing port and an unreadable one give the same error.
    if (args.size() > 3) result_file = args[3];
    if (!port) {
      outcome = fail("Firewall port is invalid.");
    } else if (std::string error = firewall.add_rule(*port); !error.empty()) {
      outcome = fail(error);
    }
  } else {
    return std::nullopt;
  }
  // The file is written before the process ends, because the launcher reads it as soon as the
  // elevated run returns.
  outcome = write_firewall_helper_result(result_file, std::move(outcome));
  if (outcome.ok()) return 0;
  err << "[firewall] " << outcome.error() << '\n' << std::flush;
  return 1;
}

Status run_elevated_firewall_helper(const std::vector<std::string>& args) {
  int error = 0;
  std::string executable = platform::current_executable_path(&error);
  if (executable.empty()) {
    return fail("Failed to get current executable path: " + os_error_text(error));
  }
  return run_elevated_firewall_helper_with(executable, args);
}

Status run_elevated_firewall_helper_with(const std::string& executable,
                                         const std::vector<std::string>& args) {
  int error = 0;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() < 0) {
    return fail("Failed to create firewall helper result path: the system clock is before 1970");
  }
  // The process id and the milliseconds keep names of separate runs apart. The prefix and the
  // ending must stay in step with looks_like_result_file, or the helper will not write its text.
  std::string name =
      "quillfen-firewall-" + std::to_string(getpid()) + "-" +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()) + ".txt";
  fs::path result_file = platform::create_private_file(name, &error);
  if (result_file.empty()) {
    return fail("Failed to create firewall helper result path: " + os_error_text(error));
  }

  std::vector<std::string> helper_args = args;
  // The path must come last, after complete arguments: the open flag and "8080" put it at index 3,
  // the close flag alone at index 2. An open flag without a port would make the path be parsed as
  // the port.
  helper_args.push_back(result_file.string());
  platform::ElevatedRun run = platform::run_elevated(executable, helper_args);
  // Done before the switch, so that its early returns, such as a cancelled approval, do not skip
  // it.
  std::string text = platform::take_private_file(result_file);
  switch (run.result) {
    case platform::ElevatedRun::Result::not_started:
      return fail("Failed to request administrator approval: " + os_error_text(run.start_error));
    case platform::ElevatedRun::Result::cancelled: return fail(std::string(kApprovalCancelled));
    case platform::ElevatedRun::Result::refused:
      return fail("Failed to request administrator approval: " +
                  (run.message.empty() ? std::string("the request was refused") : run.message));
    case platform::ElevatedRun::Result::finished: break;
  }
  if (run.exit_code == 0) return {};
  std::string reason = trimmed(text);
  // The fallback covers a helper that failed without leaving a text, or left only blanks.
  if (reason.empty()) return fail("Failed to update Windows Firewall.");
  return fail(reason);
}

}  // namespace quillfen
