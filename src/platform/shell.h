#pragma once
// The desktop shell: builds the application from its plugins, hooks and manifest, owns the GTK main
// loop, the windows, the async runtime and the application state, and routes the page's calls.
//
// Threads: the main loop runs on the main thread; the setup hook, window events, run events, tray
// and shortcut events and the page's calls are handled there. `emit`, `exit` and the window
// requests may be made from any thread.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch.h"
#include "core/app.h"
#include "core/base/error.h"
#include "core/base/json_reader.h"
#include "platform/app_manifest.h"
#include "platform/main_window.h"
#include "platform/webkit_bridge.h"

namespace morrowen {

class Shell;
class Runtime;

// Events of the main loop.
enum class RunEvent {
  Ready,          // the loop runs and `setup` has returned
  Reopen,         // the user launched the application again from the desktop while it runs
  ExitRequested,  // something asked the loop to end
  Exit,           // the loop has ended; the process exits next
};

// An event of a window; only close requests are reported.
class WindowEvent {
 public:
  enum class Kind { CloseRequested };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// A call of one of the shell's own commands ("plugin:<area>|<command>") from a page.
struct ShellCall {
  MainWindow& window;
  Json args;  // the argument object (null for a byte payload)
  std::shared_ptr<BridgeReply> reply;
};
using ShellCommand = std::function<void(Shell&, ShellCall)>;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs when the application is built, in the order the plugins were registered.
  virtual Status initialize(Shell&) { return {}; }
  // The commands it offers pages, by full name.
  virtual void add_commands(std::map<std::string, ShellCommand, std::less<>>&) {}
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(MainWindow&, WindowEvent&)>;
using CommandHook = std::function<bool(const App&, PageCall)>;
using RunEventHook = std::function<void(const App&, RunEvent)>;

class ShellBuilder {
 public:
  ShellBuilder(int argc, char** argv);
  ShellBuilder& plugin(std::unique_ptr<Plugin> p);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& on_window_event(WindowEventHook hook);
  ShellBuilder& invoke_handler(CommandHook hook);
  // Opens the display, starts the runtime and initialises the plugins in order. A plugin may end
  // the process here (a second launch). Errors: no display, a plugin that failed.
  Result<std::unique_ptr<Shell>> build(AppManifest manifest);

 private:
  int argc_;
  char** argv_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHook command_;
};

class Shell final : public EventSink {
 public:
  ~Shell() override;
  // The one shell of the process (set by `build`), for handlers that only get the app handle.
  static Shell* current();

  App& app() { return app_; }
  const AppManifest& manifest() const { return manifest_; }
  // The arguments the process was started with (without the program name), before GTK took its own.
  const std::vector<std::string>& args() const { return args_; }
  int argc() const { return argc_; }
  char** argv() const { return argv_; }

  // The window with `label`; none when there is no such window (before the loop is ready).
  MainWindow* window(std::string_view label);
  // Destroys every window, without asking the window-event hook: for a start that cannot go on.
  // Main thread only.
  void close_windows();

  // The typed state store: takes the application state; a second one is dropped and the first kept.
  AppState& manage(std::unique_ptr<AppState> state);

  // Sends `event` with the payload null to every listener of every page. Any thread.
  void emit(std::string_view event) override;
  // Asks the main loop to end; the process then exits with `code`. Any thread.
  void exit(int code);
  // Reports a run event to the run-event hook on the main thread. Any thread.
  void post_run_event(RunEvent event);

  template <typename P>
  P* plugin() {
    for (auto& p : plugins_)
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    return nullptr;
  }

  // Runs the main loop: creates the windows hidden, calls the setup hook, then serves events until
  // `exit`. Never returns: the process exits with the loop's exit code.
  [[noreturn]] void run(RunEventHook on_run_event);

 private:
  friend class ShellBuilder;
  Shell() = default;
  void ready();
  void route(BridgeCall call);
  void close_requested(MainWindow& window);

  int argc_ = 0;
  char** argv_ = nullptr;
  std::vector<std::string> args_;
  AppManifest manifest_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::map<std::string, ShellCommand, std::less<>> commands_;
  SetupHook setup_;
  WindowEventHook window_event_;
  CommandHook command_;
  RunEventHook run_event_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<AppState> state_;
  App app_;
  WebKitWebContext* context_ = nullptr;
  bool automation_ = false;
  std::vector<std::unique_ptr<MainWindow>> windows_;
  // Event names each window's page listens to (main thread only).
  std::map<std::string, std::multiset<std::string>, std::less<>> listening_;
  int exit_code_ = 0;
};

// The text of a failure answer: the JSON string's value, or the JSON text itself.
std::string failure_text(const std::string& json);

}  // namespace morrowen
