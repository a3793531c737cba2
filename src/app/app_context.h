// Everything a handler of the program works with: the shell, the gateway,
// the managed state, the command line and the outside operations (behind
// functions, so that tests replace them).
#ifndef QUILLFEN_APP_APP_CONTEXT_H
#define QUILLFEN_APP_APP_CONTEXT_H

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analysis/analysis_services.h"
#include "app/gateway_control.h"
#include "app/managed_state.h"
#include "app/shell.h"
#include "base/result.h"
#include "platform/updater.h"

namespace quillfen {

struct AppServices {
  // Writes (true) or removes (false) the start-at-login entry.
  std::function<Status(bool enabled)> sync_autostart_entry;
  // The per-application data folder, the gateway's project root.
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // Hands an address that passed the allow-list to the desktop's opener.
  std::function<Status(const std::string& url)> launch_url;
  // Runs our executable elevated in its firewall mode and reports its outcome.
  std::function<Status(const std::vector<std::string>& args)> run_elevated_firewall_helper;
  // Whether the firewall lets connections to our port through.
  std::function<Result<bool>()> firewall_rule_in_force;
  // The async runtime: tasks, and work that blocks.
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::function<void()>)> spawn_blocking;
  // The AI analysis's secret store, provider endpoints and clock.
  AnalysisServices analysis;
  // Where the updater looks for releases and the key their packages are
  // signed with.
  platform::UpdaterConfig updater;
};

struct AppContext {
  AppContext(Shell& shell_in, GatewayControl& gateway_in, AppServices services_in,
             std::vector<std::string> args_in)
      : shell(shell_in),
        gateway(gateway_in),
        services(std::move(services_in)),
        args(std::move(args_in)) {}

  Shell& shell;
  GatewayControl& gateway;
  AppServices services;
  std::vector<std::string> args;  // the command line, program path first
  ManagedState state;
  // How long a restarted gateway is given before the restart answers.
  std::chrono::milliseconds restart_settle{300};
  // Set by the process plug-in's restart: run_app starts the program anew
  // after the exit handling.
  bool restart_requested = false;
  // The program's file, read at start: what an update replaces and what a
  // restart starts.
  std::filesystem::path program_path;
  // The release that the latest update check found and the page shows; an
  // install installs this one and no other.
  ManagedSlot<platform::AvailableUpdate> found_update;
};

// The real operations (XDG autostart, xdg-open, pkexec, ufw, the secret
// service and the providers' public endpoints), the async
// tasks going to `spawn` and `spawn_blocking`, and the analysis recording
// into `log_store`, the program's event store.
AppServices default_services(std::function<void(std::function<void()>)> spawn,
                             std::function<void(std::function<void()>)> spawn_blocking,
                             std::shared_ptr<DataHomeLogStore> log_store);

}  // namespace quillfen

#endif  // QUILLFEN_APP_APP_CONTEXT_H
