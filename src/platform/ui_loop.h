// The UI thread's event loop (GTK): starting it, ending it with an exit code,
// and handing work to it from other threads.
//
// Everything that touches a window, the web view or the tray runs on the UI
// thread; worker threads send their results back with post_to_ui.
#ifndef QUILLFEN_PLATFORM_UI_LOOP_H
#define QUILLFEN_PLATFORM_UI_LOOP_H

#include <functional>

namespace quillfen::platform {

// Connects to the display. False when there is none (DISPLAY unset, or the
// display cannot be opened); nothing of the UI may be used then.
bool init_ui();

// Runs the loop on the calling thread, which becomes the UI thread, until
// quit_ui_loop is called; answers the exit code given there.
int run_ui_loop();

// Ends run_ui_loop with `code` (after the current event has been handled).
void quit_ui_loop(int code);

// Runs `work` on the UI thread, in order with other posted work. Safe from
// any thread.
void post_to_ui(std::function<void()> work);

// Runs `handler` on the UI thread when the process receives SIGTERM, SIGINT
// or SIGHUP (the session ending, Ctrl+C), so the program can end in order.
void on_termination_signal(std::function<void()> handler);

// Handles events until `done` answers true (true) or `timeout_ms` have
// passed (false); for code that waits for a web view, such as tests.
bool pump_ui_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_UI_LOOP_H
