/*
 * Manages the program's inbound rule by running ufw and reading its numbered listing back. Each
 * operation begins with read_status, which fills a fresh Status, so only the options persist
 * between calls. Rule numbers are positions in that listing and go stale as soon as a lower one is
 * deleted. A missing program or a disabling configuration file leaves the Status inactive, which
 * the operations treat as success.
 */
#include "platform/firewall.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/os_error.h"
#include "platform/process.h"

namespace quillfen::platform {
namespace {

constexpr std::string_view kFirewallRuleName = "Quillfen MCP Server";

std::string trimmed(std::string text) {
  // isspace is undefined for negative values, so bytes pass through as unsigned char.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

// The cause of a failed ufw run: its own message, else how it ended.
std::string cause_of(const ProcessOutcome& outcome) {
  // A start failure comes first: the program never ran, so its output and exit code say nothing.
  if (outcome.start_error != 0) {
    return os_error_text(outcome.start_error);
  }
  std::string text = trimmed(outcome.output);
  if (!text.empty()) return text;
  return "ufw exited with status " + std::to_string(outcome.exit_code);
}

class Ufw final : public Firewall {
 public:
  explicit Ufw(UfwOptions options) : options_(std::move(options)) {
    if (options_.program.empty()) {
      // The sbin directories are searched too, since an ordinary user's PATH often lacks them.
      // From here on an empty program means that ufw is not installed.
      options_.program = find_program("ufw", {"/usr/sbin", "/sbin"});
    } else if (access(options_.program.c_str(), X_OK) != 0) {
      options_.program.clear();  // not installed
    }
  }

  std::string remove_rule() override {
    Status status;
    if (std::string error = read_status(&status); !error.empty()) {
      return "Failed to read firewall rules: " + error;
    }
    if (!status.active) return "";
    // Delete from the highest number down, so the numbers still to delete
    // stay valid.
    std::sort(status.own_rules.rbegin(), status.own_rules.rend());
    // With own rules 2 and 5, deleting 2 first would turn 5 into 4, and the second delete would
    // hit another rule. --force suppresses ufw's confirmation question. The first failure ends the
    // loop, and rules already deleted stay deleted.
    for (int number : status.own_rules) {
      ProcessOutcome outcome =
          run_process({options_.program, "--force", "delete", std::to_string(number)});
      if (outcome.start_error != 0 || outcome.exit_code != 0) {
        return "Failed to remove firewall rule: " + cause_of(outcome);
      }
    }
    return "";
  }

  std::string add_rule(std::uint16_t port) override {
    Status status;
    if (std::string error = read_status(&status); !error.empty()) {
      return "Failed to read firewall rules: " + error;
    }
    if (!status.active) return "";
    // Old rules go before the new one is added, so a changed port does not leave the former port
    // open. remove_rule takes its own listing, so the numbers it deletes by are current.
    if (std::string error = remove_rule(); !error.empty()) return error;
    ProcessOutcome outcome =
        run_process({options_.program, "allow", "in", "proto", "tcp", "to", "any", "port",
                     std::to_string(port), "comment", std::string(kFirewallRuleName)});
    if (outcome.start_error != 0 || outcome.exit_code != 0) {
      return "Failed to add firewall rule: " + cause_of(outcome);
    }
    return "";
  }

  // On an error `*in_force` is left untouched, so callers must look at the returned text first.
  std::string rule_in_force(bool* in_force) override {
    Status status;
    if (std::string error = read_status(&status); !error.empty()) {
      return "Failed to read firewall rules: " + error;
    }
    *in_force = !status.active || !status.own_rules.empty();
    return "";
  }

 private:
  struct Status {
    bool active = false;
    std::vector<int> own_rules;  // rule numbers carrying our comment
  };

  // The first ENABLED= line decides, with quotes dropped: ENABLED="no" gives no. A file that is
  // absent or unreadable yields no lines and so false, which leaves the question to ufw itself.
  bool disabled_by_config() const {
    std::ifstream in(options_.config_file);
    std::string line;
    while (std::getline(in, line)) {
      line = trimmed(line);
      if (line.rfind("ENABLED=", 0) == 0) {
        std::string value = line.substr(8);
        value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
        return value == "no";
      }
    }
    return false;
  }

  // Reads `ufw status numbered`; the text of a failure, else empty.
  std::string read_status(Status* status) {
    // `*status` keeps its defaults here, inactive and without rules, so an empty return does not
    // mean that ufw was asked.
    if (options_.program.empty() || disabled_by_config()) return "";
    ProcessOutcome outcome = run_process({options_.program, "status", "numbered"});
    if (outcome.start_error != 0 || outcome.exit_code != 0) return cause_of(outcome);
    std::istringstream lines(outcome.output);
    std::string line;
    const std::string marker = "# " + std::string(kFirewallRuleName);
    while (std::getline(lines, line)) {
      std::string text = trimmed(line);
      if (text.rfind("Status:", 0) == 0) {
        status->active = trimmed(text.substr(7)) == "active";
        continue;
      }
      if (text.size() < 3 || text[0] != '[') continue;
      size_t close = text.find(']');
      if (close == std::string::npos) continue;
      // The comment ends the line; a rule of another name never matches,
      // even when ours is a prefix of it.
      if (text.size() < marker.size() ||
          text.compare(text.size() - marker.size(), marker.size(), marker) != 0) {
        continue;
      }
      try {
        // For "[ 3] 8080/tcp ... # Quillfen MCP Server" the bracket closes at index 3, so the two
        // characters " 3" are parsed; stoi skips the leading blank. Brackets without a usable
        // number throw, and the line is passed over.
        status->own_rules.push_back(std::stoi(text.substr(1, close - 1)));
      } catch (...) {
      }
    }
    return "";
  }

  UfwOptions options_;
};

}  // namespace

std::unique_ptr<Firewall> make_ufw_firewall(UfwOptions options) {
  return std::make_unique<Ufw>(std::move(options));
}

}  // namespace quillfen::platform
