// The built-in configuration: everything the program knows before it reads
// any user setting. None of it can be changed at run time or by a file.
#ifndef QUILLFEN_APP_CONFIG_H
#define QUILLFEN_APP_CONFIG_H

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/image.h"

namespace quillfen {

inline constexpr std::string_view kProductName = "Quillfen";
inline constexpr std::string_view kVersion = "0.9.0";
inline constexpr std::string_view kMainWindowLabel = "main";

// The pages' own origin: our scheme on the host "localhost".
inline constexpr std::string_view kPageScheme = "quillfen";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "quillfen://localhost";

struct WindowConfig {
  std::string_view title = kProductName;
  std::string_view page = "/index.html";
  int width = 1400;
  int height = 820;
  int min_width = 1200;
  int min_height = 600;
  bool dark_theme = true;
};
inline constexpr WindowConfig kMainWindow{};

// The update manifest and the key its packages are signed with (build
// settings; the key is empty in builds that do not update themselves).
std::string_view update_endpoint();
std::string_view update_public_key();
// The updater's configuration object: `endpoints`, `pubkey`, `windows`.
nlohmann::json updater_configuration();

// The content-security policy of the served pages. They show text that
// agents recorded, so they may run only our own scripts and connect only to
// the local agent server and the update manifest's host.
std::string content_security_policy();

// The pages that open_external_url may open, in the order they are compared.
const std::array<std::string_view, 10>& allowed_external_urls();

// The window and tray icon: 32 x 32 RGBA.
const platform::RgbaImage& app_icon();

}  // namespace quillfen

#endif  // QUILLFEN_APP_CONFIG_H
