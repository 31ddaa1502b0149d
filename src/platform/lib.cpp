#include "platform/lib.h"

#include <pthread.h>
#include <unistd.h>
#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/commands.h"
#include "app/data_folder_lock.h"
#include "app/dispatch.h"
#include "app/setup_core.h"
#include "core/home.h"
#include "core/index/data_folder.h"
#include "core/base/runtime.h"
#include "platform/main_thread.h"
#include "platform/shell_plugins.h"
#include "platform/single_instance.h"
#include "platform/start_failure.h"
#include "platform/tray.h"

namespace morrowen {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextThread {
  std::optional<AppManifest> manifest;
};

void* context_thread_main(void* data) {
  auto* out = static_cast<ContextThread*>(data);
  out->manifest = context_thread_body(page_assets());
  return nullptr;
}

// Builds the manifest on a short-lived thread with an 8 MiB stack and waits for it.
AppManifest build_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  ContextThread result;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &context_thread_main, &result);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    report_start_failure("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) +
                         " (os error " + std::to_string(rc) + ")");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!result.manifest) {
    report_start_failure("morrowen: the app context could not be built");
    std::exit(101);
  }
  return std::move(*result.manifest);
}

// Where the tray image file may go, in order: the runtime folder (the user's, when it can be written
// into), then the data folder's "run" (only while the data folder passes the start's check).
std::vector<std::filesystem::path> tray_icon_dirs() {
  std::vector<std::filesystem::path> out;
  const auto home = home_dir();
  if (auto dir = runtime_dir(home)) out.push_back(*dir / "icons");
  if (home && check_data_folder(*home / kDataFolderName).ok()) {
    const auto run = *home / kDataFolderName / kRunFolderName / "icons";
    if (out.empty() || out.front() != run) out.push_back(run);
  }
  return out;
}

// Another process holds the data folder, and this launch could not hand over to it (no instance
// socket could be reached). Nothing has been touched and nothing went wrong in this process, so it
// ends cleanly with the one line (and its dialog), not through the abort of a failed setup: no crash
// report, no core file. The hidden window was never shown.
[[noreturn]] void end_beside_the_holder(const Error& busy) {
  report_start_failure(busy.message());
  ::_exit(1);
}

Status build_tray_icon(const App& app) {
  TrayConfig tray = tray_config();
  tray.on_menu = [app](std::string_view id) { on_tray_menu(app, id); };
  return build_tray(tray, tray_icon_dirs());
}

}  // namespace

TrayConfig tray_config() {
  TrayConfig tray;
  tray.id = "main";
  tray.png = embedded_tray_png();
  tray.template_image = true;
  tray.tooltip = kTrayTooltip;
  auto item = [](const char* id, const char* text) {
    TrayMenuEntry e;
    e.id = id;
    e.text = text;
    return e;
  };
  TrayMenuEntry open = item("open", "Open Morrowen");
  TrayMenuEntry name = item("name", "Save a moment\u2026");
  name.accelerator = kQuickSnapshotShortcut;
  TrayMenuEntry all = item("all", "Save a moment in every folder");
  TrayMenuEntry quit = item("quit", "Quit Morrowen");
  TrayMenuEntry separator;
  separator.separator = true;
  tray.menu = {open, separator, name, all, separator, quit};
  return tray;
}

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

Status setup(App& app) {
  Shell* shell = Shell::current();
  // Steps 1 to 6: home, data folder, database, state, watches, maintenance.
  const Status core = setup_core(app, [shell](std::unique_ptr<AppState> state) -> AppState& {
    return shell->manage(std::move(state));
  });
  if (!core.ok() && is_data_folder_busy(core.error())) end_beside_the_holder(core.error());
  MORROWEN_TRY_STATUS(core);
  // Step 7: the global shortcut; any failure leaves the application without one.
  if (auto* shortcuts = shell->plugin<GlobalShortcutPlugin>()) (void)shortcuts->register_shortcut(kQuickSnapshotShortcut);
  // Step 8: the tray.
  MORROWEN_TRY_STATUS(build_tray_icon(app));
  // Step 9: the window, unless started hidden.
  if (!started_hidden(shell->args())) show_main_window(app);
  return {};
}

void show_main_window(const App&) {
  // The window list belongs to the main thread; callers may be on any thread.
  post_to_main([] {
    Shell* shell = Shell::current();
    MainWindow* w = shell ? shell->window("main") : nullptr;
    if (!w) return;
    w->unminimize();
    w->show();
    w->set_focus();
  });
}

void show_quick_snapshot(const App& app) {
  show_main_window(app);
  app.emit(kQuickSnapshotEvent);
}

void on_tray_menu(const App& app, std::string_view id) {
  if (id == "open") {
    show_main_window(app);
  } else if (id == "name") {
    show_quick_snapshot(app);
  } else if (id == "all") {
    app.runtime->submit_blocking([app] { snapshot_every_folder(app); });
  } else if (id == "quit") {
    if (Shell* shell = Shell::current()) shell->exit(0);
  }
}

void on_global_shortcut(const App& app, std::string_view, ShortcutState state) {
  if (state == ShortcutState::Pressed) show_quick_snapshot(app);
}

void on_close_requested(MainWindow& window, WindowEvent& event) {
  if (event.kind() != WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  window.hide();
}

void on_run_event(const App& app, RunEvent event) {
  if (event == RunEvent::Reopen) show_main_window(app);
  // Quitting folds the index's log in and removes it, unless a job is at work on the index: then
  // the quit is not held up, and the next start folds the log in.
  if (event == RunEvent::Exit && app.state) close_index_at_exit(app.st(), false);
}

void on_second_instance(const App& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

void run(int argc, char** argv) {
  ShellBuilder builder(argc, argv);
  builder.plugin(std::make_unique<SingleInstancePlugin>(&on_second_instance))
      .plugin(std::make_unique<DialogPlugin>())
      .plugin(std::make_unique<OpenerPlugin>())
      .plugin(std::make_unique<AutostartPlugin>(std::vector<std::string>{"--hidden"}))
      .plugin(std::make_unique<GlobalShortcutPlugin>(&on_global_shortcut));
  builder.setup(&setup).on_window_event(&on_close_requested).invoke_handler(&dispatch_command);
  AppManifest context = build_context();
  auto shell = builder.build(std::move(context));
  if (!shell.ok()) {
    report_start_failure("error while building Morrowen: " + shell.error().message());
    std::abort();
  }
  (*shell).release()->run(&on_run_event);
}

}  // namespace morrowen
