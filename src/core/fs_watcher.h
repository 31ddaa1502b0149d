#pragma once
// The file-system watcher as the core sees it: a recursive watch of one folder that reports what
// kind of thing happened below it. The platform layer provides the implementation (inotify on
// Linux); tests hand in a scripted one.

#include <filesystem>
#include <functional>
#include <memory>

#include "core/base/error.h"

namespace morrowen {

// What the watcher reports. Paths are not reported: a change anywhere below the folder counts.
enum class FsEventKind {
  create,  // an item appeared (created, moved in, file system mounted)
  modify,  // an item's content, attributes or name changed
  remove,  // an item disappeared (deleted, moved out, file system unmounted)
  rescan,  // events were dropped; the tree must be looked at again
  none,    // bookkeeping with no change behind it
  error,   // the watcher itself failed (for example a new subfolder could not be watched)
};

// Called on the watcher's own thread, possibly many thousands of times a second: keep it cheap.
using FsEventHandler = std::function<void(FsEventKind)>;

// One running recursive watch. Destroying it stops the watch and ends its thread before returning;
// the handler is not called any more after that.
class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
};

class FsWatcherFactory {
 public:
  virtual ~FsWatcherFactory() = default;
  // Starts watching `root` and everything below it (symbolic links are not followed below the
  // root). `root` must be an existing directory. On failure nothing stays behind: no thread, no
  // descriptor, no kernel watch.
  virtual Result<std::unique_ptr<FsWatcher>> watch(const std::filesystem::path& root, FsEventHandler handler) = 0;
};

}  // namespace morrowen
