/*
 * Keeps a descriptor with a single owner and hides short and interrupted transfers. Both
 * whole-buffer writers share one loop, with a negative offset choosing write over pwrite, while
 * the readers repeat only on EINTR and may answer fewer bytes than asked.
 */
#include "core/base/base_fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace morrowen {
namespace {

// write(2) when `at` is negative, else pwrite(2) from `at` on, until all of it is written.
Status write_from(int fd, const void* data, std::size_t n, off_t at) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    if (w == 0) return Error::from_errno(EIO);  // "failed to write whole buffer"
    // A short write moves all three along: 10 bytes at offset 100 of which 4 are taken leave 6 to
    // write at 104.
    p += w;
    n -= static_cast<std::size_t>(w);
    if (at >= 0) at += w;
  }
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(std::exchange(o.fd_, -1));
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int UniqueFd::close() {
  // The member becomes -1 before the close, so the destructor cannot close the same number again
  // after it has been reused.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

ssize_t read_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

ssize_t pread_some(int fd, void* buf, std::size_t n, off_t at) {
  for (;;) {
    const ssize_t r = ::pread(fd, buf, n, at);
    if (r >= 0 || errno != EINTR) return r;
  }
}

Status write_all(int fd, const void* p, std::size_t n) { return write_from(fd, p, n, -1); }
Status pwrite_all(int fd, const void* p, std::size_t n, off_t at) { return write_from(fd, p, n, at); }

bool is_resource_errno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENAMETOOLONG;
}

}  // namespace morrowen
