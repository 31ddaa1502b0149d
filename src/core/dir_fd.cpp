#include "core/dir_fd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace morrowen {
namespace {

constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// Cleared for good once the kernel (or a sandbox's filter) refuses openat2.
std::atomic<bool> g_openat2{true};

// The flags of every folder opened below a base: never through a link, never out of the base.
int openat2_beneath(int base, const char* rel) {
  struct open_how how {};
  how.flags = kDirFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, base, rel, &how, sizeof how));
}

bool plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Why `name` below `dir` could not be opened as a folder: a link reads as ELOOP whatever the open
// call said about it.
int classify(int dir, const std::string& name, int err) {
  if (err != ENOTDIR && err != ELOOP) return err;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// One level: the folder `name` directly inside `dir`, optionally created first.
int open_one(int dir, const std::string& name, bool create, int& err) {
  int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      err = errno;
      return -1;
    }
    fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  }
  if (fd < 0) {
    err = classify(dir, name, errno);
    return -1;
  }
  // O_PATH | O_NOFOLLOW opens a link itself rather than failing: make sure it is a folder.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    ::close(fd);
    return -1;
  }
  return fd;
}

// Walks `rel` one name at a time from `base`.
OpenedDir walk_names(int base, std::string_view rel, bool create) {
  OpenedDir out;
  UniqueFd cur;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string name(rel.substr(i, j - i));
    const int fd = open_one(cur.valid() ? cur.get() : base, name, create, out.err);
    if (fd < 0) return out;
    cur = UniqueFd(fd);
    i = j + 1;
  }
  out.fd = std::move(cur);
  return out;
}

// Resolves `rel` in stretches short enough for one openat2 call each. Answers false when openat2
// is not available, so the caller walks name by name instead.
bool resolve_stretches(int base, std::string_view rel, OpenedDir& out) {
  UniqueFd cur;
  std::size_t i = 0;
  while (i < rel.size()) {
    // The longest stretch of whole names that fits in PATH_MAX with its NUL.
    std::size_t end = rel.size();
    if (end - i > PATH_MAX - 1) {
      end = rel.rfind('/', i + PATH_MAX - 1);
      if (end == std::string_view::npos || end <= i) {
        out.err = ENAMETOOLONG;
        return true;
      }
    }
    const std::string stretch(rel.substr(i, end - i));
    const int fd = openat2_beneath(cur.valid() ? cur.get() : base, stretch.c_str());
    if (fd < 0) {
      const int err = errno;
      if (err == ENOSYS || err == EPERM || err == E2BIG || err == EAGAIN || err == EXDEV) {
        if (err != EAGAIN && err != EXDEV) g_openat2.store(false, std::memory_order_relaxed);
        return false;
      }
      out.err = err;
      return true;
    }
    cur = UniqueFd(fd);
    i = end + 1;
  }
  out.fd = std::move(cur);
  return true;
}

bool valid_relative(std::string_view rel) {
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (!plain_name(rel.substr(i, j - i))) return false;
    i = j + 1;
  }
  return rel.find('\0') == std::string_view::npos;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int UniqueFd::close() {
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

Result<UniqueFd> open_folder(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kDirFlags));
  if (!fd.valid()) return Error::from_errno(errno);
  return fd;
}

OpenedDir open_below(int base, std::string_view rel) {
  OpenedDir out;
  if (rel.empty()) {
    out.fd = UniqueFd(::fcntl(base, F_DUPFD_CLOEXEC, 0));
    if (!out.fd.valid()) out.err = errno;
    return out;
  }
  if (!valid_relative(rel)) {
    out.err = EINVAL;
    return out;
  }
  if (g_openat2.load(std::memory_order_relaxed) && resolve_stretches(base, rel, out)) {
    // openat2 cannot tell a link from other refusals by itself in every case; classify as the
    // name-by-name walk does.
    if (out.err == ENOTDIR) return walk_names(base, rel, false);
    return out;
  }
  return walk_names(base, rel, false);
}

OpenedDir make_dirs_below(int base, std::string_view rel) {
  OpenedDir out = open_below(base, rel);
  if (out.err != ENOENT) return out;
  return walk_names(base, rel, true);
}

std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

const OpenedDir& DirCache::get(int base, std::string_view rel, bool create) {
  if (have_ && dir_.ok() && rel_ == rel) return dir_;
  dir_ = create ? make_dirs_below(base, rel) : open_below(base, rel);
  rel_.assign(rel);
  have_ = true;
  return dir_;
}

namespace dir_fd_testing {
void set_openat2(bool on) { g_openat2.store(on, std::memory_order_relaxed); }
}  // namespace dir_fd_testing

void DirCache::clear() {
  have_ = false;
  dir_ = OpenedDir{};
  rel_.clear();
}

}  // namespace morrowen
