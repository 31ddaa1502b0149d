#pragma once
// The shell's plugins: single instance, native dialogs, link opener, login item, global shortcut.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/x11_shortcut.h"

namespace morrowen {

// One running instance per user. A later launch hands its arguments over and ends with code 0 while
// the application is built; the running one gets `callback` on its listener thread (and a Reopen
// run event when the launch came from a desktop launcher). When no lock or socket can be made the
// launch goes on, and the data folder's lock in `setup` keeps a second copy from running.
class SingleInstancePlugin final : public Plugin {
 public:
  using Callback = std::function<void(const App&, const std::vector<std::string>& args, const std::string& cwd)>;
  explicit SingleInstancePlugin(Callback callback);
  std::string_view name() const override { return "single-instance"; }
  Status initialize(Shell& shell) override;

 private:
  Callback callback_;
  std::unique_ptr<SingleInstance> instance_;
};

// Native dialogs: the page's folder chooser ("plugin:dialog|open_folder" {title} → path or null).
class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void add_commands(std::map<std::string, ShellCommand, std::less<>>& table) override;
};

// Opens an address with the desktop's default application ("plugin:opener|open_url" {url}).
class OpenerPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "opener"; }
  void add_commands(std::map<std::string, ShellCommand, std::less<>>& table) override;
};

// The login item: an XDG autostart entry starting the program with `args`.
class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args);
  std::string_view name() const override { return "autostart"; }
  Status initialize(Shell& shell) override;
  void add_commands(std::map<std::string, ShellCommand, std::less<>>& table) override;

 private:
  std::vector<std::string> args_;
  std::unique_ptr<LoginItem> item_;
};

// System-wide shortcuts; every registered shortcut's events go to `handler` on the main thread.
class GlobalShortcutPlugin final : public Plugin {
 public:
  using Handler = std::function<void(const App&, std::string_view shortcut, ShortcutState)>;
  explicit GlobalShortcutPlugin(Handler handler);
  std::string_view name() const override { return "global-shortcut"; }
  Status initialize(Shell& shell) override;
  // Registers `accelerator`. Errors: it does not parse, or the desktop refuses it.
  Status register_shortcut(const std::string& accelerator);

 private:
  Handler handler_;
  Shell* shell_ = nullptr;
  std::vector<std::unique_ptr<X11Shortcut>> grabs_;
};

}  // namespace morrowen
