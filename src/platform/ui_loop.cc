/*
 * Wraps GTK's main loop: it checks for a display, runs the loop, and feeds it posted work and
 * termination signals as event sources. Work from other threads is boxed on the heap, queued on
 * the default main context and run by run_posted on the UI thread. The exit code passes from
 * quit_ui_loop to run_ui_loop through one global variable.
 */
#include "platform/ui_loop.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace quillfen::platform {
namespace {

int g_exit_code = 0;

gboolean run_posted(gpointer data) {
  // Takes over the box made by post_to_ui and frees it after the call; G_SOURCE_REMOVE then makes
  // the source run just once.
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool init_ui() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable set to the empty text counts as unset.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return false;
  }
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

int run_ui_loop() {
  gtk_main();
  return g_exit_code;
}

void quit_ui_loop(int code) {
  g_exit_code = code;
  // GTK complains when asked to quit with no loop running, hence the check.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void post_to_ui(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  // Always queued, also from the UI thread itself, so posted work runs in
  // the order it was posted and never inside the caller.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, boxed, nullptr);
}

void on_termination_signal(std::function<void()> handler) {
  static std::function<void()>* stored = nullptr;
  delete stored;
  stored = new std::function<void()>(std::move(handler));
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not inside the signal handler itself, so the handler
    // may allocate, lock and use GTK.
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_CONTINUE;
        },
        stored);
  }
}

bool pump_ui_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    // `done` is asked before the clock, so a timeout of 0 still answers true when the condition
    // already holds.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The iteration does not block, which would risk overrunning the deadline; the 2 ms pause
    // keeps an idle wait from using a whole core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

}  // namespace quillfen::platform
