#pragma once
// The jobs that bring the folders' watches in line with the folder list, and the two a watch loop
// runs (watcher.h has the mechanics of a watch and of its loop).
//
// Locks: `sync_watchers`, `apply_watch_state` and `restart_moved_watch` take `db` only to read
// folders and release it before they start or stop anything; `watchers` is held for one lookup,
// insertion or removal. The caller must hold neither lock. These functions run on the main thread
// (setup) or on the blocking pool (commands, a watch loop's restart), never on a runtime worker:
// stopping a watch joins the watcher's thread.

#include <cstdint>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"

namespace morrowen {

struct App;

// Makes the watcher map agree with the watch rule for every folder and answers the folder list.
// A database error is answered unchanged before any watch is touched; a watch that fails to start
// is dropped silently (the folder stays unwatched until a later call). A folder already watched is
// left running as it is; a watch whose folder is not in the list is not touched.
Result<std::vector<Folder>> sync_watchers(const App& app);

// (Re)starts the folder's watch: stops any running one first, then starts the watcher and spawns
// the folder's `watch_loop`, whose attempts are run_auto_snapshot, whose settle time is read from
// the settings when `db` is free, and whose restart is restart_moved_watch. Fails with the
// watcher's error (then the folder stays unwatched), or with "folder watching is not available"
// when the handle has no watcher factory or no runtime.
Status start_watcher(const App& app, const Folder& folder);

// Re-applies the watch rule to one folder after its row changed; a folder to be watched is always
// restarted. Answers the folder as loaded, or an error whose message is "folder not found", the
// database error's text or the watcher's error text.
Result<Folder> apply_watch_state(const App& app, std::int64_t folder_id);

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
