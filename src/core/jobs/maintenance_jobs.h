#pragma once
// The clean-ups the app runs (retention.h has the policy and the steps on the connection): the job
// of `prune_now`, and the daily maintenance loop with its run on the blocking pool.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/app.h"
#include "core/base/error.h"
#include "core/moments/retention.h"

namespace morrowen {

// A clean-up as the app runs one: adopt_named_blobs under `db`, then remove_expired_moments (at
// `now`, or the state's clock's current time), then settle_clean_up, each in a hold of `db` of its
// own; then the index's free pages go back to the file system a slice per hold of `db`, and the log
// is emptied (failures dropped: the pages stay free for the next clean-up). Jobs waiting for `db`
// run between the holds.
Result<PruneOutcome> clean_up(const App& app, std::int64_t keep_days, std::int64_t daily_days,
                              std::optional<std::int64_t> now = std::nullopt);

// Job of `prune_now`: reads the retention settings under `db`, then clean_up by them.
Result<PruneOutcome> prune_by_settings(const App& app);

// One maintenance run, on the blocking pool: prunes by the settings under `db`, releases it, and
// emits "moments-changed" when at least one moment went. Failures are dropped.
void maintenance_task(const App& app);

// When the daily maintenance runs: first `first_delay` after the loop starts, then `pause` after
// the end of each run.
struct MaintenanceSchedule {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(60);
  std::chrono::steady_clock::duration pause = std::chrono::seconds(86'400);
};

// The never-ending maintenance task; start it with `runtime.spawn(maintenance_loop(app))`. Each run
// is `maintenance_task` on the blocking pool, awaited without occupying a runtime worker. The
// handle is copied into the task; `app.runtime` must be set.
asio::awaitable<void> maintenance_loop(App app, MaintenanceSchedule schedule = {});

}  // namespace morrowen
