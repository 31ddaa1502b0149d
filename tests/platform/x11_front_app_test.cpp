/*
 * Checks how X11FrontAppProbe and frontmost_app_name name the application of the active window,
 * against a private Xvfb server. The fixture points the environment at that server and at its own
 * desktop entry folders, and keeps a separate connection for writing. A test creates a window,
 * gives it the properties an application would set, and records it on the root as active. Only
 * then does it ask for the name. All tests in the process share the one server, so root properties
 * outlive a test while its windows go with its connection.
 */
#include "platform/x11_front_app.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/moments/snapshot.h"
#include "support/temp_dir.h"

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
    // Copied, because the pointer from getenv may not survive a later setenv of the same name.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvVar() {
    // An optional keeps "was unset" apart from "was empty": the first is unset again, the second
    // is set back to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& v) const { ::setenv(name_, v.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the fixture passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A private X server for the test; no window manager, so the test sets the root's properties itself.
class Xvfb {
 public:
  // Starts the server and learns its display number through a pipe: "99" and a newline become
  // ":99". If the program is missing, or the pipe or the fork fails, display_ stays empty, which
  // SetUp turns into a skip.
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
      ::close(fds[0]);
      // The write end is passed by number and stays open across exec, since pipe() does not mark
      // it close-on-exec.
      const std::string fd = std::to_string(fds[1]);
      // -noreset: otherwise the server starts over whenever its last client leaves (each test closes
      // its connection), and a connection made meanwhile is cut off.
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
              "320x240x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end by now, so a child that dies early shows up as end
    // of file instead of using up the whole timeout.
    pollfd p{fds[0], POLLIN, 0};
    std::string num;
    // The ten seconds apply to each byte, not to the whole number.
    while (::poll(&p, 1, 10'000) == 1) {  // the server writes its display number, then a newline
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      num.push_back(c);
    }
    ::close(fds[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    // pid_ is still -1 when no child was started, and kill with -1 would signal every process this
    // user may signal.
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

// Member order matters here: members are initialized from top to bottom, and each EnvVar must save
// the old value before anything sets a new one. Destruction runs in reverse, so the variables
// naming the data folders are restored before the temporary folder goes.
class X11FrontAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
    // hence its check for a null d_.
    if (display_env_.empty()) GTEST_SKIP() << "Xvfb is not available";
    disp_.set(server().display());
    // Either variable left over from a Wayland desktop would make the probe answer nothing, as the
    // last test shows.
    wayland_.unset();
    session_.unset();
    d_ = XOpenDisplay(server().display().c_str());
    ASSERT_NE(d_, nullptr);
    root_ = DefaultRootWindow(d_);
  }
  void TearDown() override {
    if (d_) XCloseDisplay(d_);
  }

  // Started on first use and ended at process exit, so the tests pay for one server start only.
  static Xvfb& server() {
    static Xvfb x;
    return x;
  }

  // Never mapped: the tests need only a window that can carry properties.
  Window make_window() { return XCreateSimpleWindow(d_, root_, 0, 0, 10, 10, 0, 0, 0); }
  // For format 32 Xlib reads an array of longs even where a long has 64 bits, so the value must be
  // an unsigned long and not a 32-bit integer.
  void set_card32(Window w, const char* name, Atom type, unsigned long value) {
    XChangeProperty(d_, w, XInternAtom(d_, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    // Waits until the server has handled the request; otherwise it could still sit in this
    // connection's buffer when the probe asks.
    XSync(d_, False);
  }
  void set_active(Window w) { set_card32(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW, w); }

  void set_text(Window w, const char* name, const std::string& value) {
    XChangeProperty(d_, w, XInternAtom(d_, name, False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(value.data()),
                    static_cast<int>(value.size()));
    XSync(d_, False);
  }

  std::string display_env_ = server().display();
  EnvVar disp_{"DISPLAY"};
  EnvVar wayland_{"WAYLAND_DISPLAY"};
  EnvVar session_{"XDG_SESSION_TYPE"};
  // Desktop entries come from folders of the test's own, never from the machine's.
  testing::TempDir data_;
  EnvVar data_home_{"XDG_DATA_HOME"};
  EnvVar data_dirs_{"XDG_DATA_DIRS"};
  // Exists only for its initializer, which must run after the three members above it. "usr" is
  // listed before "local", so it takes precedence.
  bool data_set_ = [this] {
    data_home_.set((data_ / "home").string());
    data_dirs_.set((data_ / "usr").string() + ":" + (data_ / "local").string());
    return true;
  }();
  // Saved here but not changed by the fixture; the desktop entry test sets them for each of its
  // cases.
  EnvVar lc_all_{"LC_ALL"};
  EnvVar lc_messages_{"LC_MESSAGES"};
  EnvVar lang_{"LANG"};
  Display* d_ = nullptr;
  Window root_ = 0;
  // Constructed before SetUp sets DISPLAY, so its answers have to follow the environment as it is
  // at the time of each call.
  X11FrontAppProbe probe_;
};

// Without a desktop entry or a window class, the executable's whole file name: the kernel's
// process name stops at 15 characters ("x11_front_app_t").
TEST_F(X11FrontAppTest, NamesTheExecutableOfTheActiveWindowInFull) {
  // The window claims this test's own process id, so the expected name can be read from
  // /proc/self/exe.
  const Window w = make_window();
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
  set_active(w);
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  ASSERT_GT(exe.size(), 15u) << "the fixture needs a program name longer than the kernel keeps";

  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", w);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::string(id));
  EXPECT_EQ(probe_.run_lsappinfo({"info", "-only", "name", id}), "\"name\"=\"" + exe + "\"");
  EXPECT_EQ(frontmost_app_name(&probe_), exe);
}

TEST_F(X11FrontAppTest, FallsBackToTheWindowClass) {
  const Window w = make_window();
  // The instance comes first and the class second; the expected "Editor" is the class.
  // XSetClassHint takes non-const pointers but does not write through them.
  XClassHint hint{const_cast<char*>("editor"), const_cast<char*>("Editor")};
  XSetClassHint(d_, w, &hint);
  set_active(w);
  EXPECT_EQ(frontmost_app_name(&probe_), "Editor");
  // The class comes before the executable, and answers when the process id names no process.
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
  EXPECT_EQ(frontmost_app_name(&probe_), "Editor");
  // 0x7ffffff0 is positive as a 32-bit pid but far above the highest pid Linux hands out
  // (4194304), so no process can have it.
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, 0x7ffffff0UL);
  EXPECT_EQ(frontmost_app_name(&probe_), "Editor");
}

// The name the desktop shows: the desktop entry found through the window's GTK application id or
// its class, localized for the messages locale.
TEST_F(X11FrontAppTest, NamesTheApplicationAsItsDesktopEntryDoes) {
  const std::filesystem::path usr = data_ / "usr" / "applications";
  const std::filesystem::path home = data_ / "home" / "applications";
  // The action group at the end has its own Name and Name[de]; reading past the main group would
  // give "Neues Fenster" for German.
  testing::write_file(usr / "org.example.TextEditor.desktop",
                      "# comment\n"
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Text Editor\n"
                      "Name[de]=Texteditor\n"
                      "Name[de_CH]=Texteditor (Schweiz)\n"
                      "Name[sr@latin]=Ure\u0111iva\u010d teksta\n"
                      "Exec=text-editor %U\n"
                      "\n"
                      "[Desktop Action new-window]\n"
                      "Name=New Window\n"
                      "Name[de]=Neues Fenster\n");
  testing::write_file(usr / "viewer.desktop", "[Desktop Entry]\r\nName=Picture\\sViewer\r\nType=Application\r\n");
  // The file name matches neither the instance nor the class used below, so only StartupWMClass
  // can lead to this entry.
  testing::write_file(usr / "vendor-strange.desktop", "[Desktop Entry]\nName = Strange App\nStartupWMClass=StrangeWM\n");
  // The subfolder becomes part of the entry's id: kde/board.desktop is found as "kde-board".
  testing::write_file(usr / "kde" / "board.desktop", "[Desktop Entry]\nName=Board\n");
  testing::write_file(usr / "gone.desktop", "[Desktop Entry]\nName=Gone\n");
  // Same id as the entry in usr, but hidden and in the folder that comes first, so the search must
  // not go on to the visible one.
  testing::write_file(home / "gone.desktop", "[Desktop Entry]\nName=Gone\nHidden=true\n");
  testing::write_file(usr / "notes.desktop", "[Desktop Entry]\nName=Notes\n");
  testing::write_file(home / "notes.desktop", "[Desktop Entry]\nName=My Notes\n");
  testing::write_file(data_ / "local" / "applications" / "notes.desktop", "[Desktop Entry]\nName=Local Notes\n");
  testing::write_file(usr / "noname.desktop", "[Desktop Entry]\nGenericName=Something\n");
  testing::write_file(usr / "nogroup.desktop", "Name=Not An Entry\n");

  // A null leaves that property or variable unset. de_AT has no translation of its own and falls
  // back to Name[de], while de_CH has one. LC_MESSAGES outranks LANG, so fr_FR with a German LANG
  // gives the plain Name.
  struct Case {
    const char* name;
    const char* gtk_id;  // _GTK_APPLICATION_ID, or null
    const char* instance;
    const char* cls;  // WM_CLASS, or null
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    std::string expect;
  } cases[] = {
      {"by application id", "org.example.TextEditor", "gnome-text-editor", "Gnome-text-editor", nullptr, nullptr, "C",
       "Text Editor"},
      {"language", "org.example.TextEditor", nullptr, nullptr, "de_DE.UTF-8", nullptr, nullptr, "Texteditor"},
      {"language and country", "org.example.TextEditor", nullptr, nullptr, "de_CH.UTF-8", nullptr, nullptr,
       "Texteditor (Schweiz)"},
      {"language and modifier", "org.example.TextEditor", nullptr, nullptr, "sr_RS.UTF-8@latin", nullptr, nullptr,
       "Ure\u0111iva\u010d teksta"},
      {"no translation", "org.example.TextEditor", nullptr, nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8",
       "Text Editor"},
      {"LANG when nothing else is set", "org.example.TextEditor", nullptr, nullptr, nullptr, nullptr, "de_AT.UTF-8",
       "Texteditor"},
      {"class in lower case, escapes undone", nullptr, "eog", "Viewer", nullptr, nullptr, nullptr, "Picture Viewer"},
      {"StartupWMClass", nullptr, "strange", "StrangeWM", nullptr, nullptr, nullptr, "Strange App"},
      {"entry in a subfolder", nullptr, "kde-board", "Kde-board", nullptr, nullptr, nullptr, "Board"},
      {"hidden by the user's entry", nullptr, "gone", "Gone-Class", nullptr, nullptr, nullptr, "Gone-Class"},
      {"the user's entry first", nullptr, "notes", "Notes", nullptr, nullptr, nullptr, "My Notes"},
      {"entry without a name", nullptr, "noname", "NoName", nullptr, nullptr, nullptr, "NoName"},
      {"file without the group", nullptr, "nogroup", "Nogroup", nullptr, nullptr, nullptr, "Nogroup"},
      {"unknown application id, known class", "org.example.Unknown", "eog", "Viewer", nullptr, nullptr, nullptr,
       "Picture Viewer"},
  };
  for (const auto& c : cases) {
    // Unsetting explicitly keeps the locale of the previous case, or of the machine, out of this
    // one.
    const auto set_or_unset = [](const EnvVar& var, const char* v) {
      if (v) {
        var.set(v);
      } else {
        var.unset();
      }
    };
    set_or_unset(lc_all_, c.lc_all);
    set_or_unset(lc_messages_, c.lc_messages);
    set_or_unset(lang_, c.lang);
    // A fresh window for each case, so no class or application id is left from the one before.
    const Window w = make_window();
    if (c.gtk_id) set_text(w, "_GTK_APPLICATION_ID", c.gtk_id);
    if (c.cls) {
      XClassHint hint{const_cast<char*>(c.instance), const_cast<char*>(c.cls)};
      XSetClassHint(d_, w, &hint);
    }
    // With a valid process id, a lookup that misses both entry and class would give the test
    // program's name, which no case expects.
    set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
    set_active(w);
    EXPECT_EQ(frontmost_app_name(&probe_), c.expect) << c.name;
  }
}

TEST_F(X11FrontAppTest, NoneWithoutAUsableAnswer) {
  // No active window recorded.
  XDeleteProperty(d_, root_, XInternAtom(d_, "_NET_ACTIVE_WINDOW", False));
  // The deletion does not go through the helpers, so it needs its own sync. It is needed at all
  // because an earlier test may have left the property on the shared root.
  XSync(d_, False);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::nullopt);
  // Zero is how a window manager records that no window is active.
  set_active(0);
  EXPECT_EQ(probe_.run_lsappinfo({"front"}), std::nullopt);

  // A window without pid or class, and one that no longer exists (an X error, caught).
  const Window bare = make_window();
  set_active(bare);
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);
  const Window gone = make_window();
  // No sync of its own: requests on one connection are handled in order, so the one in set_active
  // covers this too.
  XDestroyWindow(d_, gone);
  set_active(gone);
  EXPECT_EQ(frontmost_app_name(&probe_), std::nullopt);

  // Malformed identifiers and other questions.
  for (const char* id : {"", "0x", "12", "0xzz", "0x0"}) {
    // In turn: empty, a prefix without digits, digits without the prefix, digits that are not
    // hexadecimal, and the null window.
    EXPECT_EQ(probe_.run_lsappinfo({"info", "-only", "name", id}), std::nullopt) << id;
  }
  EXPECT_EQ(probe_.run_lsappinfo({"list"}), std::nullopt);
}

TEST_F(X11FrontAppTest, NoneUnderWaylandOrWithoutADisplay) {
  const Window w = make_window();
  set_card32(w, "_NET_WM_PID", XA_CARDINAL, static_cast<unsigned long>(::getpid()));
  set_active(w);
  // Proves that the window can be named, so each empty answer below comes from the environment
  // alone. Every change is undone before the next, to show that each is enough by itself.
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
