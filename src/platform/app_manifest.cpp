#include "platform/app_manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace morrowen {

namespace {

constexpr std::string_view kVersion = "0.1.2";

// The shell commands the page may call, grouped by the permission sets they come from. Only the
// commands this shell offers are listed; the page calls every one of them.
struct PermissionSet {
  std::string_view name;
  std::vector<std::string_view> commands;
};

const std::vector<PermissionSet>& permission_sets() {
  static const std::vector<PermissionSet> sets = {
      // The shell's core defaults: of its areas, this shell offers event listening.
      {"core:default", {"plugin:event|listen", "plugin:event|unlisten"}},
      {"core:window:allow-start-dragging", {"plugin:window|start_dragging"}},
      {"autostart:default",
       {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}},
      // The page's folder chooser is the dialog plugin's "open" for one folder.
      {"dialog:default", {"plugin:dialog|open_folder"}},
  };
  return sets;
}

}  // namespace

bool PageCapability::allows(std::string_view command, std::string_view window_label) const {
  const bool window_ok = std::any_of(windows.begin(), windows.end(), [&](const std::string& w) { return w == window_label; });
  const bool command_ok = std::any_of(commands.begin(), commands.end(), [&](const std::string& c) { return c == command; });
  return window_ok && command_ok;
}

const WindowConfig* AppManifest::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string AppManifest::served_csp() const {
  std::string hashes;
  if (assets)
    for (const char* h : assets->script_hashes) hashes += std::string(" ") + h;
  // Insert the hashes at the end of the script-src directive.
  std::string out = csp;
  const std::string_view directive = "script-src";
  const auto at = out.find(directive);
  if (at == std::string::npos || hashes.empty()) return out;
  auto end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  out.insert(end, hashes);
  return out;
}

Version parse_version(std::string_view text) {
  Version v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, ec] = std::from_chars(p, end, *parts[i]);
    if (ec != std::errc() || next == p || *parts[i] < 0) std::abort();
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') std::abort();
      ++p;
    }
  }
  if (p != end) std::abort();
  return v;
}

AppManifest generate_app_context(const PageAssets& assets) {
  AppManifest m;
  m.product_name = kProductName;
  m.version = parse_version(kVersion);
  m.identifier = "com.velmarquisto.morrowen";
  m.package_name = "morrowen";
  m.authors = "velmarquisto";
  m.description = "Morrowen \u2014 a folder time machine. Snapshot folders, rewind, restore.";

  WindowConfig main;
  main.label = "main";
  main.title = kProductName;
  main.page = "index.html";
  main.width = 1180;
  main.height = 760;
  main.min_width = 900;
  main.min_height = 580;
  main.visible = false;
  main.title_hidden = true;
  main.overlay_title_bar = true;
  main.title_bar_height = 74;
  main.buttons_inset = 76;
  m.windows.push_back(std::move(main));

  m.ipc_origin = "http://ipc.localhost";
  // No frames of any origin: the page uses none, and a frame inside it must never get near the
  // bridge (the bridge also refuses anything but the top frame).
  m.csp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
          "connect-src ipc: " + m.ipc_origin + "; frame-src 'none'; child-src 'none'";

  m.capability.identifier = "main-capability";
  m.capability.windows = {"main"};
  for (const auto& set : permission_sets())
    for (auto c : set.commands) m.capability.commands.emplace_back(c);

  m.assets = &assets;
  m.window_icon_rgba = embedded_window_icon_rgba();
  m.window_icon_size = 32;
  return m;
}

AppManifest context_thread_body(const PageAssets& assets) { return generate_app_context(assets); }

}  // namespace morrowen
