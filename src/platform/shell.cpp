/*
 * Turns the hooks and plugins collected by a builder into one running GTK application whose pages
 * talk to native code. `build` makes the shell, its runtime and its web context, and `run` enters
 * the main loop, where `ready` creates the windows and calls the setup hook. A page's call enters
 * `route`, which sends "plugin:" names to the command table and the rest to the application's
 * command hook. Events go the other way through `emit`, filtered by the names each window listens
 * to. The listener table and the windows are used on the main thread, so `emit`, `exit` and
 * `post_run_event` post their work there.
 */
#include "platform/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/base/runtime.h"
#include "platform/main_thread.h"
#include "platform/page_scheme.h"
#include "platform/stand_ins.h"
#include "platform/start_failure.h"

namespace morrowen {

namespace {

// Not an owner: `build` sets it and the shell's destructor clears it.
Shell* g_shell = nullptr;

constexpr std::string_view kPluginPrefix = "plugin:";

// A WebDriver session started this process: WebKitWebDriver starts its browser with the address of
// the inspector server it talks to.
bool started_by_webdriver() {
  // A variable that is set but empty counts as no session.
  const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
  return server && *server;
}

}  // namespace

// Failures arrive as JSON, but a rejection carries plain text: "\"disk full\"" becomes disk full,
// while an object such as {"code":1} is passed on as its JSON text.
std::string failure_text(const std::string& json) {
  auto parsed = parse_json(json);
  if (parsed.ok() && parsed->is_string()) return parsed->get<std::string>();
  return json;
}

ShellBuilder::ShellBuilder(int argc, char** argv) : argc_(argc), argv_(argv) {}

ShellBuilder& ShellBuilder::plugin(std::unique_ptr<Plugin> p) {
  plugins_.push_back(std::move(p));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHook hook) {
  window_event_ = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(CommandHook hook) {
  command_ = std::move(hook);
  return *this;
}

// Moves the hooks and plugins out of the builder, so a builder serves for one build.
Result<std::unique_ptr<Shell>> ShellBuilder::build(AppManifest manifest) {
  // The process's arguments as given: GTK removes the options it takes for itself (and their
  // values, so "--name --hidden" would lose "--hidden").
  std::vector<std::string> args;
  for (int i = 1; i < argc_; ++i) args.emplace_back(argv_[i]);
  // The check variant returns false without a display, where `gtk_init` would end the process, so
  // the caller gets an error it can report. It edits `argc_` and `argv_` in place; the shell
  // therefore stores the shortened pair next to the full `args`.
  if (!gtk_init_check(&argc_, &argv_)) {
    const char* display = std::getenv("DISPLAY");
    return Error(std::string("cannot open a display (DISPLAY=") + (display ? display : "") + ")");
  }
  // The constructor is private and open to the builder as a friend, which `std::make_unique` is
  // not.
  std::unique_ptr<Shell> shell(new Shell());
  g_shell = shell.get();
  shell->argc_ = argc_;
  shell->argv_ = argv_;
  shell->args_ = std::move(args);
  shell->manifest_ = std::move(manifest);
  shell->setup_ = std::move(setup_);
  shell->window_event_ = std::move(window_event_);
  shell->command_ = std::move(command_);
  shell->plugins_ = std::move(plugins_);
  g_set_prgname(shell->manifest_.package_name.c_str());
  g_set_application_name(shell->manifest_.product_name.c_str());

  // The runtime and the event sink are in the app handle before a plugin sees the shell. The
  // application state is not: it stays null until `manage` is called.
  shell->runtime_ = std::make_unique<Runtime>();
  shell->app_.runtime = shell->runtime_.get();
  shell->app_.events = shell.get();
  wire_stand_ins(shell->app_);

  for (auto& p : shell->plugins_) {
    // The first failure ends the build with the plugin's name in front of the message, and the
    // half-built shell is destroyed on return.
    if (auto st = p->initialize(*shell); !st.ok())
      return Error(std::string(p->name()) + ": " + st.error().message());
    p->add_commands(shell->commands_);
  }

  // The page keeps nothing of its own on disk: an ephemeral data manager.
  shell->context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(shell->context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_page_scheme(shell->context_, shell->manifest_);
  // Settled before any window exists, because `ready` passes the flag to each window it creates.
  shell->automation_ = started_by_webdriver();
  if (shell->automation_) {
    webkit_web_context_set_automation_allowed(shell->context_, TRUE);
    g_signal_connect(shell->context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->manifest_.product_name.c_str());
                       const Version& v = self->manifest_.version;
                       webkit_application_info_set_version(info, static_cast<guint64>(v.major),
                                                           static_cast<guint64>(v.minor), static_cast<guint64>(v.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       // The session drives the main window's page.
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* s = static_cast<Shell*>(d);
                                          MainWindow* w = s->window("main");
                                          return w ? w->view() : nullptr;
                                        }),
                                        self);
                     }),
                     shell.get());
  }
  return shell;
}

