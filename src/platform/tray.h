// The icon in the desktop's notification area and its menu (an
// AppIndicator). Such an indicator does not report clicks on the icon: any
// click opens the menu, and a middle click chooses the item named as the
// secondary target.
#ifndef QUILLFEN_PLATFORM_TRAY_H
#define QUILLFEN_PLATFORM_TRAY_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/image.h"

namespace quillfen::platform {

struct TrayMenuItem {
  std::string id;
  std::string label;
};

class Tray {
 public:
  using ItemHandler = std::function<void(const std::string& item_id)>;

  // Creates and shows the icon with `items`; `secondary_item` (may be empty)
  // is chosen by a middle click. Nothing and `*error` on failure. UI thread.
  static std::unique_ptr<Tray> create(const std::string& id, const std::string& tooltip,
                                      const std::optional<RgbaImage>& icon,
                                      std::vector<TrayMenuItem> items, std::string secondary_item,
                                      ItemHandler on_item, std::string* error);
  ~Tray();

  const std::string& id() const;
  // Replaces the menu; answers the empty text or the error.
  std::string set_menu(std::vector<TrayMenuItem> items);
  const std::vector<TrayMenuItem>& menu() const;

  struct Impl;

 private:
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillfen::platform

#endif  // QUILLFEN_PLATFORM_TRAY_H
