#include "app/setup.h"

#include <algorithm>
#include <ostream>

#include "app/tray_and_window.h"
#include "platform/net.h"
#include "settings/settings.h"

namespace quillfen {

Status setup_app(AppContext& app, std::ostream& err) {
  // The updater has nothing to register in this build: its configuration is
  // compiled in (config.h) and read only by the update commands.
  // Saves that were killed half-way left their temporary files; nothing
  // else writes the settings yet.
  remove_stale_settings_temporaries();
  AppSettings settings = load_settings();

  bool background = false;
  if (settings.always_run_mcp_server) {
    background = std::find(app.args.begin(), app.args.end(), "--background") != app.args.end();
  }

  if (Status synced = app.services.sync_autostart_entry(settings.always_run_mcp_server);
      !synced.ok()) {
    return synced;
  }

  Result<std::filesystem::path> project_root = app.services.app_data_dir();
  if (!project_root.ok()) return fail(project_root.error());

  const char* bind_address = settings.lan_access ? "0.0.0.0" : "127.0.0.1";
  const std::uint16_t port = settings.mcp_port;
  std::optional<GatewayHandle> handle;
  std::optional<std::uint16_t> conflict;
  std::optional<std::string> start_error;
  if (platform::try_bind_tcp(bind_address, port) == 0) {
    Result<GatewayHandle> started =
        app.gateway.start(port, project_root.value(), settings.lan_access);
    if (started.ok()) {
      handle = std::move(started.value());
    } else {
      err << "[setup] failed to start MCP on " << port << ": " << started.error() << '\n'
          << std::flush;
      start_error = started.error();
    }
  } else {
    conflict = port;
  }

  app.state.mcp.set(std::move(handle));
  app.state.port_conflict.set(conflict);
  app.state.startup_error.set(start_error);
  app.state.quit.set(false);

  if (Status tray = app.shell.create_tray(build_tray_menu(settings.app_locale)); !tray.ok()) {
    return tray;
  }

  if (background && app.shell.has_main_window()) app.shell.hide_main_window();
  return {};
}

}  // namespace quillfen
