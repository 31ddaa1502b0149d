#include "core/watch/watcher.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>

namespace morrowen {

FolderWatch::FolderWatch(std::unique_ptr<FsWatcher> watcher, StopSender stop)
    : stop_(std::move(stop)), watcher_(std::move(watcher)) {}

FolderWatch::~FolderWatch() {
  // The loop first, so no attempt starts after this; then the watcher and its thread.
  stop_.send();
  watcher_.reset();
}

bool should_watch(const Folder& folder) { return folder.mode == "continuous" && !folder.paused && folder.exists; }

std::uint64_t watch_interval_secs(std::int64_t auto_interval_secs) {
  return auto_interval_secs >= 61 ? static_cast<std::uint64_t>(auto_interval_secs) : 60;
}

std::uint64_t settle_secs(std::int64_t debounce_secs) {
  return debounce_secs >= 6 ? static_cast<std::uint64_t>(debounce_secs) : 5;
}

WatchSchedule WatchSchedule::starting_at(std::uint64_t now, std::uint64_t interval_secs) {
  WatchSchedule s;
  s.interval = interval_secs;
  s.last = now;
  return s;
}

bool WatchSchedule::tick(bool had, std::uint64_t now, std::optional<std::int64_t> debounce_secs) {
  if (had && !pending) {
    pending = true;
    first = now;
  }
  if (debounce_secs) settle = settle_secs(*debounce_secs);
  // Unsigned differences: a clock set back wraps around and counts as elapsed.
  if (pending && (now - first >= settle || now - last >= interval)) {
    pending = false;
    last = now;
    return true;
  }
  return false;
}

std::optional<WatchedDir::Id> WatchedDir::identify(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return Id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool WatchedDir::moved() const {
  const auto now = identify(path);
  return now && now != id;
}

bool is_watched(Guarded<WatchMap>& watchers, std::int64_t folder_id) {
  auto map = watchers.lock();
  return map->find(folder_id) != map->end();
}

void stop_watcher(Guarded<WatchMap>& watchers, std::int64_t folder_id) {
  auto map = watchers.lock();
  auto it = map->find(folder_id);
  if (it == map->end()) return;
  std::unique_ptr<FolderWatch> watch = std::move(it->second);
  map->erase(it);
  watch.reset();  // fires the stop signal, then waits for the watcher's thread
}

void on_fs_event(std::atomic<bool>& flag, FsEventKind kind) {
  switch (kind) {
    case FsEventKind::create:
    case FsEventKind::modify:
    case FsEventKind::remove:
      flag.store(true, std::memory_order_relaxed);
      break;
    case FsEventKind::rescan:
    case FsEventKind::none:
    case FsEventKind::error:
      break;
  }
}

Status start_folder_watch(Guarded<WatchMap>& watchers, FsWatcherFactory* factory, const Folder& folder, bool changed,
                          WatchLoop loop) {
  stop_watcher(watchers, folder.id);
  if (factory == nullptr || loop.runtime == nullptr) return Error("folder watching is not available");

  ChangeFlag flag = std::make_shared<std::atomic<bool>>(changed);
  std::uint64_t interval = watch_interval_secs(folder.auto_interval_secs);

  // What the path names, before and after the watcher resolved it: when the two differ the path was
  // swapped meanwhile, and the watched directory is not known.
  WatchedDir dir{folder.path, WatchedDir::identify(folder.path)};
  auto watcher = factory->watch(folder.path, [flag](FsEventKind kind) { on_fs_event(*flag, kind); });
  if (!watcher.ok()) return std::move(watcher).error();
  if (WatchedDir::identify(folder.path) != dir.id) dir.id.reset();

  auto [stop_tx, stop_rx] = make_stop_signal();
  Runtime& runtime = *loop.runtime;
  runtime.spawn(watch_loop(std::move(loop), flag, interval, std::move(stop_rx), std::move(dir)));

  auto watch = std::make_unique<FolderWatch>(std::move(watcher).value(), std::move(stop_tx));
  std::unique_ptr<FolderWatch> replaced;
  {
    auto map = watchers.lock();
    auto& slot = (*map)[folder.id];
    replaced = std::move(slot);  // another start won a race: its watch ends
    slot = std::move(watch);
    replaced.reset();
  }
  return {};
}

asio::awaitable<void> watch_loop(WatchLoop loop, ChangeFlag flag, std::uint64_t interval_secs, StopReceiver stop,
                                 WatchedDir dir) {
  WatchSchedule schedule = WatchSchedule::starting_at(loop.clock->now_secs(), interval_secs);

  while (co_await stop.sleep(loop.tick)) {
    // A watch stays on the directory it was started on, even when that directory is moved away
    // with a parent and another one takes its place at the path: then restart it on the path.
    if (dir.moved()) {
      if (stop.stopped()) break;
      // Named: a temporary handed to a coroutine inside co_await is destroyed twice by GCC 12.
      auto restart = loop.restart;
      auto restarted = co_await join_blocking(*loop.runtime, std::move(restart));
      (void)restarted;  // the restart stops this loop; when it could not, the next tick tries again
      continue;
    }

    bool had = flag->exchange(false);
    std::uint64_t now = loop.clock->now_secs();

    // Never waits for `db`: a long job holding it keeps the previous settle time.
    const std::optional<std::int64_t> debounce = loop.debounce_secs();

    if (!schedule.tick(had, now, debounce)) continue;
    if (stop.stopped()) break;  // stopped while this tick ran: no new attempt

    auto attempt = loop.attempt;
    auto joined = co_await join_blocking(*loop.runtime, std::move(attempt));
    // The attempt's own outcome is dropped: background work reports to nobody.
    if (!joined.ok()) {
      std::fprintf(stderr, "morrowen: snapshot task panicked: %s\n", joined.error().message().c_str());
    }
  }
}

}  // namespace morrowen