Shell::~Shell() {
  if (g_shell == this) g_shell = nullptr;
}

Shell* Shell::current() { return g_shell; }

// An entry without a GTK window is passed over, so callers never get a window they cannot use.
MainWindow* Shell::window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label && w->gtk()) return w.get();
  return nullptr;
}

void Shell::close_windows() {
  for (auto& w : windows_) w->destroy();
  listening_.clear();
}

// The shell owns the state and the app handle holds a plain pointer to it. Keeping the first state
// means that pointer is never left dangling by a second call.
AppState& Shell::manage(std::unique_ptr<AppState> state) {
  if (!state_) {
    state_ = std::move(state);
    app_.state = state_.get();
  }
  return *state_;
}

void Shell::emit(std::string_view event) {
  // The name is copied because the view may be gone when the task runs. Listeners are looked up at
  // delivery, on the main thread, so the table needs no lock. A page that registered the name
  // three times is still sent the event once from here.
  post_to_main([this, name = std::string(event)] {
    for (auto& w : windows_) {
      auto it = listening_.find(w->label());
      if (w->view() && it != listening_.end() && it->second.count(name)) emit_to_view(w->view(), name);
    }
  });
}

void Shell::exit(int code) {
  post_to_main([this, code] {
    // The hook hears of the exit while the loop still runs. The code is stored before the loop is
    // told to quit, since `run` reads it once `gtk_main` returns.
    if (run_event_) run_event_(app_, RunEvent::ExitRequested);
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void Shell::post_run_event(RunEvent event) {
  post_to_main([this, event] {
    if (run_event_) run_event_(app_, event);
  });
}

void Shell::close_requested(MainWindow& window) {
  WindowEvent event(WindowEvent::Kind::CloseRequested);
  if (window_event_) window_event_(window, event);
  // Without a hook nothing can prevent the close, so the window is destroyed.
  if (!event.close_prevented()) window.destroy();
}

void Shell::route(BridgeCall call) {
  if (std::string_view(call.name).substr(0, kPluginPrefix.size()) == kPluginPrefix) {
    MainWindow* w = window(call.window_label);
    // Permission is checked before the command is looked up, so a page that lacks it gets the same
    // answer whether or not the command exists.
    if (!manifest_.capability.allows(call.name, call.window_label) || !w) {
      call.reply->reject(call.name + " not allowed on window \"" + call.window_label + "\"");
      return;
    }
    auto it = commands_.find(call.name);
    if (it == commands_.end()) {
      call.reply->reject(command_not_found_text(call.name));
      return;
    }
    // Stays null for a byte payload or text that does not parse; a command must check `is_object`
    // before reading a field.
    Json args;
    if (const auto* text = std::get_if<std::string>(&call.args)) {
      auto parsed = parse_json(*text);
      if (parsed.ok()) args = std::move(parsed).value();
    }
    it->second(*this, ShellCall{*w, std::move(args), std::move(call.reply)});
    return;
  }
  // Kept apart from the call because two paths may need it: the hook's later answer and the
  // unknown-command answer below. The name is copied, not moved, for the same reason.
  auto reply = call.reply;
  PageCall page_call;
  page_call.name = call.name;
  page_call.args = std::move(call.args);
  page_call.respond = [reply](bool ok, std::string json) {
    if (ok) reply->resolve(std::move(json));
    else reply->reject(failure_text(json));
  };
  // A hook that returns false did not know the command.
  if (!command_ || !command_(app_, std::move(page_call))) reply->reject(command_not_found_text(call.name));
}

void Shell::ready() {
  for (const auto& config : manifest_.windows) {
    MainWindow::Hooks hooks;
    hooks.close_requested = [this](MainWindow& w) { close_requested(w); };
    hooks.quit_requested = [this] { exit(0); };
    auto w = MainWindow::create(config, manifest_, context_, automation_, std::move(hooks));
    const std::string label = w->label();
    install_bridge(w->view(), label, [this](BridgeCall call) { route(std::move(call)); });
    // A new page starts with no listeners.
    g_signal_connect(w->view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent ev, gpointer data) {
                       // Cleared at commit, not at the end of the load: names the new page
                       // registers while it is still loading must survive.
                       if (ev != WEBKIT_LOAD_COMMITTED) return;
                       auto* label_ptr = static_cast<std::string*>(data);
                       if (Shell* s = Shell::current()) s->listening_.erase(*label_ptr);
                     }),
                     new std::string(label));
    windows_.push_back(std::move(w));
  }

  // Event listening, offered to every page (the capability decides who may use it).
  commands_.emplace("plugin:event|listen", [](Shell& shell, ShellCall call) {
    if (!call.args.is_object() || !call.args.contains("event") || !call.args["event"].is_string()) {
      call.reply->reject("invalid args `event` for command `listen`");
      return;
    }
    // A multiset counts registrations: after two listens and one unlisten for the same event, one
    // remains and the page still gets it.
    shell.listening_[call.window.label()].insert(call.args["event"].get<std::string>());
    // The page's handler number is echoed as the listener's id: 7 gives "7", anything but an
    // integer gives "null".
    const Json& id = call.args.contains("handler") ? call.args["handler"] : Json();
    call.reply->resolve(id.is_number_integer() ? id.dump() : "null");
  });
  commands_.emplace("plugin:event|unlisten", [](Shell& shell, ShellCall call) {
    if (call.args.is_object() && call.args.contains("event") && call.args["event"].is_string()) {
      auto& names = shell.listening_[call.window.label()];
      auto it = names.find(call.args["event"].get<std::string>());
      // Erasing by iterator removes one registration; erasing by value would remove them all.
      if (it != names.end()) names.erase(it);
    }
    call.reply->resolve("null");
  });
  commands_.emplace("plugin:window|start_dragging", [](Shell&, ShellCall call) {
    call.window.start_dragging();
    call.reply->resolve("null");
  });

  if (setup_) {
    // By now the windows, their bridges and the commands exist, so the hook can use them. A failed
    // setup is reported and aborts the process.
    if (auto st = setup_(app_); !st.ok()) {
      report_start_failure("Failed to setup app: error encountered during setup hook: " + st.error().message());
      std::abort();
    }
  }
  if (run_event_) run_event_(app_, RunEvent::Ready);
}

void Shell::run(RunEventHook on_run_event) {
  run_event_ = std::move(on_run_event);
  // Queued before the loop starts, so `ready` runs inside `gtk_main`, and an `exit` asked for
  // during setup finds a loop to quit. It runs once.
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
    static_cast<Shell*>(data)->ready();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
  gtk_main();
  if (run_event_) run_event_(app_, RunEvent::Exit);
  // Nothing is torn down: the state, the watches and the runtime end with the process.
  std::fflush(stdout);
  // `_exit` does not flush stdio buffers, so both streams are flushed by hand.
  std::fflush(stderr);
  ::_exit(exit_code_);
}

}  // namespace morrowen
