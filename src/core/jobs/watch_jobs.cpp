#include "core/jobs/watch_jobs.h"

#include <chrono>
#include <optional>
#include <utility>

#include "core/app.h"
#include "core/index/settings_record.h"
#include "core/jobs/moment_jobs.h"
#include "core/watch/watcher.h"

namespace morrowen {
namespace {

// What the folder's watch loop calls on: the app's runtime and watch timing (or the state's clock
// and a 5-second tick), the settle setting when `db` is free, and the jobs below.
WatchLoop loop_of(const App& app, std::int64_t folder_id) {
  WatchLoop loop;
  loop.runtime = app.runtime;
  loop.clock = (app.watch_timing && app.watch_timing->clock) ? app.watch_timing->clock : app.st().services.clock;
  if (app.watch_timing) loop.tick = app.watch_timing->tick;
  loop.debounce_secs = [app]() -> std::optional<std::int64_t> {
    // Never waits for `db`: a long job holding it keeps the previous settle time.
    if (auto db = app.st().db.try_lock()) return load_settings(**db).debounce_secs;
    return std::nullopt;
  };
  loop.restart = [app, folder_id] { restart_moved_watch(app, folder_id); };
  loop.attempt = [app, folder_id] { (void)run_auto_snapshot(app, folder_id); };
  return loop;
}

// start_watcher, with the change flag raised from the start when `changed`.
Status start_watch(const App& app, const Folder& folder, bool changed) {
  return start_folder_watch(app.st().watchers, app.fs_watchers, folder, changed, loop_of(app, folder.id));
}

}  // namespace

Status start_watcher(const App& app, const Folder& folder) { return start_watch(app, folder, false); }

void restart_moved_watch(const App& app, std::int64_t folder_id) {
  std::optional<Folder> folder;
  {
    auto db = app.st().db.lock();
    auto loaded = folder_by_id(*db, folder_id);
    if (!loaded.ok()) return;
    folder = std::move(loaded).value();
  }
  if (folder && should_watch(*folder)) {
    (void)start_watch(app, *folder, true);  // a failed start leaves the folder unwatched
  } else {
    stop_watcher(app.st().watchers, folder_id);
  }
}

Result<std::vector<Folder>> sync_watchers(const App& app) {
  std::vector<Folder> folders;
  {
    auto db = app.st().db.lock();
    MORROWEN_TRY(loaded, load_folders(*db));
    folders = std::move(loaded);
  }
  auto& watchers = app.st().watchers;
  for (const Folder& f : folders) {
    bool want = should_watch(f);
    bool have = is_watched(watchers, f.id);
    if (!want && have) {
      stop_watcher(watchers, f.id);
    } else if (want && !have) {
      (void)start_watcher(app, f);  // a failed start leaves the folder unwatched until a later call
    }
  }
  return folders;
}

Result<Folder> apply_watch_state(const App& app, std::int64_t folder_id) {
  std::optional<Folder> folder;
  {
    auto db = app.st().db.lock();
    auto loaded = folder_by_id(*db, folder_id);
    if (!loaded.ok()) return Error(loaded.error().message());
    folder = std::move(loaded).value();
  }
  if (!folder) return Error("folder not found");
  if (should_watch(*folder)) {
    Status started = start_watcher(app, *folder);
    if (!started.ok()) return Error(started.error().message());
  } else {
    stop_watcher(app.st().watchers, folder_id);
  }
  return std::move(*folder);
}

Result<std::int64_t> run_auto_snapshot(const App& app, std::int64_t folder_id) {
  return take_snapshot(app, folder_id, "auto", std::nullopt);
}

}  // namespace morrowen
