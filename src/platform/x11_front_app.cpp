#include "platform/x11_front_app.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

namespace morrowen {
namespace {

// The probe's connection on this thread, and whether an X error arrived on it.
thread_local Display* t_probe_display = nullptr;
thread_local bool t_probe_error = false;
XErrorHandler g_previous_handler = nullptr;

int probe_error_handler(Display* d, XErrorEvent* e) {
  if (d == t_probe_display) {
    t_probe_error = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { g_previous_handler = XSetErrorHandler(probe_error_handler); });
}

bool wayland_session() {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (wl && *wl) return true;
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::string_view(type) == "wayland";
}

// One display connection, registered with the error handler for its lifetime.
class ProbeDisplay {
 public:
  ProbeDisplay() {
    if (wayland_session()) return;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return;
    install_error_handler();
    d_ = XOpenDisplay(name);
    t_probe_display = d_;
    t_probe_error = false;
  }
  ~ProbeDisplay() {
    if (d_) XCloseDisplay(d_);
    t_probe_display = nullptr;
  }
  ProbeDisplay(const ProbeDisplay&) = delete;
  ProbeDisplay& operator=(const ProbeDisplay&) = delete;

  Display* get() const { return d_; }
  bool failed() const { return t_probe_error; }

  // The first 32-bit item of a window property of the given type, or none.
  std::optional<unsigned long> card32_property(Window w, const char* atom_name, Atom type) const {
    const Atom atom = XInternAtom(d_, atom_name, True);
    if (atom == None) return std::nullopt;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const int rc = XGetWindowProperty(d_, w, atom, 0, 1, False, type, &actual, &format, &count, &after, &data);
    std::optional<unsigned long> value;
    if (rc == Success && !failed() && actual == type && format == 32 && count >= 1 && data) {
      // 32-bit items come back as longs.
      value = *reinterpret_cast<unsigned long*>(data);
    }
    if (data) XFree(data);
    return value;
  }

 private:
  Display* d_ = nullptr;
};

std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> front_window() {
  ProbeDisplay dpy;
  if (!dpy.get()) return std::nullopt;
  const auto w = dpy.card32_property(DefaultRootWindow(dpy.get()), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (!w || *w == 0) return std::nullopt;
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", *w);
  return std::string(buf);
}

std::optional<Window> parse_window(const std::string& id) {
  if (id.size() < 3 || id.size() > 18 || id[0] != '0' || (id[1] != 'x' && id[1] != 'X')) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(id.c_str() + 2, &end, 16);
  if (errno != 0 || !end || *end != '\0' || v == 0) return std::nullopt;
  return static_cast<Window>(v);
}

std::optional<std::string> process_name(unsigned long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  name = trim(std::move(name));
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> window_app_name(const std::string& id) {
  const auto w = parse_window(id);
  if (!w) return std::nullopt;
  ProbeDisplay dpy;
  if (!dpy.get()) return std::nullopt;
  if (const auto pid = dpy.card32_property(*w, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0) {
    if (auto name = process_name(*pid)) return name;
  }
  XClassHint hint{nullptr, nullptr};
  std::optional<std::string> name;
  if (XGetClassHint(dpy.get(), *w, &hint) != 0 && !dpy.failed() && hint.res_class) {
    std::string cls = trim(hint.res_class);
    if (!cls.empty()) name = std::move(cls);
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

}  // namespace

std::optional<std::string> X11FrontAppProbe::run_lsappinfo(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "front") return front_window();
  if (args.size() == 4 && args[0] == "info" && args[1] == "-only" && args[2] == "name") {
    const auto name = window_app_name(args[3]);
    if (!name) return std::nullopt;
    return "\"name\"=\"" + *name + "\"";
  }
  return std::nullopt;
}

}  // namespace morrowen
