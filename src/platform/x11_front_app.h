#pragma once
// The front-application probe on an X11 desktop.
//
// run_lsappinfo({"front"}) answers the window the window manager names active (the root window's
// _NET_ACTIVE_WINDOW) as "0x…"; run_lsappinfo({"info", "-only", "name", "0x…"}) answers
// "\"name\"=\"…\"" with the name the desktop shows for that window's application:
//   1. the Name of its desktop entry (the localized Name[xx] of the messages locale, LC_ALL,
//      LC_MESSAGES or LANG, where there is one), the entry found in the "applications" folders of
//      $XDG_DATA_HOME and then $XDG_DATA_DIRS by the desktop-file id "<_GTK_APPLICATION_ID>.desktop",
//      else "<WM_CLASS class or instance>.desktop" (as written or in lower case), else by a
//      StartupWMClass equal to the class or the instance; an entry with Hidden=true counts as none;
//   2. else the class of its WM_CLASS;
//   3. else the full file name of the executable of its _NET_WM_PID (/proc/PID/exe, else the first
//      argument of /proc/PID/cmdline), not the 15-character process name.
// Anything else, no display, a Wayland session, a window manager that keeps no active window, or
// any X error answers none.
//
// Each call opens its own display connection, so the probe may be used from any thread, alongside a
// GTK main loop on another connection. X errors on the probe's connections are caught by a handler
// installed once, which passes errors of every other connection on to the handler it replaced.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/front_app.h"

namespace morrowen {

class X11FrontAppProbe final : public FrontAppProbe {
 public:
  std::optional<std::string> run_lsappinfo(const std::vector<std::string>& args) override;
};

}  // namespace morrowen
