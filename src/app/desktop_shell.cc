/*
 * Forwards shell calls to a window it borrows and a tray it owns. Window calls do nothing before
 * attach_window and after detach_window, so the window's owner must detach it before destroying
 * it.
 */
#include "app/desktop_shell.h"

#include "app/config.h"
#include "platform/ui_loop.h"

namespace quillfen {

DesktopShell::DesktopShell(std::function<void(const std::string&)> on_tray_item)
    : on_tray_item_(std::move(on_tray_item)) {}

DesktopShell::~DesktopShell() = default;

bool DesktopShell::has_main_window() { return window_ != nullptr; }

void DesktopShell::show_main_window() {
  if (window_) window_->show();
}

void DesktopShell::hide_main_window() {
  if (window_) window_->hide();
}

void DesktopShell::focus_main_window() {
  if (window_) window_->focus();
}

void DesktopShell::run_script_in_main_window(const std::string& script) {
  if (window_) window_->run_script(script);
}

Status DesktopShell::create_tray(const TrayMenu& menu) {
  std::string error;
  // The indicator reports no clicks on the icon: every click opens the menu,
  // and a middle click chooses "open".
  tray_ = platform::Tray::create(
      std::string(kMainWindowLabel), std::string(kProductName), app_icon(), menu, "open",
      [this](const std::string& id) {
        // The callback captures this, so the tray must not outlive the shell. tray_ is declared
        // after on_tray_item_ and is therefore destroyed first.
        if (on_tray_item_) on_tray_item_(id);
      },
      &error);
  if (!tray_) return fail(error);
  return {};
}

bool DesktopShell::has_tray() { return tray_ != nullptr; }

Status DesktopShell::set_tray_menu(const TrayMenu& menu) {
  // Without a tray a menu update counts as success, so callers need not ask has_tray first.
  if (!tray_) return {};
  if (std::string error = tray_->set_menu(menu); !error.empty()) return fail(error);
  return {};
}

void DesktopShell::exit(int code) { platform::quit_ui_loop(code); }

}  // namespace quillfen
