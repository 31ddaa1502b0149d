#pragma once
// The front-application probe on an X11 desktop.
//
// run_lsappinfo({"front"}) answers the window the window manager names active (the root window's
// _NET_ACTIVE_WINDOW) as "0x…"; run_lsappinfo({"info", "-only", "name", "0x…"}) answers
// "\"name\"=\"…\"" with that window's application: the process name (/proc/PID/comm) of its
// _NET_WM_PID, else the class of its WM_CLASS. Anything else, no display, a Wayland session, a
// window manager that keeps no active window, or any X error answers none.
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
