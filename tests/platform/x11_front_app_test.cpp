#include "platform/x11_front_app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/snapshot.h"

// Last: Xlib defines macros (None, Status, Bool) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morrowen {
namespace {

// Restores an environment variable when the test ends.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& v) const { ::setenv(name_, v.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A private X server for the test; no window manager, so the test sets the root's properties itself.
class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    std::string num;
    while (::poll(&p, 1, 10'000) == 1) {  // the server writes its display number, then a newline
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num.push_back(c);
    }
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class X11FrontAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_env_.empty()) GTEST_SKIP() << "Xvfb is not available";
    disp_.set(server().display());
    wayland_.unset();
    session_.unset();
    d_ = XOpenDisplay(server().display().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  static Xvfb& server() {
    static Xvfb x;
    return x;
  }

  Window make_window() { return XCreateSimpleWindow(d_, root_, 0, 0, 10, 10, 0, 0, 0); }
  void set_card32(Window w, const char* name, Atom type, unsigned long value) {
    XChangeProperty(d_, w, XInternAtom(d_, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XSync(d_, False);
  }
  void set_active(Window w) { set_card32(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, w); }

  std::string display_env_ = server().display();
  EnvVar disp_{"DISPLAY"};
  EnvVar wayland_{"WAYLAND_DISPLAY"};
  EnvVar session_{"XDG_SESSION_TYPE"};
  Display* d_ = nullptr;
  Window root_ = 0;
  X11FrontAppProbe probe_;
};

TEST_F(X11FrontAppTest, NamesTheProcessOfTheActiveWindow) {
  const Window w = make_window();
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
  set_active(w);
  std::string comm;
  std::getline(std::ifstream("/proc/self/comm"), comm);

  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::string(id));
  EXPECT_EQ(probe_.run_lsappinfo({"info", "-only", "name", id}), "\"name\"=\"" + comm + "\"");
  EXPECT_EQ(frontmost_app_name(&probe_), comm);
}

TEST_F(X11FrontAppTest, FallsBackToTheWindowClass) {
  const Window w = make_window();
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
  XSetClassHint(d_, w, &hint);
  set_active(w);
  EXPECT_EQ(frontmost_app_name(&probe_), "Editor");
  // A process id that names no process: the class still answers.
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, 0x7ffffff0UL);
  EXPECT_EQ(frontmost_app_name(&probe_), "Editor");
}

TEST_F(X11FrontAppTest, NoneWithoutAUsableAnswer) {
  // No active window recorded.
  XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_ACTIVE_WINDOW", False));
  XSync(d_, False);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::nullopt);
  set_active(0);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::nullopt);

  // A window without pid or class, and one that no longer exists (an X error, caught).
  const Window bare = make_window();
  set_active(bare);
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);
  const Window gone = make_window();
  XDestroyWindow(d_, gone);
  set_active(gone);
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);

  // Malformed identifiers and other questions.
  for (const char* id : {"", "0x", "12", "0xzz", "0x0"}) {
    EXPECT_EQ(probe_.run_lsappinfo({"info", "-only", "name", id}), std::nullopt) << id;
  }
  EXPECT_EQ(probe_.run_lsappinfo({"list"}), std::nullopt);
}

TEST_F(X11FrontAppTest, NoneUnderWaylandOrWithoutADisplay) {
  const Window w = make_window();
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
  set_active(w);
  ASSERT_TRUE(frontmost_app_name(&probe_).has_value());
  wayland_.set("wayland-0");
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);
  wayland_.unset();
  session_.set("wayland");
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);
  session_.unset();
  disp_.unset();
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);
}

}  // namespace
}  // namespace morrowen
