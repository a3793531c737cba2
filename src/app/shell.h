// What the program's handlers need of the desktop around them: the main
// window, the tray icon and the event loop's exit. The real one drives the
// GTK window and the indicator; tests use a recording fake.
#ifndef QUILLFEN_APP_SHELL_H
#define QUILLFEN_APP_SHELL_H

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/tray.h"

namespace quillfen {

using TrayMenu = std::vector<platform::TrayMenuItem>;

class Shell {
 public:
  virtual ~Shell() = default;

  // The window "main"; the operations do nothing when it does not exist.
  virtual bool has_main_window() = 0;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  virtual void focus_main_window() = 0;
  virtual void run_script_in_main_window(const std::string& script) = 0;

  // The tray icon "main" with its menu.
  virtual Status create_tray(const TrayMenu& menu) = 0;
  virtual bool has_tray() = 0;
  virtual Status set_tray_menu(const TrayMenu& menu) = 0;

  // Ends the event loop with `code`; the exit handling runs after it.
  virtual void exit(int code) = 0;
};

}  // namespace quillfen

#endif  // QUILLFEN_APP_SHELL_H
