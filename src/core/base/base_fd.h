#pragma once
// The owned file descriptor that the engine and the shell hold every descriptor in, and whole
// reads and writes on descriptors.

#include <sys/types.h>

#include <cstddef>
#include <utility>

#include "core/base/error.h"

namespace morrowen {

// An owned file descriptor, closed when it goes away. Closing keeps errno as it was, so a failed
// call's errno survives the descriptors given up on the way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what it holds (errno kept) and holds `fd` instead.
  void reset(int fd = -1);
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and answers close's result (a delayed write error can surface there).
  int close();

 private:
  int fd_ = -1;
};

// read(2) and pread(2), repeated when interrupted: the byte count, or -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t n);
ssize_t pread_some(int fd, void* buf, std::size_t n, off_t at);
// Writes all n bytes (from offset `at` for pwrite_all): an interrupted write is repeated, and one
// that takes nothing fails with EIO. Fails with the OS error otherwise.
Status write_all(int fd, const void* p, std::size_t n);
Status pwrite_all(int fd, const void* p, std::size_t n, off_t at);

// True for the errors that say the process ran out of something rather than that an item is
// missing or unreadable: EMFILE, ENFILE, ENOMEM, ENAMETOOLONG. A walk or a store that meets one of
// them cannot tell what it missed.
bool is_resource_errno(int err);

}  // namespace morrowen
