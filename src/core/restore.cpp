#include "core/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "core/folders.h"
#include "core/home.h"
#include "core/settings.h"
#include "core/snapshot.h"
#include "core/store.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInsideFolder = "that isn’t a file inside this folder";
constexpr const char* kFolderGone = "the folder isn’t there any more — was it moved or renamed?";

// The names of a relative path, empty and "." components passed over.
std::vector<std::string_view> plain_names(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view c = rel.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

// Whether a write or deletion at folder/rel stays inside the folder: no component below the folder
// on the way to the item may be a symbolic link (a link there could point anywhere). With
// `include_last` the item itself must not be a link either. Components that do not exist yet are
// fine: whatever creates them creates real folders.
bool stays_inside(const fs::path& folder, std::string_view rel, bool include_last) {
  const auto names = plain_names(rel);
  const std::size_t checked = include_last ? names.size() : (names.empty() ? 0 : names.size() - 1);
  fs::path p = folder;
  for (std::size_t i = 0; i < checked; ++i) {
    p /= std::string(names[i]);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return true;  // nothing there: nothing below it exists either
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;  // a file in the way: creating below it fails by itself
  }
  return true;
}

// The relative path is acceptable and reaches no further than the folder.
bool safe_target(const fs::path& folder, std::string_view rel, bool include_last) {
  return is_path_inside_folder(rel) && stays_inside(folder, rel, include_last);
}

Status create_dir_all(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::from_errno(ec.value());
  return {};
}

bool is_regular_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The components of an absolute or relative folder path: "/" first when absolute, then the names;
// empty components and "." components after the first are dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = j + 1;
  }
  return out;
}

// The folder that holds `path`, or none for the root or an empty path.
std::optional<fs::path> parent_of(std::string_view path) {
  const auto comps = components(path);
  if (comps.empty() || (comps.size() == 1 && comps[0] == "/")) return std::nullopt;
  fs::path out;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) out /= std::string(comps[i]);
  return out;  // empty for a lone relative name
}

// taken_at as local time "%Y-%m-%d %H.%M"; empty outside the years 1 to 9999.
std::string local_time_text(std::int64_t taken_at_ms) {
  std::int64_t secs = taken_at_ms / 1000;
  if (taken_at_ms % 1000 < 0) secs -= 1;  // round toward the past
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  // Only four-digit years make a sensible name; further out the formatter refuses.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &tm);
  return std::string(buf, n);
}

}  // namespace

bool is_path_inside_folder(std::string_view rel) {
  if (rel.empty() || rel[0] == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;
  if (rel == "." || rel.starts_with("./")) return false;
  for (std::string_view c : plain_names(rel))
    if (c == "..") return false;
  return true;
}

std::optional<RemovalItem> next_entry_to_remove(RemovalCursor& cursor) {
  while (cursor.it != cursor.current->end()) {
    const std::string& path = cursor.it->first;
    const SnapshotEntry& e = cursor.it->second;
    ++cursor.it;
    if (cursor.target->empty()) return RemovalItem{path, e.kind};
    auto t = cursor.target->find(path);
    if (t == cursor.target->end() || t->second.kind != e.kind) return RemovalItem{path, e.kind};
  }
  return std::nullopt;
}

void sort_longest_path_first(std::vector<RemovalItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const RemovalItem& a, const RemovalItem& b) { return a.path.size() > b.path.size(); });
}

void sort_paths(std::vector<std::string>& paths) {
  // std::string compares its bytes as unsigned values, like memcmp.
  std::stable_sort(paths.begin(), paths.end());
}

Result<RestoreOutcome> restore_one_file(AppState& state, std::int64_t snapshot_id, std::string_view rel) {
  auto db = state.db.lock();
  const Settings settings = load_settings(*db);
  if (!is_path_inside_folder(rel)) return Error(kNotInsideFolder);

  MORROWEN_TRY(folder, folder_of_snapshot(*db, snapshot_id));
  if (!folder.exists) return Error(kFolderGone);
  const fs::path root = folder.path;
  const fs::path target = root / std::string(rel);
  MORROWEN_TRY(entries, load_entries(*db, snapshot_id));

  // A link below the folder on the way to the file could lead anywhere: refuse before anything is
  // recorded or touched.
  if (!stays_inside(root, rel, false)) return Error(kNotInsideFolder);

  const fs::path& store_root = state.blob_store->root;
  MORROWEN_TRY(pre, build_snapshot(*db, store_root, state.thumbs_dir, root, folder.id, "pre-restore", std::nullopt,
                                   settings.exclusions));
  (void)pre;

  auto found = entries.find(std::string(rel));
  if (found != entries.end() && found->second.hash) {
    if (!stays_inside(root, rel, false)) return Error(kNotInsideFolder);
    MORROWEN_TRY_STATUS(create_dir_all(target.parent_path()));
    if (!stays_inside(root, rel, false)) return Error(kNotInsideFolder);
    MORROWEN_TRY_STATUS(write_blob_to(store_root, *found->second.hash, target));
  } else if (is_regular_following_links(target)) {
    // unlink removes a link itself, never what it points to.
    if (::unlink(target.c_str()) != 0) return Error::from_errno(errno);
  }

  MORROWEN_TRY(after, build_snapshot(*db, store_root, state.thumbs_dir, root, folder.id, "rewind",
                                     std::optional<std::string>(std::string(rel)), settings.exclusions));
  (void)after;
  return RestoreOutcome{target.string(), false, {}};
}

