/*
 * Turns the page commands into coroutines that do their work on the blocking pool. A command takes
 * its arguments by value, captures them with a copy of the application handle in a named lambda,
 * and moves that lambda into `run_job`. There `run_blocking` runs it, and `outermost` reduces a
 * failure to its message before the result goes back to the awaiting caller. The lambdas call into
 * the engine, so nothing here touches folders, snapshots or settings on the coroutine's own
 * thread. `set_folder_mode` alone can answer without starting a job.
 */
#include "app/commands.h"

#include <utility>

#include "core/base/runtime.h"
#include "core/moments/snapshot.h"
#include "core/store/thumbs.h"
#include "core/jobs/watch_jobs.h"

namespace morrowen {
namespace {

// A success passes through untouched. A failure is rebuilt from its text alone, so whatever else
// the error held, such as its code or its causes, is not passed on, and callers of the commands
// can rely on the message only.
template <typename T>
Result<T> outermost(Result<T> r) {
  if (r.ok()) return r;
  return Error(error_text(r.error()));
}
// The same reduction for jobs that yield no value. `run_job` names its return type through a call
// to `outermost`, so both overloads must be declared before it.
inline Status outermost(Status r) {
  if (r.ok()) return r;
  return Error(error_text(r.error()));
}

// Runs a job on the blocking pool and awaits it; the job owns its copy of the handle and arguments.
// Callers pass a named job, never a lambda written inside the co_await: GCC 12 destroys such a
// temporary twice.
template <typename F>
auto run_job(const App& app, F job) -> asio::awaitable<decltype(outermost(std::declval<
    Result<detail::JobValue<std::invoke_result_t<F&>>>>()))> {
  // `app` is a reference here. It stays valid because the commands hold their `App` by value in
  // their own coroutine frame and await this call at once; storing the awaitable for later would
  // break that.
  auto r = co_await run_blocking(*app.runtime, std::move(job));
  co_return outermost(std::move(r));
}

}  // namespace

std::string error_text(const Error& e) { return e.message(); }

Result<std::vector<Folder>> list_folders_blocking(const App& app) { return sync_watchers(app); }

bool is_folder_mode(const std::string& mode) { return mode == "continuous" || mode == "manual"; }

// The handle is a by-value parameter because the coroutine body may run after the caller's own
// variables are gone. The same holds for the parameters of the other commands.
asio::awaitable<Result<std::vector<Folder>>> list_folders(App app) {
  auto job = [app] { return list_folders_blocking(app); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<InspectResult>> inspect_folder(App app, std::string path) {
  auto job = [app, path = std::move(path)] { return inspect_folder_blocking(app, path); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::vector<std::string>>> suggested_folders(App app) {
  auto job = [app] { return suggested_folders_blocking(app); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<Folder>> add_folder(App app, std::string path, std::optional<std::string> label,
                                           std::optional<std::string> mode) {
  // An absent label or mode travels on as an empty optional; no default is chosen at this level.
  auto job = [app, path = std::move(path), label = std::move(label), mode = std::move(mode)] {
    return add_folder_blocking(app, path, label, mode);
  };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Status> remove_folder(App app, std::int64_t id) {
  auto job = [app, id] { return remove_folder_blocking(app, id); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<Folder>> set_folder_mode(App app, std::int64_t id, std::string mode) {
  // Checked while `mode` is still intact, since the capture below moves it away. The comparison is
  // exact, so "Manual" is refused here without taking up a pool thread.
  if (!is_folder_mode(mode)) co_return Error("unknown mode");
  auto job = [app, id, mode = std::move(mode)] { return set_folder_mode_blocking(app, id, mode); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<Folder>> set_folder_paused(App app, std::int64_t id, bool paused) {
  auto job = [app, id, paused] { return set_folder_paused_blocking(app, id, paused); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<Snapshot>> snapshot_now(App app, std::int64_t folder_id, std::optional<std::string> label) {
  // The lambda is not mutable, so the job sees its captured label as const and passes it on
  // without moving it out.
  auto job = [app, folder_id, label = std::move(label)] {
    return snapshot_now_blocking(app, folder_id, label);
  };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::vector<Snapshot>>> list_snapshots(App app, std::int64_t folder_id) {
  auto job = [app, folder_id] { return list_snapshots_blocking(app, folder_id); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Status> set_pinned(App app, std::int64_t snapshot_id, bool pinned) {
  auto job = [app, snapshot_id, pinned] { return set_pinned_blocking(app, snapshot_id, pinned); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<SnapshotDiff>> diff_snapshots(App app, std::int64_t older, std::int64_t newer) {
  // The two ids go on in the order given; nothing here compares or swaps them.
  auto job = [app, older, newer] { return compute_snapshot_diff(app, older, newer); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::vector<FileSummary>>> list_files(App app, std::int64_t folder_id) {
  auto job = [app, folder_id] { return folder_file_summaries(app, folder_id); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::vector<FileVersion>>> file_history(App app, std::int64_t folder_id, std::string path) {
  auto job = [app, folder_id, path = std::move(path)] { return file_versions(app, folder_id, path); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::optional<std::string>>> get_thumbnail(App app, std::string hash) {
  // `app.st()` is called inside the job, so the state is looked up on the pool thread through the
  // captured handle and not when the command is created.
  auto job = [app, hash = std::move(hash)] { return thumbnail_data_url(app.st().thumbs_dir, hash); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<std::optional<std::string>>> get_text(App app, std::string hash) {
  // The blob is read by its hash straight from the store's root folder, on the pool thread like
  // any other file access here.
  auto job = [app, hash = std::move(hash)] { return read_blob_text(app.st().blob_store->root, hash); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<RewindOutcome>> rewind_folder(App app, std::int64_t snapshot_id) {
  // This engine call takes the state and not the whole handle, so the captured `app` has to live
  // until it returns; the job's own copy sees to that.
  auto job = [app, snapshot_id] { return rewind_to_snapshot(app.st(), snapshot_id); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<RestoreOutcome>> restore_folder(App app, std::int64_t snapshot_id) {
  auto job = [app, snapshot_id] { return restore_folder_blocking(app, snapshot_id); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<RestoreOutcome>> restore_file_replace(App app, std::int64_t snapshot_id, std::string path) {
  auto job = [app, snapshot_id, path = std::move(path)] {
    return restore_one_file(app.st(), snapshot_id, path);
  };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<Settings>> get_settings(App app) {
  auto job = [app] { return read_settings(app); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Status> set_settings(App app, Settings settings) {
  // The whole settings record moves into the job, so the coroutine's parameter must not be read
  // after this line.
  auto job = [app, settings = std::move(settings)] { return save_settings(app, settings); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<bool>> get_onboarded(App app) {
  auto job = [app] { return read_onboarded(app); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Status> set_onboarded(App app, bool done) {
  auto job = [app, done] { return save_onboarded(app, done); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<PruneOutcome>> prune_now(App app) {
  auto job = [app] { return prune_by_settings(app); };
  co_return co_await run_job(app, std::move(job));
}

asio::awaitable<Result<StorageUsage>> storage_usage(App app) {
  auto job = [app] { return compute_storage_usage(app); };
  co_return co_await run_job(app, std::move(job));
}

}  // namespace morrowen
