#include "platform/x11_front_app.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>

#include "platform/desktop_entries.h"
#include "platform/plain_text.h"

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

// What the window says about its application.
struct WindowFacts {
  AppWindowIds ids;
  std::optional<unsigned long> pid;
};

// The executable's full file name (not the 15 characters the kernel keeps as the process name).
std::optional<std::string> executable_name(unsigned long pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  std::string path;
  if (n > 0) {
    path.assign(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  } else {
    std::ifstream in(proc + "/cmdline", std::ios::binary);
    std::getline(in, path, '\0');  // the first argument
  }
  if (auto slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  path = std::string(trim(one_line(std::move(path))));
  if (path.empty()) return std::nullopt;
  return path;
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

// A text property of the window (STRING or UTF8_STRING), or empty.
std::string text_property(const ProbeDisplay& dpy, Window w, const char* atom_name) {
  const Atom atom = XInternAtom(dpy.get(), atom_name, True);
  if (atom == None) return {};
  Atom actual = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  constexpr long kMaxWords = 1024;  // 4 KiB of text is plenty for an application id
  const int rc = XGetWindowProperty(dpy.get(), w, atom, 0, kMaxWords, False, AnyPropertyType, &actual, &format,
                                    &count, &after, &data);
  std::string value;
  if (rc == Success && !dpy.failed() && format == 8 && data) value.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return std::string(trim(value));
}

std::optional<WindowFacts> window_facts(Window w) {
  ProbeDisplay dpy;
  if (!dpy.get()) return std::nullopt;
  WindowFacts facts;
  if (const auto pid = dpy.card32_property(w, "_NET_WM_PID", XA_CARDINAL); pid && *pid > 0) facts.pid = *pid;
  facts.ids.gtk_application_id = text_property(dpy, w, "_GTK_APPLICATION_ID");
  XClassHint hint{nullptr, nullptr};
  if (XGetClassHint(dpy.get(), w, &hint) != 0 && !dpy.failed()) {
    if (hint.res_name) facts.ids.wm_instance = trim(hint.res_name);
    if (hint.res_class) facts.ids.wm_class = trim(hint.res_class);
  }
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (dpy.failed()) return std::nullopt;  // the window is gone
  return facts;
}

// The name the desktop shows for the window's application: its desktop entry's (localized) Name,
// else its window class, else the full name of its executable.
std::optional<std::string> window_app_name(const std::string& id) {
  const auto w = parse_window(id);
  if (!w) return std::nullopt;
  const auto facts = window_facts(*w);  // the display is closed again before any file is read
  if (!facts) return std::nullopt;
  if (auto name = desktop_entry_name(facts->ids)) return name;
  if (!facts->ids.wm_class.empty()) return facts->ids.wm_class;
  if (facts->pid) return executable_name(*facts->pid);
  return std::nullopt;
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
