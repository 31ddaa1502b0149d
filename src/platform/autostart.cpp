/*
 * Turns starting at login on and off by creating or deleting one desktop entry file, whose
 * presence and content are the only record of the setting. The caller first resolves the entry's
 * path, then builds a LoginItem from it with the program and its arguments. Enabling renders the
 * full entry text, with each Exec argument escaped, and swaps it into place. Nothing is cached, so
 * a query reads the file again and sees edits made by other programs.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/base_fd.h"

namespace morrowen {

namespace fs = std::filesystem;

LoginItem::LoginItem(fs::path entry_path, fs::path program, std::vector<std::string> args)
    : entry_(std::move(entry_path)), program_(std::move(program)), args_(std::move(args)) {}

std::optional<fs::path> LoginItem::entry_path_for(std::string_view identifier) {
  fs::path base;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unset, empty or relative value falls through to HOME.
  if (config && *config && fs::path(config).is_absolute()) {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    base = fs::path(home) / ".config";
  }
  return base / "autostart" / (std::string(identifier) + ".desktop");
}

bool LoginItem::is_enabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // Only these exact lines turn an existing entry off; the text written by enable() has neither,
    // so it reads back as on.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Status LoginItem::enable() const {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return Error::from_errno(ec.value());
  const std::string text = autostart_entry_text(program_, args_);
  // The temporary file sits beside the entry because rename() cannot cross file systems; a reader
  // sees the old entry or the new one, never half of it.
  const fs::path tmp = entry_.parent_path() / ("." + entry_.filename().string() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return Error::from_errno(errno);
  if (Status written = write_all(fd.get(), text.data(), text.size()); !written.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
    return written;
  }
  fd.reset();
  if (::rename(tmp.c_str(), entry_.c_str()) != 0) {
    // Saved first, since unlink() may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error::from_errno(err);
  }
  return {};
}

Status LoginItem::disable() const {
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno);
  return {};
}

std::string desktop_exec_argument(std::string_view arg, bool always_quote) {
  // Characters that make an argument need quotes (the Exec key's reserved set).
  const bool needs_quotes = always_quote || arg.empty() ||
                            arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string_view::npos;
  if (!needs_quotes) {
    std::string plain;
    for (char c : arg) plain += (c == '%') ? std::string("%%") : std::string(1, c);
    return plain;
  }
  // Quoting rule of Exec: inside double quotes, `"`, "`", "$" and "\" take a backslash.
  std::string quoted = "\"";
  // Two escaping layers follow, and their order matters: an argument a$b becomes "a\$b" here, and
  // the loop below doubles the backslash, giving "a\\$b" in the file.
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The key's value is a string, whose own escapes apply first when it is read; "%" starts a field
  // code and is doubled.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

std::string autostart_entry_text(const fs::path& program, const std::vector<std::string>& args) {
  // The program path is quoted by default, while a plain argument such as --hidden stays bare.
  std::string exec = desktop_exec_argument(program.string());
  for (const auto& a : args) exec += " " + desktop_exec_argument(a, false);
  std::ostringstream o;
  o << "[Desktop Entry]\n"
    << "Type=Application\n"
    << "Name=Morrowen\n"
    << "Comment=Morrowen \u2014 a folder time machine. Snapshot folders, rewind, restore.\n"
    << "Exec=" << exec << "\n"
    << "Icon=com.velmarquisto.morrowen\n"
    << "Terminal=false\n"
    << "X-GNOME-Autostart-enabled=true\n";
  return o.str();
}

fs::path current_program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  // Without a readable /proc link, the name is resolved against the current directory.
  return fs::absolute("morrowen", ec);
}

}  // namespace morrowen
