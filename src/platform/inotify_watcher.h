#pragma once
// The recursive file-system watcher on Linux: one inotify descriptor and one reading thread per
// watched folder.
//
// Every directory below the folder gets its own inotify watch (symbolic links are not followed);
// directories that appear later are added as they appear. When the kernel drops events (queue
// overflow) the handler hears "rescan" and the tree is walked again once the burst has passed, so
// directories created meanwhile are watched too. When the folder itself is deleted or moved away
// the handler hears "remove", every watch is dropped, and the path is looked at once a second: a
// directory that reappears there is watched again and reported as "create".

#include <filesystem>
#include <memory>

#include "core/fs_watcher.h"

namespace morrowen {

// The error text when the kernel's per-user limit of inotify watches is reached.
inline constexpr const char* kTooManyWatchesText = "too many folders to watch: raise fs.inotify.max_user_watches";
// The error text when the kernel's per-user limit of inotify instances is reached.
inline constexpr const char* kTooManyInstancesText =
    "too many folders to watch: raise fs.inotify.max_user_instances";

class InotifyWatcherFactory final : public FsWatcherFactory {
 public:
  // Fails with kTooManyWatchesText / kTooManyInstancesText at the kernel's limits, or with
  // "cannot watch {path}: {reason}" when the folder cannot be watched (missing, not a directory,
  // unreadable). On failure no descriptor, watch or thread stays behind.
  Result<std::unique_ptr<FsWatcher>> watch(const std::filesystem::path& root, FsEventHandler handler) override;
};

// The process-wide factory (stateless).
FsWatcherFactory& inotify_watcher_factory();

}  // namespace morrowen
