#include "core/beneath.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>

namespace morrowen {
namespace {

// Whether the kernel has openat2: learnt from the first call that says ENOSYS.
std::atomic<bool> g_no_openat2{false};

// Closes a descriptor it owns when it goes away, keeping errno as it was.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() { reset(-1); }
  void reset(int next) {
    if (fd >= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
    }
    fd = next;
  }
};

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

}  // namespace

bool is_plain_relative_path(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view c = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_resource_errno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENAMETOOLONG;
}

int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  if (!is_plain_relative_path(rel)) {
    errno = EINVAL;
    return -1;
  }
  flags |= O_NOFOLLOW | O_CLOEXEC;
  bool use_openat2 = !g_no_openat2.load(std::memory_order_relaxed);
  OwnedFd held;  // the directory the next piece is opened from, when it is not dir_fd
  std::size_t start = 0;
  std::string piece;
  for (;;) {
    const std::size_t end = piece_end(rel, start, use_openat2);
    const bool last = end == rel.size();
    piece.assign(rel.substr(start, end - start));
    const int from = held.fd >= 0 ? held.fd : dir_fd;
    // Directories on the way are opened for path walking only: search permission is enough.
    const int piece_flags = last ? flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const mode_t piece_mode = last ? mode : 0;
    int fd = -1;
    if (use_openat2) {
      fd = openat2_beneath(from, piece.c_str(), piece_flags, piece_mode);
      if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == E2BIG)) {
        // No openat2 here (or a sandbox that refuses it): go on one component at a time from
        // where we are. A genuine EPERM is answered again by openat.
        if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
        use_openat2 = false;
        continue;
      }
    } else {
      fd = takes_mode(piece_flags) ? ::openat(from, piece.c_str(), piece_flags, piece_mode)
                                   : ::openat(from, piece.c_str(), piece_flags);
    }
    if (fd < 0) return -1;  // `held` closes, errno kept
    if (last) return fd;
    held.reset(fd);
    start = end + 1;
  }
}

int open_parent_beneath(int dir_fd, std::string_view rel, std::string* name, int flags) {
  if (!is_plain_relative_path(rel)) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) {
    const int fd = ::openat(dir_fd, ".", flags | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && name) name->assign(rel);
    return fd;
  }
  const int fd = open_beneath(dir_fd, rel.substr(0, slash), flags | O_DIRECTORY);
  if (fd >= 0 && name) name->assign(rel.substr(slash + 1));
  return fd;
}

}  // namespace morrowen
