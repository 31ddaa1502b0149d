#include "core/base/beneath.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "core/base/reach_folder.h"

namespace morrowen {
namespace {

// Cleared for good once the kernel says it has no openat2 (or by the test seam).
std::atomic<bool> g_openat2{true};

// Directories on the way are opened for path walking only: search permission is enough.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int openat2_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  // openat ignores the flags that mean nothing with O_PATH; openat2 refuses them.
  if (flags & O_PATH) flags &= O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
  how.mode = takes_mode(flags) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, path, &how, sizeof how));
}

// Whether openat2's refusal says nothing about the path, so the same stretch is opened name by
// name instead: no openat2 here (ENOSYS, E2BIG), a sandbox that refuses it (EPERM; a genuine EPERM
// is answered again by openat), or a resolution it would not finish (EAGAIN after a rename raced
// with it, EXDEV). ENOTDIR joins them: only the walk name by name can tell a link from a file.
bool openat2_passes(int err) {
  return err == ENOSYS || err == E2BIG || err == EPERM || err == EAGAIN || err == EXDEV || err == ENOTDIR;
}

// One name directly inside `from`, its link never followed. A link refused as "not a directory"
// (O_DIRECTORY met the link itself) reads as ELOOP, like any other link.
int open_name(int from, const char* name, int flags, mode_t mode) {
  const int fd = takes_mode(flags) ? ::openat(from, name, flags, mode) : ::openat(from, name, flags);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

// The end (an index into rel) of the next piece that starts at `start`: the whole rest when it fits
// one call, else as many whole components as fit. One component at a time without openat2, since
// openat would follow a link met inside a longer piece.
std::size_t piece_end(std::string_view rel, std::size_t start, bool whole_runs) {
  const std::size_t next_slash = rel.find('/', start);
  if (!whole_runs) return next_slash == std::string_view::npos ? rel.size() : next_slash;
  if (rel.size() - start < PATH_MAX) return rel.size();
  const std::size_t slash = rel.rfind('/', start + PATH_MAX - 1);
  // A single component longer than a path can be: let the kernel refuse it.
  if (slash == std::string_view::npos || slash < start) {
    return next_slash == std::string_view::npos ? rel.size() : next_slash;
  }
  return slash;
}

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

OpenedDir opened(UniqueFd fd) {
  OpenedDir out;
  out.err = fd.valid() ? 0 : errno;
  out.fd = std::move(fd);
  return out;
}

}  // namespace

UniqueFd open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  if (!is_plain_relative_path(rel)) {
    errno = EINVAL;
    return {};
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  bool whole_runs = g_openat2.load(std::memory_order_relaxed);
  UniqueFd held;  // the directory the next piece is opened from, when it is not dir_fd
  std::size_t start = 0;
  std::string piece;
  for (;;) {
    const std::size_t end = piece_end(rel, start, whole_runs);
    const bool last = end == rel.size();
    piece.assign(rel.substr(start, end - start));
    const int from = held.valid() ? held.get() : dir_fd;
    const int piece_flags = last ? flags : kWayFlags;
    const mode_t piece_mode = last ? mode : 0;
    int fd = -1;
    if (whole_runs) {
      fd = openat2_beneath(from, piece.c_str(), piece_flags, piece_mode);
      if (fd < 0 && openat2_passes(errno)) {
        // Nothing was opened or created: go on name by name from where we are.
        if (errno == ENOSYS || errno == E2BIG) g_openat2.store(false, std::memory_order_relaxed);
        whole_runs = false;
        continue;
      }
    } else {
      fd = open_name(from, piece.c_str(), piece_flags, piece_mode);
    }
    if (fd < 0) return {};  // `held` closes, errno kept
    if (last) return UniqueFd(fd);
    held.reset(fd);
    start = end + 1;
  }
}

UniqueFd open_parent_beneath(int dir_fd, std::string_view rel, std::string* name, int flags) {
  if (!is_plain_relative_path(rel)) {
    errno = EINVAL;
    return {};
  }
  const auto [parent, last] = split_last(rel);
  UniqueFd fd = parent.empty() ? UniqueFd(::openat(dir_fd, ".", flags | O_DIRECTORY | O_CLOEXEC))
                               : open_beneath(dir_fd, parent, flags | O_DIRECTORY);
  if (fd.valid() && name) name->assign(last);
  return fd;
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  ReachedFolder reached = reach_folder(path.native());
  if (reached.ok()) return std::move(reached.fd);
  if (is_resource_errno(reached.err)) return Error::from_errno(reached.err);
  Error cause = reached.others_link ? Error("a link another user owns lies on the way")
                                    : Error::from_errno(reached.err);
  return std::move(cause).context(kFolderGoneMessage).with_code(ErrorCode::kNotFound);
}

