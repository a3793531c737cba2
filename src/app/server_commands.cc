/*
 * Serves the settings page's commands for the gateway, its port and its autostart. Changing the
 * port or the LAN access goes through one restart routine, which receives the new value of one and
 * the saved value of the other. That routine holds the gateway's lock from stop to save, so
 * restarts run one after another. Its failures to start are kept in the managed state, where
 * get_startup_error finds them.
 */
#include "app/server_commands.h"

#include <thread>

#include "base/os_error.h"
#include "platform/net.h"
#include "settings/settings.h"

namespace quillfen {
namespace {

// Stops the running gateway and starts one on `port` with `lan_access`,
// holding the McpServerState lock throughout; on success stores both values
// in the settings and clears the conflict and the start error.
Status reconfigure_mcp_server(AppContext& app, std::uint16_t port, bool lan_access) {
  Status outcome;
  // The mutex is not recursive, so nothing called in here may use app.state.mcp. The conflict and
  // error slots are locked inside it; code holding one of those must not then wait for this one.
  bool locked = app.state.mcp.with_lock([&](std::optional<GatewayHandle>& held) {
    if (held) {
      // The old gateway goes first because the new one may need the same port. If a later step
      // fails before the new handle is stored, the slot stays empty and no gateway runs.
      app.gateway.stop(std::move(*held));
      held.reset();
    }
    Result<std::filesystem::path> project_root = app.services.app_data_dir();
    if (!project_root.ok()) {
      outcome = fail(project_root.error());
      return;
    }
    Result<GatewayHandle> started = app.gateway.start(port, project_root.value(), lan_access);
    if (!started.ok()) {
      app.state.startup_error.set(started.error());
      outcome = fail(started.error());
      return;
    }
    std::this_thread::sleep_for(app.restart_settle);
    // Stored before the settings are saved, so if saving fails the new gateway keeps running and a
    // later restart can still stop it.
    held = std::move(started.value());
    Status saved = update_settings([&](AppSettings& settings) {
      settings.mcp_port = port;
      settings.lan_access = lan_access;
      return Status();
    });
    if (!saved.ok()) {
      outcome = saved;
      return;
    }
    app.state.port_conflict.set(std::nullopt);
    app.state.startup_error.set(std::nullopt);
  });
  if (!locked) return fail(std::string("Failed to acquire process lock: ") + kPoisonedLock);
  return outcome;
}

}  // namespace

std::uint16_t get_mcp_port() { return load_settings().mcp_port; }

bool check_port_available(std::uint16_t port) {
  return platform::try_bind_tcp("127.0.0.1", port) == 0;
}

Status restart_mcp_server(AppContext& app, std::uint16_t port) {
  return reconfigure_mcp_server(app, port, load_settings().lan_access);
}

std::optional<std::uint16_t> get_port_conflict(AppContext& app) {
  return app.state.port_conflict.get();
}

std::optional<std::string> get_startup_error(AppContext& app) {
  return app.state.startup_error.get();
}

bool get_lan_access() { return load_settings().lan_access; }

Result<bool> set_lan_access(AppContext& app, bool enabled) {
  Status outcome = reconfigure_mcp_server(app, load_settings().mcp_port, enabled);
  if (!outcome.ok()) return fail(outcome.error());
  return enabled;
}

bool get_always_run_mcp_server() { return load_settings().always_run_mcp_server; }

Result<bool> set_always_run_mcp_server(AppContext& app, bool enabled) {
  // Saved first, so the autostart entry is not touched for a choice that could not be stored.
  Status saved = update_settings([&](AppSettings& settings) {
    settings.always_run_mcp_server = enabled;
    return Status();
  });
  if (!saved.ok()) return fail(saved.error());
  if (Status synced = app.services.sync_autostart_entry(enabled); !synced.ok()) {
    return fail(synced.error());
  }
  return enabled;
}

Result<std::string> get_local_lan_url(std::uint16_t port) {
  int error = 0;
  std::string address = platform::default_route_address(&error);
  if (address.empty()) {
    return fail("Failed to detect local network address: " + os_error_text(error));
  }
  return "http://" + address + ":" + std::to_string(port);
}

}  // namespace quillfen
