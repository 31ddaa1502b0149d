#pragma once
// Folder watching and automatic moments.
//
// A folder is watched exactly when its mode is "continuous", it is not paused and its path exists.
// A watch is a recursive file-system watcher whose handler only raises the folder's change flag,
// plus a `watch_loop` task on the shared runtime that wakes every 5 seconds and, once a noticed
// change has settled (or the folder's interval has passed since the last attempt), takes an "auto"
// moment on the blocking pool.
//
// Locks: `sync_watchers` and `apply_watch_state` take `db` only to read folders and release it
// before they start or stop anything; `watchers` is held for one lookup, insertion or removal. The
// caller must hold neither lock. These functions run on the main thread (setup) or on the blocking
// pool (commands), never on a runtime worker: stopping a watch joins the watcher's thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/base/error.h"
#include "core/fs_watcher.h"
#include "core/index/index.h"
#include "core/base/runtime.h"
#include "core/state.h"

namespace morrowen {

class Clock;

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

// Makes the watcher map agree with the watch rule for every folder and answers the folder list.
// A database error is answered unchanged before any watch is touched; a watch that fails to start
// is dropped silently (the folder stays unwatched until a later call). A folder already watched is
// left running as it is; a watch whose folder is not in the list is not touched.
Result<std::vector<Folder>> sync_watchers(const App& app);

// Whether the map holds a watch for the folder (takes the map's lock for the lookup).
bool is_watched(Guarded<WatchMap>& watchers, std::int64_t folder_id);

// (Re)starts the folder's watch: stops any running one first, then starts the watcher and spawns
// the folder's `watch_loop`. Fails with the watcher's error (then the folder stays unwatched), or
// with "folder watching is not available" when the handle has no watcher factory or no runtime.
Status start_watcher(const App& app, const Folder& folder);

// Ends the folder's watch if there is one, waiting for its watcher thread; never fails. An attempt
// already running completes; no new attempt starts.
void stop_watcher(Guarded<WatchMap>& watchers, std::int64_t folder_id);

// Re-applies the watch rule to one folder after its row changed; a folder to be watched is always
// restarted. Answers the folder as loaded, or an error whose message is "folder not found", the
// database error's text or the watcher's error text.
Result<Folder> apply_watch_state(const App& app, std::int64_t folder_id);

// The watcher's handler: create, modify and remove raise the flag; everything else is ignored.
void on_fs_event(std::atomic<bool>& flag, FsEventKind kind);

// The task of one watch; ends when the stop signal fires. Runs on the shared runtime; each attempt
// runs on the blocking pool. The only report is the standard-error line
// "morrowen: snapshot task panicked: …" when an attempt's result cannot be collected.
//
// At every tick it also checks that the folder's path still names the watched directory; when it
// names another one, the watch is restarted on the path (on the blocking pool, through
// restart_moved_watch) and this loop ends.
asio::awaitable<void> watch_loop(App app, std::int64_t folder_id, ChangeFlag flag, std::uint64_t interval_secs,
                                 StopReceiver stop, WatchedDir dir);

// The blocking job run when a watched folder's path names another directory than the watched one:
// the folder is reloaded and its watch restarted on the path, beginning with its change flag raised
// (the folder's content may differ from its last moment, as after a root change); a folder that is
// gone or must not be watched any more has its watch stopped. A database error leaves the watch as
// it is (the next tick tries again); a failed start leaves the folder unwatched until the folder
// list's next poll.
void restart_moved_watch(const App& app, std::int64_t folder_id);

// The blocking job of one automatic attempt: an "auto" moment without a label.
Result<std::int64_t> run_auto_snapshot(const App& app, std::int64_t folder_id);

}  // namespace morrowen
