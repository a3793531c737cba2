// The tray menu in English and Japanese, its choices, the language switch,
// and what closing the window and ending the event loop do.
#ifndef QUILLFEN_APP_TRAY_AND_WINDOW_H
#define QUILLFEN_APP_TRAY_AND_WINDOW_H

#include <string>
#include <string_view>

#include "app/app_context.h"
#include "app/shell.h"
#include "base/result.h"

namespace quillfen {

// Items "open", "settings", "quit"; Japanese texts only for exactly "ja".
TrayMenu build_tray_menu(std::string_view locale);

// Stores the normalised locale ("ja" or "en") and rebuilds the tray menu.
Result<std::string> set_app_locale(AppContext& app, const std::string& locale);

void show_main_window(AppContext& app);
void handle_tray_menu_event(AppContext& app, const std::string& item_id);

enum class RunEvent { exit, close_requested };

// Exit: takes the gateway out of its state and stops it. Close request:
// answers true (the close is prevented and the window hidden) while
// `always_run_mcp_server` is on and Quit was not chosen.
bool handle_run_event(AppContext& app, RunEvent event);

}  // namespace quillfen

#endif  // QUILLFEN_APP_TRAY_AND_WINDOW_H
