/*
 * Shows a tray icon with a menu by means of an AppIndicator and reports chosen items by their id.
 * Tray::create fills an Impl, writes the icon to a file, makes the indicator, attaches the menu
 * through set_menu and only then shows it. A choice travels from GTK's "activate" signal to
 * Impl::activated, which reads the id off the menu item and calls the handler. The menu items hold
 * the bare address of the Impl, so it must stay at one place while they can still be activated.
 */
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace quillfen::platform {

// Held by unique_ptr and passed on by moving that pointer, so the address given to the signals in
// build stays the same.
struct Tray::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<TrayMenuItem> items;
  std::string secondary_item;
  ItemHandler on_item;
  std::filesystem::path icon_dir;

  static void activated(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillfen-id"));
    // The call makes a std::string from `id`, so the handler works on a copy and not on the text
    // owned by the menu item.
    if (id != nullptr && self->on_item) self->on_item(id);
  }

  // Leaves `*secondary` untouched when no entry has the secondary id; when several have it, the
  // last one wins.
  GtkWidget* build(const std::vector<TrayMenuItem>& list, GtkWidget** secondary) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& entry : list) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      // Each item owns a copy of its id, which g_free releases together with the item. The list
      // passed in may therefore go away after the build.
      g_object_set_data_full(G_OBJECT(item), "quillfen-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(&Impl::activated), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
      if (entry.id == secondary_item) *secondary = item;
    }
    // GTK widgets start out hidden, and without this the menu would open empty.
    gtk_widget_show_all(menu);
    return menu;
  }

  // The indicator takes icons from files: the compiled-in image is written
  // as a PNG into a private folder of the run.
  std::string icon_file(const RgbaImage& image) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-icon-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "";
    // Recorded before the image is written, so that the destructor removes the folder even when
    // saving fails.
    icon_dir = pattern;
    // The pixbuf borrows the pixels without copying them, which works because it is released
    // before this method returns. A row is width * 4 bytes, one each for red, green, blue and
    // alpha: 128 for an icon 32 pixels wide.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    std::string file = (icon_dir / "quillfen.png").string();
    bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr) != FALSE;
    g_object_unref(pixbuf);
    return saved ? file : "";
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator != nullptr) {
    // Passive status hides the icon before our reference to the indicator is given up.
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (!impl_->icon_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->icon_dir, ec);
  }
}

std::unique_ptr<Tray> Tray::create(const std::string& id, const std::string& tooltip,
                                   const std::optional<RgbaImage>& icon,
                                   std::vector<TrayMenuItem> items, std::string secondary_item,
                                   ItemHandler on_item, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->id = id;
  impl->secondary_item = std::move(secondary_item);
  impl->on_item = std::move(on_item);
  std::string icon_path;
  // Without an image, or when its file could not be written, the path stays empty and a stock icon
  // name is used below instead.
  if (icon && icon->width > 0) icon_path = impl->icon_file(*icon);
  std::string indicator_id = "quillfen-" + id;
  impl->indicator = app_indicator_new(
      indicator_id.c_str(), icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (impl->indicator == nullptr) {
    *error = "Failed to create the tray icon";
    return nullptr;
  }
  app_indicator_set_title(impl->indicator, tooltip.c_str());
  // From here the Tray owns the indicator, so the early return below cleans up through the
  // destructor.
  std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
  if (std::string failed = tray->set_menu(std::move(items)); !failed.empty()) {
    *error = failed;
    return nullptr;
  }
  // The icon becomes visible last, with its title and menu already in place.
  app_indicator_set_status(tray->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

const std::string& Tray::id() const { return impl_->id; }

std::string Tray::set_menu(std::vector<TrayMenuItem> items) {
  GtkWidget* secondary = nullptr;
  GtkWidget* menu = impl_->build(items, &secondary);
  if (menu == nullptr) return "Failed to create the tray menu";
  // The indicator takes its own hold on the new menu and lets go of the one before.
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  if (secondary != nullptr) {
    app_indicator_set_secondary_activate_target(impl_->indicator, secondary);
  }
  impl_->menu = menu;
  impl_->items = std::move(items);
  return "";
}

const std::vector<TrayMenuItem>& Tray::menu() const { return impl_->items; }

}  // namespace quillfen::platform
