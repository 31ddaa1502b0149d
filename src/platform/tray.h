#pragma once
// The tray icon and its menu (libayatana-appindicator: a StatusNotifier item, or the X11 system
// tray when the desktop has no StatusNotifier host). A desktop without any tray shows nothing, and
// that is not an error.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace morrowen {

struct TrayMenuEntry {
  bool separator = false;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // shown beside the text, e.g. "CmdOrCtrl+Shift+M"
};

struct TrayConfig {
  std::string id;
  std::span<const unsigned char> png;  // the image, decoded when the icon is built
  bool template_image = false;         // drawn in the desktop's own colour (a symbolic icon)
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  std::function<void(std::string_view id)> on_menu;  // on the main thread
};

// Builds the icon and keeps it for the life of the process. The desktop reads the image from a file:
// it goes into the first of `icon_dirs` where it can be written. Where none can take it, the icon is
// still built (the desktop then draws its own placeholder), since a tray with its menu is worth more
// than none. Errors: the image does not decode, an accelerator does not parse. Main thread only.
Status build_tray(const TrayConfig& config, const std::vector<std::filesystem::path>& icon_dirs);

}  // namespace morrowen
