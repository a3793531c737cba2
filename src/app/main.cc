// The program's entry: the elevated firewall mode when the first argument
// asks for it, else the desktop program with its window, tray and gateway.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_context.h"
#include "app/bridge.h"
#include "app/config.h"
#include "app/desktop_shell.h"
#include "app/firewall_mode.h"
#include "app/setup.h"
#include "app/tray_and_window.h"
#include "app/web_assets.h"
#include "base/os_error.h"
#include "platform/firewall.h"
#include "platform/process.h"
#include "platform/task_pool.h"
#include "platform/ui_loop.h"
#include "platform/web_window.h"
#include "settings/data_home.h"

namespace quillfen {
namespace {

constexpr int kFatalExit = 101;
constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// What the window is made from: the built-in configuration and the asset
// table, put together before the event loop starts.
struct AppConfiguration {
  platform::WebWindowOptions window;
};

AppConfiguration window_configuration(const std::filesystem::path& web_data) {
  AppConfiguration config;
  platform::WebWindowOptions& w = config.window;
  w.title = std::string(kMainWindow.title);
  w.width = kMainWindow.width;
  w.height = kMainWindow.height;
  w.min_width = kMainWindow.min_width;
  w.min_height = kMainWindow.min_height;
  w.dark_theme = kMainWindow.dark_theme;
  w.icon = app_icon();
  w.scheme = std::string(kPageScheme);
  w.host = std::string(kPageHost);
  w.start_path = std::string(kMainWindow.page);
  w.content_security_policy = content_security_policy();
  w.data_dir = web_data;
  const WebAssetTable* assets = &builtin_web_assets();
  w.assets = [assets](std::string_view path) -> std::optional<platform::AssetResponse> {
    std::optional<LoadedAsset> asset = assets->load(path);
    if (!asset) return std::nullopt;
    return platform::AssetResponse{std::move(asset->bytes),
                                   std::string(mime_type_for(asset->path))};
  };
  return config;
}

// Builds the configuration on a thread with an 8 MiB stack, as large
// generated tables want, and waits for it.
bool build_configuration(const std::filesystem::path& web_data, AppConfiguration* out) {
  struct Job {
    std::filesystem::path web_data;
    AppConfiguration* out;
    bool ok = false;
  } job{web_data, out};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigThreadStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          *job->out = window_configuration(job->web_data);
          job->ok = true;
        } catch (...) {
          job->ok = false;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "Quillfen: unable to create thread with 8MiB stack\n";
    std::exit(kFatalExit);
  }
  pthread_setname_np(thread, "quillfen-config");
  pthread_join(thread, nullptr);
  return job.ok;
}

// What the program needs before it has a window: its data folder, the
// window's configuration and a display. Prints why and gives the exit code
// when one is missing.
std::optional<int> prepare_start(AppConfiguration& config) {
  Result<std::filesystem::path> data_dir = app_data_dir();
  if (!data_dir.ok()) {
    std::cerr << "Quillfen: building the application failed: " << data_dir.error() << '\n';
    return kFatalExit;
  }
  if (!build_configuration(data_dir.value() / "webview", &config)) {
    std::cerr << "Quillfen: the generated application configuration failed during creation\n";
    return kFatalExit;
  }
  if (!platform::init_ui()) {
    std::cerr << "Quillfen: building the application failed: no graphical display "
                 "(DISPLAY is not set or cannot be opened)\n";
    return kFatalExit;
  }
  return std::nullopt;
}

// The window's calls into the program: the page's commands, the close
// button (which may only hide the window) and the window's end.
void connect_window(platform::WebWindowOptions& window, AppContext& app, DesktopShell& shell) {
  window.bridge = [&app](std::string cmd, std::string args_json,
                         std::shared_ptr<platform::BridgeCall> call) {
    handle_bridge_call(app, cmd, args_json, std::move(call));
  };
  window.on_close_request = [&app] { return handle_run_event(app, RunEvent::close_requested); };
  window.on_closed = [&shell] {
    shell.detach_window();
    shell.exit(0);  // the only window: its close ends the program
  };
}

int run_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Read now, while it names this program's file: an update renames the new
  // program over it, and a restart starts what is then at this path.
  int path_error = 0;
  const std::string program = platform::current_executable_path(&path_error);

  {
    std::unique_ptr<platform::Firewall> firewall = platform::make_ufw_firewall();
    if (std::optional<int> code = run_firewall_mode(args, *firewall, std::cerr)) return *code;
  }

  AppConfiguration config;
  if (std::optional<int> code = prepare_start(config)) return *code;

  auto runtime = std::make_unique<platform::AsyncRuntime>();
  AppContext* app_ptr = nullptr;
  DesktopShell shell([&app_ptr](const std::string& id) {
    if (app_ptr) handle_tray_menu_event(*app_ptr, id);
  });
  // logs.db, opened once (by the gateway's first start or the first
  // analysis command) and closed when the program ends, after the gateway.
  auto log_store = std::make_shared<DataHomeLogStore>();
  std::unique_ptr<GatewayControl> gateway = make_gateway_control(log_store);
  platform::AsyncRuntime* pools = runtime.get();
  AppContext app{
      shell, *gateway,
      default_services([pools](std::function<void()> t) { pools->spawn(std::move(t)); },
                       [pools](std::function<void()> t) { pools->spawn_blocking(std::move(t)); },
                       log_store),
      args};
  app.program_path = program;
  app_ptr = &app;

  connect_window(config.window, app, shell);
  std::unique_ptr<platform::WebWindow> window = platform::WebWindow::create(config.window);
  shell.attach_window(window.get());

  // The session ending or Ctrl+C ends the program as Quit does, so the
  // gateway is stopped and its port released in order.
  platform::on_termination_signal([&shell] { shell.exit(0); });

  int code = kFatalExit;
  if (Status setup = setup_app(app, std::cerr); !setup.ok()) {
    std::cerr << "Quillfen: set-up failed: " << setup.error() << '\n';
  } else {
    code = platform::run_ui_loop();
  }
  handle_run_event(app, RunEvent::exit);
  runtime.reset();  // finishes the tasks, which use `app`
  shell.detach_window();
  window.reset();
  shell.destroy_tray();

  if (app.restart_requested) {
    const int error = platform::relaunch(program, args);
    std::cerr << "Quillfen: restart failed: " << os_error_text(error != 0 ? error : path_error)
              << '\n';
  }
  return code;
}

}  // namespace
}  // namespace quillfen

int main(int argc, char** argv) { return quillfen::run_app(argc, argv); }
