#include "app/commands.h"

#include <utility>

#include "core/runtime.h"
#include "core/snapshot.h"
#include "core/thumbs.h"
#include "core/watcher.h"

namespace morrowen {
namespace {

// The page is shown the outermost message alone.
template <typename T>
Result<T> outermost(Result<T> r) {
  if (r.ok()) return r;
  return Error(r.error().message());
}
inline Status outermost(Status r) {
  if (r.ok()) return r;
  return Error(r.error().message());
}

// Runs a job on the blocking pool and awaits it; the job owns its copy of the handle and arguments.
template <typename F>
auto run_job(const App& app, F job) -> asio::awaitable<decltype(outermost(std::declval<
    Result<detail::JobValue<std::invoke_result_t<F&>>>>()))> {
  auto r = co_await run_blocking(*app.runtime, std::move(job));
  co_return outermost(std::move(r));
}

}  // namespace

Result<std::vector<Folder>> list_folders_blocking(const App& app) { return sync_watchers(app); }

Result<std::vector<Snapshot>> list_snapshots_blocking(const App& app, std::int64_t folder_id) {
  auto db = app.st().db.lock();
  return snapshots_with_summaries(*db, folder_id);
}

Result<RestoreOutcome> restore_folder_blocking(const App& app, std::int64_t snapshot_id) {
  const auto root = app.st().blob_store->root;
  auto db = app.st().db.lock();
  return copy_snapshot_to_new_folder(*db, root, snapshot_id);
}

void snapshot_every_folder(const App& app) {
  std::vector<Folder> folders;
  {
    auto db = app.st().db.lock();
    auto loaded = load_folders(*db);
    // An unreadable list counts as empty; the event still follows.
    if (loaded.ok()) folders = std::move(loaded).value();
  }
  for (const auto& folder : folders) {
    if (folder.paused || !folder.exists) continue;
    // One folder's failure does not stop the others.
    (void)take_snapshot(app, folder.id, "manual", std::nullopt);
  }
  app.emit("moments-changed");
}

bool is_folder_mode(const std::string& mode) { return mode == "continuous" || mode == "manual"; }

asio::awaitable<Result<std::vector<Folder>>> list_folders(App app) {
  co_return co_await run_job(app, [app] { return list_folders_blocking(app); });
}

asio::awaitable<Result<InspectResult>> inspect_folder(App app, std::string path) {
  co_return co_await run_job(app, [app, path = std::move(path)] { return inspect_folder_blocking(app, path); });
}

asio::awaitable<Result<std::vector<std::string>>> suggested_folders(App app) {
  co_return co_await run_job(app, [app] { return suggested_folders_blocking(app); });
}

asio::awaitable<Result<Folder>> add_folder(App app, std::string path, std::optional<std::string> label,
                                           std::optional<std::string> mode) {
  co_return co_await run_job(app, [app, path = std::move(path), label = std::move(label), mode = std::move(mode)] {
    return add_folder_blocking(app, path, label, mode);
  });
}

asio::awaitable<Status> remove_folder(App app, std::int64_t id) {
  co_return co_await run_job(app, [app, id] { return remove_folder_blocking(app, id); });
}

asio::awaitable<Result<Folder>> set_folder_mode(App app, std::int64_t id, std::string mode) {
  if (!is_folder_mode(mode)) co_return Error("unknown mode");
  co_return co_await run_job(app, [app, id, mode = std::move(mode)] { return set_folder_mode_blocking(app, id, mode); });
}

asio::awaitable<Result<Folder>> set_folder_paused(App app, std::int64_t id, bool paused) {
  co_return co_await run_job(app, [app, id, paused] { return set_folder_paused_blocking(app, id, paused); });
}

asio::awaitable<Result<Snapshot>> snapshot_now(App app, std::int64_t folder_id, std::optional<std::string> label) {
  co_return co_await run_job(app, [app, folder_id, label = std::move(label)] {
    return snapshot_now_blocking(app, folder_id, label);
  });
}

asio::awaitable<Result<std::vector<Snapshot>>> list_snapshots(App app, std::int64_t folder_id) {
  co_return co_await run_job(app, [app, folder_id] { return list_snapshots_blocking(app, folder_id); });
}

asio::awaitable<Status> set_pinned(App app, std::int64_t snapshot_id, bool pinned) {
  co_return co_await run_job(app, [app, snapshot_id, pinned] { return set_pinned_blocking(app, snapshot_id, pinned); });
}

asio::awaitable<Result<SnapshotDiff>> diff_snapshots(App app, std::int64_t older, std::int64_t newer) {
  co_return co_await run_job(app, [app, older, newer] { return compute_snapshot_diff(app, older, newer); });
}

asio::awaitable<Result<std::vector<FileSummary>>> list_files(App app, std::int64_t folder_id) {
  co_return co_await run_job(app, [app, folder_id] { return folder_file_summaries(app, folder_id); });
}

asio::awaitable<Result<std::vector<FileVersion>>> file_history(App app, std::int64_t folder_id, std::string path) {
  co_return co_await run_job(app, [app, folder_id, path = std::move(path)] { return file_versions(app, folder_id, path); });
}

asio::awaitable<Result<std::optional<std::string>>> get_thumbnail(App app, std::string hash) {
  co_return co_await run_job(app, [app, hash = std::move(hash)] { return thumbnail_data_url(app, hash); });
}

asio::awaitable<Result<std::optional<std::string>>> get_text(App app, std::string hash) {
  co_return co_await run_job(app, [app, hash = std::move(hash)] { return read_blob_text(app, hash); });
}

asio::awaitable<Result<RewindOutcome>> rewind_folder(App app, std::int64_t snapshot_id) {
  co_return co_await run_job(app, [app, snapshot_id] { return rewind_to_snapshot(app.st(), snapshot_id); });
}

asio::awaitable<Result<RestoreOutcome>> restore_folder(App app, std::int64_t snapshot_id) {
  co_return co_await run_job(app, [app, snapshot_id] { return restore_folder_blocking(app, snapshot_id); });
}

asio::awaitable<Result<RestoreOutcome>> restore_file_replace(App app, std::int64_t snapshot_id, std::string path) {
  co_return co_await run_job(app, [app, snapshot_id, path = std::move(path)] {
    return restore_one_file(app.st(), snapshot_id, path);
  });
}

asio::awaitable<Result<Settings>> get_settings(App app) {
  co_return co_await run_job(app, [app] { return read_settings(app); });
}

asio::awaitable<Status> set_settings(App app, Settings settings) {
  co_return co_await run_job(app, [app, settings = std::move(settings)] { return save_settings(app, settings); });
}

asio::awaitable<Result<bool>> get_onboarded(App app) {
  co_return co_await run_job(app, [app] { return read_onboarded(app); });
}

asio::awaitable<Status> set_onboarded(App app, bool done) {
  co_return co_await run_job(app, [app, done] { return save_onboarded(app, done); });
}

asio::awaitable<Result<PruneOutcome>> prune_now(App app) {
  co_return co_await run_job(app, [app] { return prune_by_settings(app); });
}

asio::awaitable<Result<StorageUsage>> storage_usage(App app) {
  co_return co_await run_job(app, [app] { return compute_storage_usage(app); });
}

}  // namespace morrowen