Result<RewindOutcome> rewind_to_snapshot(AppState& state, std::int64_t snapshot_id) {
  auto db = state.db.lock();
  const Settings settings = load_settings(*db);
  MORROWEN_TRY(folder, folder_of_snapshot(*db, snapshot_id));
  if (!folder.exists) return Error(kFolderGone);
  const fs::path root = folder.path;
  const fs::path& store_root = state.blob_store->root;

  MORROWEN_TRY(target, load_entries(*db, snapshot_id));
  MORROWEN_TRY(pre_id, build_snapshot(*db, store_root, state.thumbs_dir, root, folder.id, "pre-restore",
                                      std::nullopt, settings.exclusions));
  MORROWEN_TRY(current, load_entries(*db, pre_id));

  std::vector<std::string> failed;

  // Removal, longest paths first so a folder's contents go before the folder.
  std::vector<RemovalItem> removals;
  RemovalCursor cursor(current, target);
  while (auto item = next_entry_to_remove(cursor)) removals.push_back(*item);
  sort_longest_path_first(removals);
  for (const RemovalItem& item : removals) {
    const fs::path full = root / std::string(item.path);
    if (item.kind == "dir") {
      // Only an empty folder goes; one that still holds an unrecorded item stays, unreported.
      if (safe_target(root, item.path, false)) (void)::rmdir(full.c_str());
      continue;
    }
    if (safe_target(root, item.path, false) && ::unlink(full.c_str()) == 0) continue;
    if (exists_following_links(full) || !safe_target(root, item.path, false))
      failed.emplace_back(item.path);
  }

  // Folders, parents before children.
  std::vector<std::string> dirs;
  for (const auto& [path, e] : target)
    if (e.kind == "dir") dirs.push_back(path);
  sort_paths(dirs);
  for (const std::string& rel : dirs) {
    if (!safe_target(root, rel, true) || !create_dir_all(root / rel).ok()) failed.push_back(rel);
  }

  // Files, skipping those already in place with the same content.
  for (const auto& [rel, e] : target) {
    if (e.kind != "file" || !e.hash) continue;
    const fs::path full = root / rel;
    auto now = current.find(rel);
    if (now != current.end() && now->second.hash == e.hash && is_regular_following_links(full)) continue;
    if (!safe_target(root, rel, false)) {
      failed.push_back(rel);
      continue;
    }
    if (full.has_parent_path() && !create_dir_all(full.parent_path()).ok()) {
      failed.push_back(rel);
      continue;
    }
    if (!safe_target(root, rel, false) || !write_blob_to(store_root, *e.hash, full).ok()) failed.push_back(rel);
  }

  MORROWEN_TRY(after, build_snapshot(*db, store_root, state.thumbs_dir, root, folder.id, "rewind", std::nullopt,
                                     settings.exclusions));
  (void)after;
  sort_paths(failed);
  return RewindOutcome{pre_id, std::move(failed)};
}

std::string copy_folder_name(std::string_view folder_name, std::int64_t taken_at_ms) {
  std::string out(folder_name);
  out += " (Morrowen copy, ";
  out += local_time_text(taken_at_ms);
  out += ")";
  return out;
}

Result<RestoreOutcome> copy_snapshot_to_new_folder(const Db& conn, const fs::path& store_root,
                                                   std::int64_t snapshot_id) {
  MORROWEN_TRY(folder, folder_of_snapshot(conn, snapshot_id));
  MORROWEN_TRY(st, conn.prepare("SELECT taken_at FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return Error("that moment no longer exists");
  MORROWEN_TRY(taken_at, st.col_int(0));
  MORROWEN_TRY(entries, load_entries(conn, snapshot_id));

  std::string name = "Folder";
  {
    const auto comps = components(folder.path);
    if (!comps.empty() && comps.back() != "/" && comps.back() != "." && comps.back() != "..")
      name = utf8_lossy(comps.back());
  }

  fs::path base;
  auto parent = parent_of(folder.path);
  struct stat pst {};
  if (parent && !parent->empty() && ::stat(parent->c_str(), &pst) == 0 && S_ISDIR(pst.st_mode)) {
    base = *parent;
  } else if (auto home = home_dir()) {
    base = *home / "Desktop";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }

  const std::string copy_name = copy_folder_name(name, taken_at);
  fs::path candidate = base / copy_name;
  for (std::uint64_t n = 2; exists_following_links(candidate); ++n)
    candidate = base / (copy_name + " " + std::to_string(n));

  MORROWEN_TRY_STATUS(create_dir_all(candidate));

  std::vector<std::string> failed;
  for (const auto& [rel, e] : entries) {
    if (e.kind != "dir" && !(e.kind == "file" && e.hash)) continue;
    if (!is_path_inside_folder(rel)) {
      failed.push_back(rel);
      continue;
    }
    const fs::path full = candidate / rel;
    if (e.kind == "dir") {
      if (!create_dir_all(full).ok()) failed.push_back(rel);
      continue;
    }
    if (!create_dir_all(full.parent_path()).ok() || !write_blob_to(store_root, *e.hash, full).ok())
      failed.push_back(rel);
  }
  sort_paths(failed);
  return RestoreOutcome{candidate.string(), false, std::move(failed)};
}

}  // namespace morrowen
