#pragma once
// The login item: an XDG autostart entry that starts the program with the single argument
// "--hidden" when the user logs in ($XDG_CONFIG_HOME/autostart/<identifier>.desktop, by default
// ~/.config/autostart/).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace morrowen {

class LoginItem {
 public:
  // The entry starts `program` with `args`.
  LoginItem(std::filesystem::path entry_path, std::filesystem::path program, std::vector<std::string> args);

  // The entry for `identifier` under $XDG_CONFIG_HOME (absolute) or ~/.config; none without either.
  static std::optional<std::filesystem::path> entry_path_for(std::string_view identifier);

  // True when the entry exists and the desktop would start it (not marked hidden or disabled).
  bool is_enabled() const;
  // Writes the entry (through a temporary file and a rename); the autostart folder is created.
  Status enable() const;
  // Removes the entry; an absent entry is not an error.
  Status disable() const;

  const std::filesystem::path& entry_path() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// One argument of a desktop entry's Exec key, escaped both for the Exec quoting rules and for the
// key's string value ("%" doubled). In double quotes when `always_quote` or when it needs them.
std::string desktop_exec_argument(std::string_view arg, bool always_quote = true);

// The whole entry text: `program` (quoted) followed by `args`.
std::string autostart_entry_text(const std::filesystem::path& program, const std::vector<std::string>& args);

// The absolute path of the running program.
std::filesystem::path current_program_path();

}  // namespace morrowen
