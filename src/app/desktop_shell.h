// The shell over the real desktop: the GTK web window and the indicator.
#ifndef QUILLFEN_APP_DESKTOP_SHELL_H
#define QUILLFEN_APP_DESKTOP_SHELL_H

#include <functional>
#include <memory>

#include "app/shell.h"
#include "platform/tray.h"
#include "platform/web_window.h"

namespace quillfen {

class DesktopShell final : public Shell {
 public:
  // `on_tray_item` receives the id of a chosen menu item.
  explicit DesktopShell(std::function<void(const std::string&)> on_tray_item);
  ~DesktopShell() override;

  void attach_window(platform::WebWindow* window) { window_ = window; }
  void detach_window() { window_ = nullptr; }

  bool has_main_window() override;
  void show_main_window() override;
  void hide_main_window() override;
  void focus_main_window() override;
  void run_script_in_main_window(const std::string& script) override;
  Status create_tray(const TrayMenu& menu) override;
  bool has_tray() override;
  Status set_tray_menu(const TrayMenu& menu) override;
  void exit(int code) override;

  void destroy_tray() { tray_.reset(); }

 private:
  std::function<void(const std::string&)> on_tray_item_;
  platform::WebWindow* window_ = nullptr;
  std::unique_ptr<platform::Tray> tray_;
};

}  // namespace quillfen

#endif  // QUILLFEN_APP_DESKTOP_SHELL_H
