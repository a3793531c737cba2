// The set-up that takes the process from a created window to a running
// program: start at login in line with the settings, the agent gateway
// started (or the reason why not recorded), the tray icon, and the window
// hidden when the program was started in the background.
#ifndef QUILLFEN_APP_SETUP_H
#define QUILLFEN_APP_SETUP_H

#include <iosfwd>

#include "app/app_context.h"
#include "base/result.h"

namespace quillfen {

// Runs once, on the UI thread, after the main window exists. A failure ends
// the program; a busy port or a failed gateway start does not (they are kept
// in the managed state, and the start failure is also printed to `err`).
Status setup_app(AppContext& app, std::ostream& err);

}  // namespace quillfen

#endif  // QUILLFEN_APP_SETUP_H
