// The program's one window: a GTK window holding a WebKit web view whose
// pages come from our own URL scheme, and the invoke bridge through which
// those pages call the program.
//
// Pages are served from "<scheme>://<host>/" out of the asset source handed
// in. The scheme is registered as secure and CORS-enabled, so the pages may
// call the local agent server on http://127.0.0.1 and keep local storage.
// The view refuses to navigate anywhere else, and the bridge answers only
// pages of our own origin, so a page that agents' text might have steered
// elsewhere never reaches the program's commands.
//
// In the page, window.__QUILLFEN_INVOKE__(cmd, args) returns a promise that
// resolves with the command's JSON value or is rejected with its plain error
// text.
#ifndef QUILLFEN_PLATFORM_WEB_WINDOW_H
#define QUILLFEN_PLATFORM_WEB_WINDOW_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"

namespace quillfen::platform {

struct AssetResponse {
  std::string body;
  std::string mime_type;
};

// Answers the bytes for a request path (starting with "/"), or nothing for
// "not found".
using AssetSource = std::function<std::optional<AssetResponse>(std::string_view path)>;

// One call of the page's bridge. Exactly one of resolve and reject takes
// effect; later calls are ignored, and a call dropped without an answer is
// rejected. Both may be used from any thread: the answer is delivered on the
// UI thread.
class BridgeCall {
 public:
  virtual ~BridgeCall() = default;
  // `json` is the answer value as JSON text.
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string text) = 0;
};

// Receives, on the UI thread, the command name and the arguments as JSON text.
using BridgeHandler =
    std::function<void(std::string command, std::string args_json, std::shared_ptr<BridgeCall>)>;

struct WebWindowOptions {
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool dark_theme = false;
  std::optional<RgbaImage> icon;

  std::string scheme;      // "quillfen"
  std::string host;        // "localhost"
  std::string start_path;  // "/"
  // Sent with every served file; empty for none.
  std::string content_security_policy;
  // Where the web view keeps local storage and its caches.
  std::filesystem::path data_dir;
  AssetSource assets;
  BridgeHandler bridge;

  // A close request (window manager, Alt+F4): answer true to keep the window
  // (the handler hides it), false to let it close.
  std::function<bool()> on_close_request;
  // The window has closed.
  std::function<void()> on_closed;
};

class WebWindow {
 public:
  // Creates the window (shown at once) and starts loading start_path. Must
  // run on the UI thread after init_ui.
  static std::unique_ptr<WebWindow> create(WebWindowOptions options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void show();
  void hide();
  void focus();
  bool visible() const;
  void run_script(const std::string& script);
  void load_path(const std::string& path);

  // What the view shows: the page's address and title.
  std::string uri() const;
  std::string page_title() const;

  struct Geometry {
    int width, height, min_width, min_height;
  };
  Geometry geometry() const;

  struct Impl;

 private:
  explicit WebWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_WEB_WINDOW_H
