/*
 * Supplies the compiled-in addresses, page policy, allow-list and icon. The endpoint feeds both
 * the updater object and the policy's connect-src, so a build that redefines it changes both
 * together. The list and the icon are function-local statics, built on first use and returned by
 * reference for the rest of the run.
 */
#include "app/config.h"

#include <cmath>

#ifndef QUILLFEN_UPDATE_ENDPOINT
#define QUILLFEN_UPDATE_ENDPOINT "https://quillfen.brantock.dev/releases/latest.json"
#endif
#ifndef QUILLFEN_UPDATE_PUBKEY
#define QUILLFEN_UPDATE_PUBKEY ""
#endif

namespace quillfen {

std::string_view update_endpoint() { return QUILLFEN_UPDATE_ENDPOINT; }
std::string_view update_public_key() { return QUILLFEN_UPDATE_PUBKEY; }

nlohmann::json updater_configuration() {
  nlohmann::json config = nlohmann::json::object();
  config["endpoints"] = nlohmann::json::array({std::string(update_endpoint())});
  config["pubkey"] = std::string(update_public_key());
  config["windows"] = {{"installMode", "passive"}};
  return config;
}

std::string content_security_policy() {
  // The manifest's origin: scheme, host and port of the endpoint.
  std::string endpoint(update_endpoint());
  std::string manifest_origin;
  size_t scheme_end = endpoint.find("://");
  if (scheme_end != std::string::npos) {
    // Searching past the three characters of "://" skips its slashes, so the hit is where the path
    // starts. With no path, find gives npos and substr keeps the whole endpoint.
    size_t path = endpoint.find('/', scheme_end + 3);
    manifest_origin = endpoint.substr(0, path);
  }
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data:; font-src 'self' data:; "
         "connect-src 'self' http://127.0.0.1:*" +
         (manifest_origin.empty() ? std::string() : " " + manifest_origin) +
         "; object-src 'none'; frame-src 'none'; base-uri 'self'; form-action 'none'";
}

const std::array<std::string_view, 10>& allowed_external_urls() {
  // The size is part of the type, here and in the header. Raising it without adding an entry would
  // leave an empty view at the end, which an empty address would match.
  static const std::array<std::string_view, 10> urls = {
      "https://aistudio.google.com/api-keys",
      "https://platform.openai.com/api-keys",
      "https://console.anthropic.com/settings/workspaces/default/keys",
      "https://www.exchangerate-api.com/",
      "https://quillfen.brantock.dev/terms/",
      "https://quillfen.brantock.dev/privacy/",
      "https://quillfen.brantock.dev/license/",
      "https://quillfen.brantock.dev/ja/terms/",
      "https://quillfen.brantock.dev/ja/privacy/",
      "https://quillfen.brantock.dev/ja/license/",
  };
  return urls;
}

const platform::RgbaImage& app_icon() {
  // A quill-coloured disc on a transparent ground, drawn once.
  static const platform::RgbaImage icon = [] {
    platform::RgbaImage image{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // 15.5 is the midpoint of indexes 0 to 31. On row 15, x = 1 lies 14.51 away and stays
        // transparent, x = 2 to 4 fall in the ring, and x = 5, at 10.51, starts the fill.
        double d = std::hypot(x - 15.5, y - 15.5);
        if (d > 14.5) continue;
        std::uint8_t* p = &image.pixels[static_cast<size_t>((y * 32 + x) * 4)];
        bool ring = d > 11.5;
        p[0] = ring ? 0x2d : 0x4f;
        p[1] = ring ? 0x8c : 0xc3;
        p[2] = ring ? 0x6e : 0x9a;
        p[3] = 0xff;
      }
    }
    return image;
  }();
  return icon;
}

}  // namespace quillfen
