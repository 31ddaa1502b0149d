#include "core/jobs/maintenance_jobs.h"

#include <chrono>
#include <thread>

#include "core/base/runtime.h"
#include "core/index/index_schema.h"
#include "core/index/settings_record.h"

namespace morrowen {
namespace {

// Pages given back per hold of `db` after a clean-up (32 MiB of 16 KiB pages): about a quarter of
// a second each, so that a clean-up that freed a history's worth of pages never holds `db` long.
constexpr std::int64_t kPagesPerHold = 2048;

}  // namespace

Result<PruneOutcome> clean_up(const App& app, std::int64_t keep_days, std::int64_t daily_days,
                              std::optional<std::int64_t> now) {
  std::int64_t removed = 0;
  {
    // In a hold of its own: its first run on an index looks at every blob the index names.
    auto db = app.st().db.lock();
    MORROWEN_TRY_STATUS(adopt_named_blobs(*db, app.st().blob_store->root));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // A moment recorded in between was not looked at; it is too new for this clean-up to remove.
    auto db = app.st().db.lock();
    const std::int64_t at = now.value_or(app.st().services.clock->now_ms());
    MORROWEN_TRY(r, remove_expired_moments(*db, keep_days, daily_days, at));
    removed = r;
  }
  // Jobs that waited for `db` run here: the lock is not fair, so give them a moment to take it
  // before it is taken again.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::int64_t blobs = 0;
  {
    auto db = app.st().db.lock();
    MORROWEN_TRY(swept, settle_clean_up(*db, app.st().blob_store->root));
    blobs = swept;
  }
  // The pages the removed moments held go back to the file system a slice per hold, and the log,
  // which carried all of them, is emptied at the end.
  for (bool more = true; more;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto db = app.st().db.lock();
    more = give_back_free_pages(*db, kPagesPerHold);
    if (!more) (void)fold_log(*db);
  }
  return PruneOutcome{removed, blobs};
}

Result<PruneOutcome> prune_by_settings(const App& app) {
  Settings settings;
  {
    auto db = app.st().db.lock();
    settings = load_settings(*db);
  }
  return clean_up(app, settings.retention_keep_days, settings.retention_daily_days);
}

void maintenance_task(const App& app) {
  const Result<PruneOutcome> outcome = prune_by_settings(app);
  // Emitted after `db` is released; a failed run reports nothing.
  if (outcome.ok() && outcome->snapshots_removed >= 1) app.emit("moments-changed");
}

asio::awaitable<void> maintenance_loop(App app, MaintenanceSchedule schedule) {
  co_await sleep_for(schedule.first_delay);
  for (;;) {
    // A run the runtime could not complete is simply skipped.
    auto done = co_await join_blocking(*app.runtime, [app]() { maintenance_task(app); });
    (void)done;
    co_await sleep_for(schedule.pause);
  }
}

}  // namespace morrowen
