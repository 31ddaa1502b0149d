#pragma once
// Reaching what lies below an open folder without ever leaving it.
//
// A protected folder is walked, read and written relative to directory descriptors, never by
// absolute path: a path of any length works (the kernel refuses paths of 4,096 bytes or more), the
// depth of a tree has no limit, and a directory swapped for a symbolic link while we work is never
// followed out of the folder. The folder itself is opened by its absolute path only through
// open_folder: no link that another user owns is followed on the way (reach_folder.h), so such a
// link at the folder's name or above it leads nowhere, and the folder counts as gone.
//
// The paths these routines take are plain relative paths (is_plain_relative_path, base_path.h).
// Every component is resolved without following a symbolic link, the last one included. One
// routine does the resolving: the kernel's openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS takes
// up to 4,095 bytes of the path per call where it exists; elsewhere (and for the rest of a call in
// which openat2 gave up on a stretch) the path is opened name by name, each name relative to the
// directory opened before it. At most two descriptors are open at any time during a call, and only
// the answered one stays open.
//
// What a refusal says, whichever way the path was resolved:
//   EINVAL   the path is not plain
//   ELOOP    a component is a symbolic link (on the way or at the end; never ENOTDIR for a link)
//   ENOTDIR  a component on the way, or a last one opened with O_DIRECTORY, is something else
//   ENOENT   a component is missing
// and any other error of openat. Safe on any thread.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/base_fd.h"
#include "core/base/base_path.h"
#include "core/base/error.h"

namespace morrowen {

// Opens `rel` below the directory open at `dir_fd` (O_PATH descriptors are fine) with `flags` as
// for openat (O_NOFOLLOW and O_CLOEXEC are always added; `mode` is used with O_CREAT or O_TMPFILE).
// Directories on the way need only search permission. Answers an invalid descriptor with errno set
// on failure (see above). With O_PATH and without O_DIRECTORY, a link at the end is opened itself.
UniqueFd open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode = 0);

// Opens the directory that holds the last component of `rel` (O_DIRECTORY added to `flags`; pass
// O_PATH for a descriptor that only serves the *at calls, O_RDONLY for one that can also be listed
// or synced) and puts that last component into `*name`. For a one-component path the directory is
// `dir_fd` itself, opened anew. Fails as open_beneath does.
//
// With it, anything can be done to an item of a folder without a path: fstatat, unlinkat,
// renameat, mkdirat, linkat or openat (with O_NOFOLLOW) on (the answered descriptor, *name).
UniqueFd open_parent_beneath(int dir_fd, std::string_view rel, std::string* name, int flags = O_PATH);

// Folders below an open folder, as the restores reach them: put-back, go-back and saving a copy
// write, create and delete relative to these descriptors (O_PATH).

// A folder opened below another one, or the errno that kept it from opening (see above).
struct OpenedDir {
  UniqueFd fd;
  int err = 0;
  bool ok() const { return err == 0; }
};

// What a protected folder that cannot be reached counts as: gone.
inline constexpr const char* kFolderGoneMessage = "the folder isn’t there any more — was it moved or renamed?";

// Opens a protected folder by its absolute path, as the base of the calls below: the one way a
// moment, a put-back and a go-back reach their folder. The path is resolved by reach_folder
// (reach_folder.h): links on the way are followed only when the process's effective user or root
// owns them, so another user's link at the folder's name or above it never leads anywhere. Fails
// with the system's error when the process ran out of something (is_resource_errno), and otherwise
// with kFolderGoneMessage (code kNotFound; the reason as its cause): a folder that is missing, is not
// a folder, cannot be reached, or is reached only through another user's link counts as gone.
Result<UniqueFd> open_folder(const std::filesystem::path& path);

// Opens the folder `rel` below the open folder `base`; "" opens `base` itself again.
OpenedDir open_below(int base, std::string_view rel);

// The folders a job made below its base, so that each gets its own permission bits once the job is
// done with it. Bits that forbid the owner to write into a folder or to enter it (0555, 0500,
// 0000) would keep the job from filling it, so a folder is made private and open to its owner
// (0700) and given its bits only at the end, deepest first. Thread-safe: a job's threads share one.
class MadeFolders {
 public:
  // Notes the folder `rel` below the base, just made and found as `st`. A folder the effective user
  // does not own (one another user put at the name meanwhile) is not noted: its bits are its
  // owner's.
  void add(std::string_view rel, const struct stat& st);
  // Gives each folder noted the bits `bits_for(rel)` (read, write and execute for owner, group and
  // others; never set-user-ID, and a set-group-ID bit the folder took from its parent, which keeps
  // the parent's group for what is made in it, stays), deepest first, so that a folder closed to
  // its owner holds everything below it already. A folder is changed only while it is still the one
  // made at `rel` below `base` (reached without a link, same device and inode): one that left its
  // place or was replaced meanwhile keeps what it has. A folder whose bits cannot be set stays
  // private (0700). Call once, when the job has written everything below these folders; the list
  // is emptied.
  void finish(int base, const std::function<std::uint32_t(std::string_view rel)>& bits_for);
  bool empty() const;

 private:
  struct Made {
    std::string rel;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  mutable std::mutex mu_;
  std::vector<Made> made_;
};

// Like open_below, creating every missing folder on the way: with `made`, private (0700) and noted
// there for its bits (see MadeFolders); without, with permission bits 0777 less the umask. Nothing
// is created through a link or beside a refused component.
OpenedDir make_dirs_below(int base, std::string_view rel, MadeFolders* made = nullptr);

// The last folder opened, kept for the next item in the same folder: a go-back or a copy visits
// the files of one folder one after the other. Not thread-safe; one per thread.
//
// A descriptor follows its folder wherever it goes: a folder renamed out of `base` (or swapped for
// another folder, or for a link) while it is kept is still written through it. Callers that change
// what a folder holds take it with get_in_place and ask in_place again just before the change;
// both resolve the path anew with open_beneath (no link followed) and compare the folder found there
// with the one kept, by device and inode. The change itself is one call after that check.
class DirCache {
 public:
  // Folders it creates are noted in `made` (make_dirs_below), which must outlive it.
  explicit DirCache(MadeFolders* made = nullptr) : made_(made) {}
  // The folder `rel` below `base`, created on the way when `create` is set. The answer stays valid
  // until the next call.
  const OpenedDir& get(int base, std::string_view rel, bool create);
  // As get, except that a folder kept from an earlier call is answered only while it is still the
  // one at `rel` below `base`; otherwise it is given up and `rel` opened (or created) anew.
  const OpenedDir& get_in_place(int base, std::string_view rel, bool create);
  // Whether the folder answered last is still the one at its path below `base`, reached without a
  // link. False when the last answer was a failure.
  bool in_place(int base) const;
  void clear();

 private:
  // Opens `rel` anew and notes the folder's device and inode.
  void open(int base, std::string_view rel, bool create);

  MadeFolders* made_ = nullptr;
  std::string rel_;
  OpenedDir dir_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool have_ = false;
};

// Test seam: false resolves name by name, as on a kernel without openat2; true uses openat2 again
// where the kernel has it.
namespace beneath_testing {
void set_openat2(bool on);
}  // namespace beneath_testing

}  // namespace morrowen
