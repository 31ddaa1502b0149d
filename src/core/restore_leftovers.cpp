/*
 * Cleans up the temporary files that a restore leaves behind in a folder when it is cut off. A
 * RestoreMarker keeps the folder's path in a file under the data folder while the restore runs and
 * unlinks it when destroyed, so a marker found later tells clean_after_cut_off_restores which
 * folder to walk. A file is removed only if it has the temporary name form, is a regular file and
 * has a change time no earlier than the marker's. Separately, a restore can collect such names
 * through g_seen as a walk reports them and pass them to remove_restore_temporaries, which applies
 * the same tests.
 */
#include "core/restore_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "core/beneath.h"
#include "core/snapshot.h"
#include "core/thumbs.h"
#include "core/walk.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTail = ".morrowen-";

// The collector of the restore running now. Moments and restores hold `db` for their whole run, so
// while a restore's collector is set, the only walk that reports is that of its own safety moment,
// on whichever thread the walk runs.
std::mutex g_seen_mutex;
SeenRestoreTemporaries* g_seen = nullptr;

void sync_folder(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The folder path a marker holds, or none when it cannot be read.
std::optional<std::string> read_marker(int dir_fd, const char* name) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a link; fstat
  // then admits only a regular file of 1 byte to 1 MiB.
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > (1 << 20))
    return std::nullopt;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t r = read_some(fd.get(), text.data() + got, text.size() - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  text.resize(got);
  if (text.empty() || text[0] != '/') return std::nullopt;
  return text;
}

// Equal times count as after: with `since` at 10 s 500 ns, 10 s 500 ns and 11 s 0 ns pass, 10 s
// 499 ns does not.
bool at_or_after(const struct timespec& t, const struct timespec& since) {
  return t.tv_sec != since.tv_sec ? t.tv_sec > since.tv_sec : t.tv_nsec >= since.tv_nsec;
}

std::optional<struct timespec> marker_time_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The change time is used because, unlike the modification time, a program cannot set it to a
  // chosen value through utimensat.
  return st.st_ctim;
}

// Walks the folder and removes the leftovers of the marker of time `since` in it.
std::size_t clean_folder(const std::string& folder, const struct timespec& since) {
  auto fd = open_folder(folder);
  if (!fd.ok()) return 0;
  // Paths are gathered first and unlinked after the walk, so the tree does not change under it.
  std::vector<std::string> found;
  walk_tree(folder, [&](const WalkItem& item) -> WalkStep {
    if (item.is_root()) return WalkStep::kContinue;
    // Restores never write where moments never look.
    if (is_excluded_name(item.name())) return WalkStep::kSkip;
    if (!item.is_dir() && is_restore_temporary_name(item.name())) found.emplace_back(item.rel());
    return WalkStep::kContinue;
  });
  return remove_restore_temporaries(fd->get(), found, since);
}

}  // namespace

// Accepts ".", a non-empty UTF-8 name, kTail and 1 to 20 digits. In ".a.txt.morrowen-12" the tail
// is found at 6, the digits are "12" and the inner name is "a.txt". The last tail counts, so the
// inner name may itself contain one.
bool is_restore_temporary_name(std::string_view name) {
  if (name.size() < 1 + 1 + kTail.size() + 1 || name[0] != '.') return false;
  const std::size_t tail = name.rfind(kTail);
  if (tail == std::string_view::npos || tail < 2) return false;
  const std::string_view digits = name.substr(tail + kTail.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const std::string_view inner = name.substr(1, tail - 1);
  return inner.find('/') == std::string_view::npos && is_valid_utf8(inner);
}

std::optional<struct timespec> restore_marker_time(const fs::path& data_folder, std::int64_t folder_id) {
  const fs::path marker = restore_markers_folder(data_folder) / std::to_string(folder_id);
  return marker_time_at(AT_FDCWD, marker.c_str());
}

bool is_restore_leftover(int dir_fd, std::string_view name, const struct timespec& since) {
  if (!is_restore_temporary_name(name)) return false;
  const std::string n(name);
  struct stat st {};
  return ::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         at_or_after(st.st_ctim, since);
}

void saw_restore_temporary(std::string_view rel) {
  std::lock_guard lock(g_seen_mutex);
  if (g_seen) g_seen->paths.emplace_back(rel);
}

// Collectors nest: each remembers the one it replaces and its destructor puts that back, so they
// must be destroyed in reverse order of creation.
SeenRestoreTemporaries::SeenRestoreTemporaries() {
  std::lock_guard lock(g_seen_mutex);
  outer_ = g_seen;
  g_seen = this;
}

SeenRestoreTemporaries::~SeenRestoreTemporaries() {
  std::lock_guard lock(g_seen_mutex);
  g_seen = outer_;
}

std::size_t remove_restore_temporaries(int folder_fd, const std::vector<std::string>& rels,
                                       const std::optional<struct timespec>& since) {
  // Without a marker time nothing can be told apart from a user's own file of such a name, so
  // nothing is removed.
  if (!since) return 0;
  std::size_t removed = 0;
  DirCache dirs;
  for (const std::string& rel : rels) {
    const auto [parent, name_view] = split_last(rel);
    if (!is_restore_temporary_name(name_view)) continue;
    const OpenedDir& dir = dirs.get(folder_fd, parent, false);
    if (!dir.ok() || !is_restore_leftover(dir.fd.get(), name_view, *since)) continue;
    const std::string name(name_view);
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

fs::path restore_markers_folder(const fs::path& data_folder) { return data_folder / "restoring"; }

RestoreMarker::RestoreMarker(fs::path data_folder, std::int64_t folder_id)
    : path_(restore_markers_folder(data_folder) / std::to_string(folder_id)) {}

RestoreMarker::~RestoreMarker() {
  if (written_) ::unlink(path_.c_str());
}

void RestoreMarker::begin(const fs::path& folder_path) {
  if (written_) return;
  // Read before the open below, whose O_TRUNC would move the change time of a marker already
  // there.
  earlier_ = marker_time_at(AT_FDCWD, path_.c_str());
  const fs::path folder = path_.parent_path();
  // Syncing the parent makes the new folder's own entry last through a crash.
  if (::mkdir(folder.c_str(), 0777) == 0) sync_folder(folder.parent_path());
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return;
  written_ = true;  // from here on it is removed again, whatever happens
  if (!write_all(fd.get(), folder_path.c_str(), folder_path.native().size()).ok()) return;
  ::fsync(fd.get());
  fd.reset();
  // The fsync above covers the marker's content; its name in the folder needs this one.
  sync_folder(folder);
}

// Every marker found is taken as left by a cut-off restore, with no test for one still running, so
// call this while no restore runs.
std::size_t clean_after_cut_off_restores(const fs::path& data_folder) {
  const fs::path folder = restore_markers_folder(data_folder);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, &::closedir);
  // Names are copied out first because the loop below unlinks entries of the folder being read.
  std::vector<std::string> markers;
  for (const dirent* e; (e = ::readdir(d)) != nullptr;) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") markers.emplace_back(name);
  }
  std::size_t removed = 0;
  for (const std::string& name : markers) {
    const auto since = marker_time_at(::dirfd(d), name.c_str());
    const auto path = read_marker(::dirfd(d), name.c_str());
    if (since && path) removed += clean_folder(*path, *since);
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  return removed;
}

}  // namespace morrowen
