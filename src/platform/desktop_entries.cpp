#include "platform/desktop_entries.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/base/base_fd.h"
#include "platform/plain_text.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The "applications" folders in the order that gives a desktop-file id its entry: the user's data
// folder first, then the system's data folders.
std::vector<fs::path> application_dirs() {
  std::vector<fs::path> dirs;
  const auto absolute = [](const char* v) { return v && v[0] == '/'; };
  if (const char* home_data = std::getenv("XDG_DATA_HOME"); absolute(home_data)) {
    dirs.emplace_back(fs::path(home_data) / "applications");
  } else if (const char* home = std::getenv("HOME"); absolute(home)) {
    dirs.emplace_back(fs::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  const std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t j = list.find(':', i);
    if (j == std::string::npos) j = list.size();
    const std::string dir = list.substr(i, j - i);
    if (absolute(dir.c_str())) dirs.emplace_back(fs::path(dir) / "applications");
    i = j + 1;
  }
  return dirs;
}

// The locale suffixes to try for a localized key, best first ("de_AT@euro", "de_AT", "de@euro",
// "de"), from the locale that messages are shown in.
std::vector<std::string> message_locales() {
  const char* value = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value || std::string_view(value) == "C" || std::string_view(value) == "POSIX") return {};
  std::string loc = value;
  std::string modifier;
  if (auto at = loc.find('@'); at != std::string::npos) {
    modifier = loc.substr(at + 1);
    loc.erase(at);
  }
  if (auto dot = loc.find('.'); dot != std::string::npos) loc.erase(dot);
  std::string lang = loc;
  std::string country;
  if (auto us = loc.find('_'); us != std::string::npos) {
    lang = loc.substr(0, us);
    country = loc.substr(us + 1);
  }
  if (lang.empty() || lang == "C" || lang == "POSIX") return {};
  std::vector<std::string> out;
  if (!country.empty() && !modifier.empty()) out.push_back(lang + "_" + country + "@" + modifier);
  if (!country.empty()) out.push_back(lang + "_" + country);
  if (!modifier.empty()) out.push_back(lang + "@" + modifier);
  out.push_back(lang);
  return out;
}

// A value with the escapes of desktop entries undone ("\s", "\n", "\t", "\r", "\\").
std::string unescape_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      switch (v[++i]) {
        case 's': c = ' '; break;
        case 'n': c = '\n'; break;
        case 't': c = '\t'; break;
        case 'r': c = '\r'; break;
        case '\\': c = '\\'; break;
        default: out.push_back('\\'); c = v[i]; break;
      }
    }
    out.push_back(c);
  }
  return out;
}

// What one desktop entry says: its group "[Desktop Entry]" only.
struct DesktopEntry {
  std::string name;                 // the localized name, else Name; empty when it has none
  std::string startup_wm_class;
  bool hidden = false;              // Hidden=true: deleted, and it hides entries of the same id
};

// The text of a desktop entry file, or none when it is not a regular file or is over 1 MiB.
std::optional<std::string> read_entry_text(const fs::path& file) {
  constexpr off_t kMaxEntryBytes = 1 << 20;
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEntryBytes) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read_some(fd.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, const std::vector<std::string>& locales) {
  DesktopEntry e;
  std::string plain_name;
  std::size_t best = locales.size();  // index of the locale the name came from
  bool in_group = false;
  bool seen_group = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (in_group) break;  // the group is over
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, eq)));
    const auto value = [&] { return one_line(unescape_value(trim(line.substr(eq + 1)))); };
    if (key == "Name") {
      plain_name = value();
    } else if (key.starts_with("Name[") && key.ends_with("]")) {
      const std::string loc = key.substr(5, key.size() - 6);
      const auto index = static_cast<std::size_t>(std::find(locales.begin(), locales.end(), loc) - locales.begin());
      if (index < best) {
        best = index;
        e.name = value();
      }
    } else if (key == "StartupWMClass") {
      e.startup_wm_class = value();
    } else if (key == "Hidden") {
      e.hidden = value() == "true";
    }
  }
  if (!seen_group) return std::nullopt;
  if (e.name.empty()) e.name = plain_name;
  e.name = std::string(trim(e.name));
  return e;
}

std::optional<DesktopEntry> read_desktop_entry(const fs::path& file, const std::vector<std::string>& locales) {
  const auto text = read_entry_text(file);
  if (!text) return std::nullopt;
  return parse_desktop_entry(*text, locales);
}

// The entry's name for an id, looked up in the folders in order: the first folder holding the id
// decides (a hidden entry there hides the others).
std::optional<std::string> name_by_id(const std::vector<fs::path>& dirs, const std::string& id,
                                      const std::vector<std::string>& locales) {
  if (id.empty() || id.find('/') != std::string::npos || id == ".desktop") return std::nullopt;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    const fs::path file = dir / id;
    if (!fs::exists(file, ec)) continue;
    auto entry = read_desktop_entry(file, locales);
    if (!entry || entry->hidden || entry->name.empty()) return std::nullopt;
    return entry->name;
  }
  return std::nullopt;
}

// Every entry below the folders, subfolders included (their ids join the path with "-"), visited
// in the order that decides between entries of one id; the visitor answers true to stop.
template <typename Visit>
void for_each_entry(const std::vector<fs::path>& dirs, Visit visit) {
  constexpr int kMaxDepth = 4;
  constexpr int kMaxFiles = 10'000;
  int files = 0;
  std::unordered_set<std::string> seen_ids;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
      if (!it->is_regular_file(ec) || it->path().extension() != ".desktop") continue;
      if (++files > kMaxFiles) return;
      std::string id = it->path().lexically_relative(dir).string();
      std::replace(id.begin(), id.end(), '/', '-');
      if (!seen_ids.insert(id).second) continue;  // shadowed by an entry of a folder before
      if (visit(id, it->path())) return;
    }
  }
}

}  // namespace

std::optional<std::string> desktop_entry_name(const AppWindowIds& w) {
  const std::vector<fs::path> dirs = application_dirs();
  const std::vector<std::string> locales = message_locales();
  std::vector<std::string> ids;
  if (!w.gtk_application_id.empty()) ids.push_back(w.gtk_application_id + ".desktop");
  for (const std::string& c : {w.wm_class, w.wm_instance}) {
    if (c.empty()) continue;
    ids.push_back(c + ".desktop");
    ids.push_back(lower_ascii(c) + ".desktop");
  }
  for (const std::string& id : ids)
    if (auto n = name_by_id(dirs, id, locales)) return n;
  if (ids.empty()) return std::nullopt;

  // Ids of entries in subfolders, and StartupWMClass, need every entry read.
  std::optional<std::string> found;
  for_each_entry(dirs, [&](const std::string& id, const fs::path& file) {
    const bool id_matches = std::find(ids.begin(), ids.end(), id) != ids.end();
    if (!id_matches && w.wm_class.empty() && w.wm_instance.empty()) return false;
    const auto text = read_entry_text(file);
    // Most entries name no window class: those are not parsed at all.
    if (!text || (!id_matches && text->find("StartupWMClass") == std::string::npos)) return false;
    auto entry = parse_desktop_entry(*text, locales);
    if (!entry || entry->hidden || entry->name.empty()) return false;
    const std::string& swc = entry->startup_wm_class;
    if (id_matches || (!swc.empty() && (swc == w.wm_class || swc == w.wm_instance))) {
      found = entry->name;
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace morrowen
