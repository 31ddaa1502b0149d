#pragma once
// Reaching a folder by its absolute path without following another user's link.
//
// A protected folder, the folder a copy is saved into and the Desktop are named by absolute paths
// that may pass through folders other users can write to: a team folder writable by its group, a
// home folder shared with the group. Whoever may write such a folder may rename what is in it and
// leave a symbolic link in its place, and a link the kernel follows takes everything done at that
// path wherever it points: a go-back would delete and write in the owner's own private folders. So
// the path is resolved here one component at a time from "/", with the rule the kernel applies to
// links in sticky folders (protected_symlinks) applied everywhere:
//   - a link is followed only when its owner is the process's effective user or root;
//   - its target is resolved by the same rule: an absolute one from "/", a relative one from the
//     folder that holds the link, ".." up from the folder reached so far (as the kernel does);
//   - at most kMaxLinks links are followed in all.
// The answer is a descriptor of the folder itself (O_PATH), so everything done afterwards is done
// relative to it: a link left at the path meanwhile changes nothing for its holder.
//
// What a refusal says (ReachedFolder::err):
//   EACCES   with others_link: a link that another user owns lies on the way; otherwise a folder on
//            the way that may not be searched
//   ENOENT   a component is missing (a link pointing nowhere included)
//   ENOTDIR  a component, the last one included, is something other than a folder
//   ELOOP    more than kMaxLinks links on the way
// and any other error of openat, readlinkat or mkdirat. Safe on any thread; at most three
// descriptors are open during a call, and only the answered one stays open.

#include <cstdint>
#include <string_view>

#include "core/base/base_fd.h"

namespace morrowen {

// The most links followed while one path is resolved, as the kernel allows.
inline constexpr int kMaxLinks = 40;

// A folder reached by its path, or why not (see above).
struct ReachedFolder {
  UniqueFd fd;  // O_PATH | O_DIRECTORY, when reached
  int err = 0;  // the errno that stopped the resolution; 0 when reached
  // The resolution stopped at a link that another user (other than root) owns (err is EACCES).
  bool others_link = false;
  bool ok() const { return fd.valid(); }
};

// What reach_folder does about a folder of the path that is not there.
enum class WhenMissing : std::uint8_t {
  kRefuse,  // ENOENT
  // Make it (permission bits 0777 less the umask) in the folder reached so far, then go on as if it
  // had been there: a link that appears at its name meanwhile is judged by the rule above. Only the
  // names of the path itself are made, never one of a link's target.
  kMake,
};

// Resolves `path` by the rule above and opens the folder it names. A relative path is resolved
// from the current folder. The empty path is missing.
ReachedFolder reach_folder(std::string_view path, WhenMissing missing = WhenMissing::kRefuse);

}  // namespace morrowen
