#pragma once
// The 24 page commands. Each is an asynchronous operation on the shared runtime: it takes the
// application handle and its decoded arguments, hands one job to the blocking pool through
// `run_blocking`, and yields the job's value or an error that carries only its outermost message
// (the text the page is shown; causes are never appended).
//
// Argument decoding and answering live in dispatch.cpp; these operations start from decoded values.
// `app.runtime` and `app.state` must be set. No command emits an event.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/app.h"
#include "core/moments/diff.h"
#include "core/base/error.h"
#include "core/folders.h"
#include "core/moments/history.h"
#include "core/index/index.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/jobs/moment_jobs.h"
#include "core/jobs/restore_jobs.h"
#include "core/jobs/storage_jobs.h"
#include "core/moments/retention.h"
#include "core/settings.h"
#include "core/store/store.h"

namespace morrowen {

// The text the page is shown for an error: its outermost message alone, causes never appended.
std::string error_text(const Error& e);

// The job that only brackets an engine call (the others: core/jobs/).
// Reconciles the watches with the folder list (sync_watchers) and answers that list. No lock of its own.
Result<std::vector<Folder>> list_folders_blocking(const App& app);

// The mode check of `set_folder_mode`: exactly "continuous" or "manual".
bool is_folder_mode(const std::string& mode);

asio::awaitable<Result<std::vector<Folder>>> list_folders(App app);
asio::awaitable<Result<InspectResult>> inspect_folder(App app, std::string path);
asio::awaitable<Result<std::vector<std::string>>> suggested_folders(App app);
asio::awaitable<Result<Folder>> add_folder(App app, std::string path, std::optional<std::string> label,
                                           std::optional<std::string> mode);
asio::awaitable<Status> remove_folder(App app, std::int64_t id);
// Answers "unknown mode" before any job for a mode other than "continuous" or "manual".
asio::awaitable<Result<Folder>> set_folder_mode(App app, std::int64_t id, std::string mode);
asio::awaitable<Result<Folder>> set_folder_paused(App app, std::int64_t id, bool paused);
asio::awaitable<Result<Snapshot>> snapshot_now(App app, std::int64_t folder_id, std::optional<std::string> label);
asio::awaitable<Result<std::vector<Snapshot>>> list_snapshots(App app, std::int64_t folder_id);
asio::awaitable<Status> set_pinned(App app, std::int64_t snapshot_id, bool pinned);
asio::awaitable<Result<SnapshotDiff>> diff_snapshots(App app, std::int64_t older, std::int64_t newer);
asio::awaitable<Result<std::vector<FileSummary>>> list_files(App app, std::int64_t folder_id);
asio::awaitable<Result<std::vector<FileVersion>>> file_history(App app, std::int64_t folder_id, std::string path);
asio::awaitable<Result<std::optional<std::string>>> get_thumbnail(App app, std::string hash);
asio::awaitable<Result<std::optional<std::string>>> get_text(App app, std::string hash);
asio::awaitable<Result<RewindOutcome>> rewind_folder(App app, std::int64_t snapshot_id);
asio::awaitable<Result<RestoreOutcome>> restore_folder(App app, std::int64_t snapshot_id);
asio::awaitable<Result<RestoreOutcome>> restore_file_replace(App app, std::int64_t snapshot_id, std::string path);
asio::awaitable<Result<Settings>> get_settings(App app);
asio::awaitable<Status> set_settings(App app, Settings settings);
asio::awaitable<Result<bool>> get_onboarded(App app);
asio::awaitable<Status> set_onboarded(App app, bool done);
asio::awaitable<Result<PruneOutcome>> prune_now(App app);
asio::awaitable<Result<StorageUsage>> storage_usage(App app);

}  // namespace morrowen
