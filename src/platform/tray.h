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

#include "core/error.h"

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

// Builds the icon and keeps it for the life of the process. `icon_dir` receives the image file that
// the desktop reads. Errors: the image does not decode, an accelerator does not parse, the image
// cannot be written. Main thread only.
Status build_tray(const TrayConfig& config, const std::filesystem::path& icon_dir);

}  // namespace morrowen