OpenedDir open_below(int base, std::string_view rel) {
  if (rel.empty()) return opened(UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0)));
  return opened(open_beneath(base, rel, kFolderFlags));
}

OpenedDir make_dirs_below(int base, std::string_view rel, MadeFolders* made) {
  OpenedDir whole = open_below(base, rel);
  if (whole.err != ENOENT) return whole;
  // Something on the way is missing: name by name from the base, making what is not there. A name
  // made by someone else meanwhile is fine; whatever is there is opened as any folder is.
  UniqueFd cur;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string name(rel.substr(i, j - i));
    const int from = cur.valid() ? cur.get() : base;
    UniqueFd next = open_beneath(from, name, kFolderFlags);
    if (!next.valid() && errno == ENOENT) {
      const bool ours = ::mkdirat(from, name.c_str(), made ? 0700 : 0777) == 0;
      if (!ours && errno != EEXIST) return opened(UniqueFd());
      next = open_beneath(from, name, kFolderFlags);
      struct stat st {};
      if (ours && made && next.valid() && ::fstat(next.get(), &st) == 0) made->add(rel.substr(0, j), st);
    }
    if (!next.valid()) return opened(UniqueFd());
    cur = std::move(next);
    i = j + 1;
  }
  return opened(std::move(cur));
}

void MadeFolders::add(std::string_view rel, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  std::lock_guard lock(mu_);
  made_.push_back(Made{std::string(rel), st.st_dev, st.st_ino});
}

bool MadeFolders::empty() const {
  std::lock_guard lock(mu_);
  return made_.empty();
}

void MadeFolders::finish(int base, const std::function<std::uint32_t(std::string_view rel)>& bits_for) {
  std::vector<Made> made;
  {
    std::lock_guard lock(mu_);
    made.swap(made_);
  }
  // A folder's path is longer than its parent's: longest first is deepest first.
  std::stable_sort(made.begin(), made.end(),
                   [](const Made& a, const Made& b) { return a.rel.size() > b.rel.size(); });
  for (const Made& m : made) {
    // Read access, not O_PATH: fchmod refuses an O_PATH descriptor. The folder is still 0700.
    const UniqueFd fd = open_beneath(base, m.rel, O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino ||
        st.st_uid != ::geteuid())
      continue;
    const mode_t bits = static_cast<mode_t>(bits_for(m.rel) & 0777) | (st.st_mode & S_ISGID);
    (void)::fchmod(fd.get(), bits);
  }
}

namespace {

// The device and inode of the folder at `rel` below `base` now, links never followed.
bool identity_below(int base, std::string_view rel, dev_t* dev, ino_t* ino) {
  const UniqueFd fd = open_beneath(base, rel, kFolderFlags);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

}  // namespace

void DirCache::open(int base, std::string_view rel, bool create) {
  dir_ = create ? make_dirs_below(base, rel, made_) : open_below(base, rel);
  rel_.assign(rel);
  have_ = true;
  struct stat st {};
  if (dir_.ok() && ::fstat(dir_.fd.get(), &st) != 0) dir_ = opened(UniqueFd());
  dev_ = st.st_dev;
  ino_ = st.st_ino;
}

const OpenedDir& DirCache::get(int base, std::string_view rel, bool create) {
  if (have_ && dir_.ok() && rel_ == rel) return dir_;
  open(base, rel, create);
  return dir_;
}

const OpenedDir& DirCache::get_in_place(int base, std::string_view rel, bool create) {
  if (have_ && dir_.ok() && rel_ == rel && in_place(base)) return dir_;
  open(base, rel, create);
  return dir_;
}

bool DirCache::in_place(int base) const {
  if (!have_ || !dir_.ok()) return false;
  // The base itself: the descriptor is the base's own folder, wherever that is.
  if (rel_.empty()) return true;
  dev_t dev = 0;
  ino_t ino = 0;
  return identity_below(base, rel_, &dev, &ino) && dev == dev_ && ino == ino_;
}

void DirCache::clear() {
  have_ = false;
  dir_ = OpenedDir{};
  rel_.clear();
}

namespace beneath_testing {
void set_openat2(bool on) { g_openat2.store(on, std::memory_order_relaxed); }
}  // namespace beneath_testing

}  // namespace morrowen
