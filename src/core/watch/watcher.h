#pragma once
// Folder watching: the mechanics of one watch and of its loop.
//
// A folder is watched exactly when its mode is "continuous", it is not paused and its path exists.
// A watch is a recursive file-system watcher whose handler only raises the folder's change flag,
// plus a `watch_loop` task on the shared runtime that wakes every 5 seconds and, once a noticed
// change has settled (or the folder's interval has passed since the last attempt), runs an
// automatic attempt on the blocking pool. What an attempt is, how the settle time is read and how a
// moved watch is restarted are the callers' (WatchLoop below; the app's jobs: watch_jobs.h).
//
// Locks: `watchers` (the map of running watches) is held for one lookup, insertion or removal; the
// caller holds no other lock (`db` above all: state.h). Starting and stopping run on the main thread
// or the blocking pool, never on a runtime worker: stopping a watch joins the watcher's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/guarded.h"
#include "core/base/runtime.h"
#include "core/fs_watcher.h"
#include "core/index/index.h"

namespace morrowen {

// How the watch loops read time. The product leaves `App::watch_timing` unset (the wall clock and a
// 5-second tick); tests hand in a clock they move by hand and a short tick.
struct WatchTiming {
  Clock* clock = nullptr;  // none: the state's clock (services.h)
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
};

// One running watch, the value of `AppState::watchers`: the folder's file-system watcher and the
// sending side of its loop's stop signal. Destroying it fires the stop signal (the loop ends at its
// next wait) and then shuts the watcher down, waiting for its thread to end.
class FolderWatch {
 public:
  FolderWatch(std::unique_ptr<FsWatcher> watcher, StopSender stop);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

 private:
  StopSender stop_;
  std::unique_ptr<FsWatcher> watcher_;
};

// The running watches by folder id (`AppState::watchers`).
using WatchMap = std::unordered_map<std::int64_t, std::unique_ptr<FolderWatch>>;

// The change flag shared by a watcher's handler and its loop.
using ChangeFlag = std::shared_ptr<std::atomic<bool>>;

// The directory a watch was started on: the folder's path and what it named then (device and inode,
// links followed as the watcher follows them). `id` is none when the path changed while the watch
// started, so the first tick restarts it.
struct WatchedDir {
  struct Id {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const Id&) const = default;
  };
  std::string path;
  std::optional<Id> id;

  // What `path` names now: none when it cannot be examined or is not a directory.
  static std::optional<Id> identify(const std::string& path);
  // True when the path names a directory other than the watched one (a parent was renamed and the
  // folder made again, or the folder was replaced). A path that names nothing is not moved: the
  // watcher itself waits for it, and the folder list's poll stops a watch whose folder is gone.
  bool moved() const;
};

// The watch rule: "continuous", not paused, and the path exists.
bool should_watch(const Folder& folder);

// The loop's interval: `autoIntervalSecs` when it is 61 or more, else 60.
std::uint64_t watch_interval_secs(std::int64_t auto_interval_secs);
// The settle time: `debounceSecs` when it is 6 or more, else 5.
std::uint64_t settle_secs(std::int64_t debounce_secs);

// The timing state of one watch loop (whole seconds of wall-clock time).
struct WatchSchedule {
  std::uint64_t interval = 60;
  std::uint64_t settle = 30;
  bool pending = false;
  std::uint64_t first = 0;  // the tick that noticed the pending change
  std::uint64_t last = 0;   // the last automatic attempt, or the start of the watch

  static WatchSchedule starting_at(std::uint64_t now, std::uint64_t interval_secs);

  // One tick at `now`: `had` is the change flag as swapped to false, `debounce_secs` the setting when
  // `db` was free (none keeps the previous settle time). True when an automatic attempt is due now;
  // pending is then cleared and `last` moved to `now`. Time differences are unsigned, so a clock set
  // back counts as elapsed.
  bool tick(bool had, std::uint64_t now, std::optional<std::int64_t> debounce_secs);
};

// Whether the map holds a watch for the folder (takes the map's lock for the lookup).
bool is_watched(Guarded<WatchMap>& watchers, std::int64_t folder_id);

// Ends the folder's watch if there is one, waiting for its watcher thread; never fails. An attempt
// already running completes; no new attempt starts.
void stop_watcher(Guarded<WatchMap>& watchers, std::int64_t folder_id);

// The watcher's handler: create, modify and remove raise the flag; everything else is ignored.
void on_fs_event(std::atomic<bool>& flag, FsEventKind kind);

// What a watch loop calls on, for one folder: the runtime its attempts run on, the clock and tick
// it wakes by, and the callers' three parts.
struct WatchLoop {
  Runtime* runtime = nullptr;
  Clock* clock = nullptr;
  std::chrono::steady_clock::duration tick = std::chrono::seconds(5);
  // The settle setting (`debounceSecs`) when it can be read at once, none when not (`db` busy: the
  // previous settle time is kept). Called on a runtime worker at every tick; must never wait.
  std::function<std::optional<std::int64_t>()> debounce_secs;
  // Blocking, on the pool: restarts the watch on the folder's path after it came to name another
  // directory than the watched one (which stops this loop), or stops it.
  std::function<void()> restart;
  // Blocking, on the pool: one automatic attempt. Its outcome is the attempt's own business.
  std::function<void()> attempt;
};

// The task of one watch; ends when the stop signal fires. Runs on the shared runtime; each attempt
// runs on the blocking pool, awaited without occupying a worker. The clock is read once at the start
// and once per tick. The only report is the standard-error line "morrowen: snapshot task panicked:
// …" when an attempt's result cannot be collected (the runtime cancelled it).
//
// At every tick it also checks that the folder's path still names the watched directory; when it
// names another one, `loop.restart` runs, which ends this loop as it restarts or stops the watch
// (when it could do neither, the next tick tries again).
asio::awaitable<void> watch_loop(WatchLoop loop, ChangeFlag flag, std::uint64_t interval_secs, StopReceiver stop,
                                 WatchedDir dir);

// Starts a watch of `folder` in `watchers` (stopping its running one first): a recursive watcher
// from `factory` whose handler raises the change flag (raised from the start when `changed`), and
// the folder's watch_loop spawned on `loop.runtime`. Fails with the watcher's error (then the folder
// stays unwatched), or with "folder watching is not available" when there is no factory or no
// runtime. Of two starts racing for one folder, the later insertion stays and the other watch ends.
Status start_folder_watch(Guarded<WatchMap>& watchers, FsWatcherFactory* factory, const Folder& folder, bool changed,
                          WatchLoop loop);

}  // namespace morrowen
