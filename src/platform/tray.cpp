/*
 * Turns PNG bytes and a list of menu entries into an application indicator. The image is decoded
 * first, so a bad one ends the build before any widget exists; it is then written to disk, since
 * the indicator is given an icon name and a folder rather than pixels. Menu items report clicks
 * through one heap-allocated struct that holds the callback.
 */
#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <vector>

#include "platform/x11_shortcut.h"

namespace morrowen {

namespace {

// Handed to the item signals as their raw data pointer, so it must outlive the menu.
struct Tray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(std::string_view)> on_menu;
};

// On success the caller owns one reference to the pixbuf and must release it.
Result<GdkPixbuf*> decode_png(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  if (!loader || !gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::string text = error ? error->message : "the tray image does not decode";
    if (error) g_error_free(error);
    if (loader) g_object_unref(loader);
    return Error(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pixbuf) {
    g_object_unref(loader);
    return Error("the tray image does not decode");
  }
  // The loader owns the pixbuf it returns; without this reference, releasing the loader would free
  // it.
  g_object_ref(pixbuf);
  g_object_unref(loader);
  return pixbuf;
}

// Writes the image as `name`.png into the first folder of `dirs` that takes it; that folder, or none.
std::optional<std::filesystem::path> save_icon(GdkPixbuf* pixbuf, const std::string& name,
                                               const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    // The error code is ignored because a folder that could not be made shows up as a failed save
    // below, which moves on to the next one.
    std::filesystem::create_directories(dir, ec);
    // With id "main" and a template image this is "morrowen-tray-main-symbolic.png"; the indicator
    // gets the same name without ".png".
    const std::string file = (dir / (name + ".png")).string();
    if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) return dir;
  }
  return std::nullopt;
}

}  // namespace

Status build_tray(const TrayConfig& config, const std::vector<std::filesystem::path>& icon_dirs) {
  MORROWEN_TRY(pixbuf, decode_png(config.png));
  // The desktop reads the icon by name from a folder: write the decoded image there. A symbolic
  // name lets the desktop tint it like its own icons.
  const std::string name = "morrowen-tray-" + config.id + (config.template_image ? "-symbolic" : "");
  const auto icon_dir = save_icon(pixbuf, name, icon_dirs);
  g_object_unref(pixbuf);

  auto* tray = new Tray();  // lives for the rest of the process
  tray->on_menu = config.on_menu;
  tray->menu = gtk_menu_new();
  for (const auto& entry : config.menu) {
    GtkWidget* item;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      if (entry.accelerator) {
        auto acc = parse_accelerator(*entry.accelerator);
        if (!acc.ok()) return std::move(acc).error();
        // This only draws the keys beside the text; it binds no shortcut.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), static_cast<guint>(acc->keysym),
                                  static_cast<GdkModifierType>(acc->modifiers));
      }
      // The item owns a copy of the id, freed with it, so clicks do not depend on `config` still
      // existing.
      g_object_set_data_full(G_OBJECT(item), "morrowen-id", g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                         auto* t = static_cast<Tray*>(data);
                         const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "morrowen-id"));
                         if (t->on_menu && id) t->on_menu(id);
                       }),
                       tray);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);
  }
  gtk_widget_show_all(tray->menu);

  tray->indicator = app_indicator_new(("morrowen-" + config.id).c_str(), name.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Without this folder the icon name cannot be found there, so it is set only when a save
  // succeeded.
  if (icon_dir) app_indicator_set_icon_theme_path(tray->indicator, icon_dir->c_str());
  app_indicator_set_icon_full(tray->indicator, name.c_str(), config.tooltip.c_str());
  app_indicator_set_title(tray->indicator, config.tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  // A new indicator starts passive, which keeps it hidden until this call.
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace morrowen
