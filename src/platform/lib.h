#pragma once
// The spine of the running application: `run` builds the application on the shell and runs its
// loop; `setup` prepares the data folder, the state, the watches, the maintenance, the shortcut and
// the tray; the handlers answer the tray, the shortcut, the window and run events and second launches.

#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/base/error.h"
#include "platform/shell.h"
#include "platform/tray.h"
#include "platform/x11_shortcut.h"

namespace morrowen {

inline constexpr const char* kTrayTooltip = "Morrowen \u2014 folder time machine";
inline constexpr const char* kQuickSnapshotShortcut = "CmdOrCtrl+Shift+M";
inline constexpr const char* kQuickSnapshotEvent = "quick-snapshot";

// Builds and runs the application; never returns (the process exits with the loop's exit code).
[[noreturn]] void run(int argc, char** argv);

// The setup hook: called once on the main thread when the loop is ready, the window "main" created
// hidden. Fails with the first failing step's error; the shell then ends the process.
Status setup(App& app);

// The tray icon and its menu as `setup` builds them, without the menu handler.
TrayConfig tray_config();

// True when one of the arguments is exactly "--hidden".
bool started_hidden(const std::vector<std::string>& args);

// Unminimises, shows and focuses the window "main"; nothing when there is none. Any thread.
void show_main_window(const App& app);
// Shows the window, then sends "quick-snapshot". Any thread.
void show_quick_snapshot(const App& app);
// The tray menu's handler (main thread): "open", "name", "all", "quit"; other ids do nothing.
void on_tray_menu(const App& app, std::string_view id);
// The global shortcut's handler: a press opens the quick save; a release does nothing.
void on_global_shortcut(const App& app, std::string_view shortcut, ShortcutState state);
// The window-event hook: a close request hides the window instead.
void on_close_requested(MainWindow& window, WindowEvent& event);
// The run-event hook: a reopen shows the window.
void on_run_event(const App& app, RunEvent event);
// The single instance callback: a second launch shows the window; its arguments are not looked at.
void on_second_instance(const App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace morrowen
