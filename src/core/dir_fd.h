#pragma once
// Folders reached below an open folder, for the restores: put-back, go-back and saving a copy write,
// create and delete relative to directory descriptors, so neither the length of a path nor the depth
// of a tree has a limit, and no symbolic link below the folder is ever followed.
//
// A relative path here is made of plain names joined by "/" (no empty, "." or ".." component). Each
// call holds at most two descriptors at once whatever the depth: a level is opened relative to the
// one above it, which is then closed. Where the kernel has openat2, a stretch of up to 4,095 bytes of
// the path is resolved in one call with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS; otherwise one name at
// a time with O_NOFOLLOW. Either way a link on the way fails the call with ELOOP.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace morrowen {

// An owned file descriptor, closed when it goes away.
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
  void reset();
  // Closes now and answers close's result (a delayed write error can surface there).
  int close();

 private:
  int fd_ = -1;
};

// A folder opened below another one, or the errno that kept it from opening: ELOOP when a
// component is a symbolic link, ENOENT when one is missing, ENOTDIR when one is not a folder.
struct OpenedDir {
  UniqueFd fd;
  int err = 0;
  bool ok() const { return err == 0; }
};

// Opens the folder at `path` (links followed, as the user gave it) as the base of the calls below.
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Opens the folder `rel` below the open folder `base`; "" opens `base` itself again.
OpenedDir open_below(int base, std::string_view rel);

// Like open_below, creating every missing folder on the way (permission bits 0777 less the umask).
OpenedDir make_dirs_below(int base, std::string_view rel);

// The folder part and the last name of a relative path: "a/b/c" → {"a/b", "c"}, "c" → {"", "c"}.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel);

// The last folder opened, kept for the next item in the same folder: a go-back or a copy visits
// the files of one folder one after the other. Not thread-safe; one per thread.
class DirCache {
 public:
  // The folder `rel` below `base`, created on the way when `create` is set. The answer stays valid
  // until the next call.
  const OpenedDir& get(int base, std::string_view rel, bool create);
  void clear();

 private:
  std::string rel_;
  OpenedDir dir_;
  bool have_ = false;
};

// Test seam: false resolves name by name, as on a kernel without openat2; true tries openat2 again.
namespace dir_fd_testing {
void set_openat2(bool on);
}  // namespace dir_fd_testing

}  // namespace morrowen
