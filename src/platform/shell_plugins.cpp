/*
 * Gives the shell its desktop features: one instance per user, folder dialogs, opening addresses,
 * the login item and global shortcuts. Plugins hook in at two points of the build, first
 * `initialize` and then `add_commands`, whose handlers later run when a page's call is routed to
 * them. Handlers check their arguments themselves and answer through the call's reply with JSON
 * text or a plain failure message.
 */
#include "platform/shell_plugins.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "core/home.h"
#include "core/base/json_writer.h"

namespace morrowen {

SingleInstancePlugin::SingleInstancePlugin(Callback callback) : callback_(std::move(callback)) {}

Status SingleInstancePlugin::initialize(Shell& shell) {
  // Without a place to meet (no runtime folder, no socket), this launch goes on to `setup`, whose
  // data-folder lock is then the guard: a second copy on the same data ends there with one line.
  const auto dir = runtime_dir(home_dir());
  if (!dir) return {};
  auto claim = SingleInstance::claim(*dir, this_launch(shell.argc(), shell.argv()));
  // Just one failure stops the start: an instance that holds the lock but does not answer. With
  // any other error `instance_` stays empty and later launches cannot reach this one.
  if (!claim.ok()) {
    // The running instance is stuck; starting a second one beside it would only make things worse.
    if (claim.error().code() == ErrorCode::kNoAnswer) return std::move(claim).error();
    return {};
  }
  // The running instance has acknowledged the arguments, so this process ends inside the build,
  // before any window is made.
  if (std::holds_alternative<SingleInstance::HandedOver>(*claim)) {
    std::fflush(stdout);
    ::_exit(0);
  }
  // Held as a member because destroying it stops the listener and releases the lock.
  instance_ = std::move(std::get<std::unique_ptr<SingleInstance>>(*claim));
  instance_->listen([this, &shell](HandOver h) {
    // Runs on the listener thread, so the callback must not touch GTK directly; the Reopen event
    // is posted to the main thread instead.
    if (callback_) callback_(shell.app(), h.args, h.cwd);
    if (h.from_launcher) shell.post_run_event(RunEvent::Reopen);
  });
  return {};
}

void DialogPlugin::add_commands(std::map<std::string, ShellCommand, std::less<>>& table) {
  table.emplace("plugin:dialog|open_folder", [](Shell&, ShellCall call) {
    std::string title;
    if (call.args.is_object() && call.args.contains("title") && call.args["title"].is_string())
      title = call.args["title"].get<std::string>();
    // Shared with the callback so the reply outlives this handler. No chosen path answers null; a
    // path is encoded as a JSON string.
    auto reply = call.reply;
    call.window.choose_folder(title, [reply](std::optional<std::string> path) {
      reply->resolve(path ? json_string(*path) : "null");
    });
  });
}

void OpenerPlugin::add_commands(std::map<std::string, ShellCommand, std::less<>>& table) {
  table.emplace("plugin:opener|open_url", [](Shell&, ShellCall call) {
    if (!call.args.is_object() || !call.args.contains("url") || !call.args["url"].is_string()) {
      call.reply->reject("invalid args `url` for command `open_url`");
      return;
    }
    const std::string url = call.args["url"].get<std::string>();
    GError* error = nullptr;
    if (!gtk_show_uri_on_window(call.window.gtk(), url.c_str(), GDK_CURRENT_TIME, &error)) {
      // The message is copied into a string before the error that owns it is freed.
      call.reply->reject(error ? error->message : "cannot open " + url);
      if (error) g_error_free(error);
      return;
    }
    call.reply->resolve("null");
  });
}

AutostartPlugin::AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

Status AutostartPlugin::initialize(Shell& shell) {
  // Without a path the build still succeeds and `item_` stays null: `is_enabled` then answers
  // false, while `enable` and `disable` are rejected.
  if (auto path = LoginItem::entry_path_for(shell.manifest().identifier))
    item_ = std::make_unique<LoginItem>(*path, current_program_path(), args_);
  return {};
}

void AutostartPlugin::add_commands(std::map<std::string, ShellCommand, std::less<>>& table) {
  table.emplace("plugin:autostart|is_enabled", [this](Shell&, ShellCall call) {
    call.reply->resolve(item_ && item_->is_enabled() ? "true" : "false");
  });
  table.emplace("plugin:autostart|enable", [this](Shell&, ShellCall call) {
    if (!item_) return call.reply->reject("no configuration folder for the login item");
    if (auto st = item_->enable(); !st.ok()) return call.reply->reject(st.error().message());
    call.reply->resolve("null");
  });
  table.emplace("plugin:autostart|disable", [this](Shell&, ShellCall call) {
    if (!item_) return call.reply->reject("no configuration folder for the login item");
    if (auto st = item_->disable(); !st.ok()) return call.reply->reject(st.error().message());
    call.reply->resolve("null");
  });
}

GlobalShortcutPlugin::GlobalShortcutPlugin(Handler handler) : handler_(std::move(handler)) {}

Status GlobalShortcutPlugin::initialize(Shell& shell) {
  // Kept for the shortcut callbacks, which need the app handle, so a shortcut must be registered
  // after this has run.
  shell_ = &shell;
  return {};
}

Status GlobalShortcutPlugin::register_shortcut(const std::string& accelerator) {
  // The accelerator is captured by value, so the handler sees the exact spelling that was
  // registered and can tell shortcuts apart by it.
  MORROWEN_TRY(grab, X11Shortcut::grab(accelerator, [this, accelerator](ShortcutState state) {
                 if (handler_) handler_(shell_->app(), accelerator, state);
               }));
  // Stored for as long as the plugin lives, since the grab is owned through this pointer.
  grabs_.push_back(std::move(grab));
  return {};
}

}  // namespace morrowen
