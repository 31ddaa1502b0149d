#pragma once
// AppManifest: the build-time description the shell needs before it starts: identity, the one
// window, the page's security policy, the page's permissions towards the shell's own commands and
// the embedded page files. Constant data; nothing here is read from disk or changed at run time.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_assets.h"

namespace morrowen {

// The application's name as the user sees it: the manifest's product name and the title of its
// window and dialogs.
inline constexpr const char* kProductName = "Morrowen";

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

struct WindowConfig {
  std::string label;  // "main"
  std::string title;  // the window's name for the desktop (task switcher, window list); not drawn
  std::string page;   // a key of the page assets without its leading "/"
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;       // at creation
  bool title_hidden = false;  // no title text drawn
  bool overlay_title_bar = false;  // the page fills the window, under the window buttons
  int title_bar_height = 0;   // the page's own bar, in which the window buttons sit
  int buttons_inset = 0;      // width kept free by the page on the left for the window buttons
};

// The page's permissions towards the shell's own commands ("plugin:<area>|<command>"), bound to a
// list of window labels. The application's own commands are outside it and always open.
struct PageCapability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> commands;

  bool allows(std::string_view command, std::string_view window_label) const;
};

struct AppManifest {
  std::string product_name;
  Version version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::vector<WindowConfig> windows;
  std::string csp;         // the policy as configured
  std::string ipc_origin;  // the bridge's origin named in connect-src
  PageCapability capability;
  const PageAssets* assets = nullptr;
  std::span<const unsigned char> window_icon_rgba;  // 32 × 32, four bytes a pixel, rows top to bottom
  int window_icon_size = 0;

  const WindowConfig* window(std::string_view label) const;
  // The policy the shell sends with every page file: the configured one with the script hashes
  // added to script-src.
  std::string served_csp() const;
};

// Parses "major.minor.patch"; a text that does not parse is a fault (the text is a constant).
Version parse_version(std::string_view text);

// Builds the manifest from the constant data and the given asset table.
AppManifest generate_app_context(const PageAssets& assets);

// The body of the short-lived context thread of `run`.
AppManifest context_thread_body(const PageAssets& assets);

// The icons carried inside the program (generated from icons/ at configure time).
std::span<const unsigned char> embedded_window_icon_rgba();  // 32 × 32 RGBA, 4,096 bytes
std::span<const unsigned char> embedded_tray_png();          // 44 × 44 PNG, black on transparency

}  // namespace morrowen
