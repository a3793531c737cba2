/*
 * Turns tray choices, the language switch and run events into calls on the shell, the settings and
 * the gateway. The item ids in build_tray_menu are the strings handle_tray_menu_event compares, so
 * both must change together. The quit flag links two paths: the Quit item sets it, and a close
 * request reads it to tell a real exit from a window that is only to be hidden.
 */
#include "app/tray_and_window.h"

#include "settings/settings.h"

namespace quillfen {
namespace {

// The script that opens the settings page in the window.
constexpr std::string_view kOpenSettingsScript = "window.location.href = '/settings'";

}  // namespace

TrayMenu build_tray_menu(std::string_view locale) {
  const bool ja = locale == "ja";
  return {
      {"open", ja ? "Quillfenを開く" : "Open Quillfen"},
      {"settings", ja ? "設定" : "Settings"},
      {"quit", ja ? "終了" : "Quit"},
  };
}

Result<std::string> set_app_locale(AppContext& app, const std::string& locale) {
  std::string normalised = normalize_app_locale(locale);
  Status saved = update_settings([&](AppSettings& settings) {
    settings.app_locale = normalised;
    return Status();
  });
  if (!saved.ok()) return fail(saved.error());
  // Without a tray the saved locale is enough, as setup_app builds the menu from the settings. If
  // the tray call fails, the locale stays saved.
  if (app.shell.has_tray()) {
    if (Status set = app.shell.set_tray_menu(build_tray_menu(normalised)); !set.ok()) {
      return fail(set.error());
    }
  }
  return normalised;
}

void show_main_window(AppContext& app) {
  if (!app.shell.has_main_window()) return;
  app.shell.show_main_window();
  app.shell.focus_main_window();
}

void handle_tray_menu_event(AppContext& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "settings") {
    if (!app.shell.has_main_window()) return;
    app.shell.show_main_window();
    app.shell.run_script_in_main_window(std::string(kOpenSettingsScript));
    app.shell.focus_main_window();
  } else if (item_id == "quit") {
    // Set before the exit, so that a close request during it is not turned into a hide.
    app.state.quit.set(true);  // a poisoned lock leaves the flag; the exit goes on
    app.shell.exit(0);
  }
}

bool handle_run_event(AppContext& app, RunEvent event) {
  switch (event) {
    case RunEvent::exit: {
      // Taking empties the state, so a second exit event finds no handle to stop.
      std::optional<GatewayHandle> handle = app.state.mcp.take();
      if (handle) app.gateway.stop(std::move(*handle));
      return false;
    }
    case RunEvent::close_requested: {
      AppSettings settings = load_settings();
      // A flag that cannot be read counts as not quitting.
      bool quitting = app.state.quit.get().value_or(false);
      if (!quitting && settings.always_run_mcp_server) {
        app.shell.hide_main_window();
        return true;
      }
      return false;
    }
  }
  return false;
}

}  // namespace quillfen
