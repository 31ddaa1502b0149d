#pragma once
// The jobs that take moments, and those behind the commands that list, compare and mark them, and
// the tray's moment of every folder: each runs on the blocking pool and takes `db` itself around the
// engine's work on the connection; only snapshot_every_folder sends an event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/moments/diff.h"
#include "core/moments/history.h"

namespace morrowen {

struct App;

// A moment of the folder with this id (take_snapshot on the connection, into the state's store and
// thumbnail folder, its changes attributed through the handle's front-app probe). Takes `db` itself
// and holds it throughout; the caller must not hold it. Fails as take_snapshot on the connection
// does.
Result<std::int64_t> take_snapshot(const App& app, std::int64_t folder_id, std::string_view kind,
                                   const std::optional<std::string>& label);

// Job of `snapshot_now`: a "manual" moment with the label, answered with its summary filled.
// Takes `db` itself (twice). Fails with take_snapshot's errors, the list's error, or
// "snapshot vanished" when the new moment was removed in between.
Result<Snapshot> snapshot_now_blocking(const App& app, std::int64_t folder_id,
                                       const std::optional<std::string>& label);

// Job of `list_snapshots`: takes `db` for the whole of snapshots_with_summaries.
Result<std::vector<Snapshot>> list_snapshots_blocking(const App& app, std::int64_t folder_id);

// The job of the tray item "all", on a blocking-pool thread: a "manual" moment without a label of
// every folder that is neither paused nor missing (in the order the folders load), failures
// dropped, then "moments-changed" whatever happened.
void snapshot_every_folder(const App& app);

// Job of `set_pinned` (set_snapshot_pinned).
Status set_pinned_blocking(const App& app, std::int64_t snapshot_id, bool pinned);

// Job of `diff_snapshots`: reads what it compares with `db` held (read_diff_input) and compares
// after releasing it (diff_of). Fails only with the error of reading the index.
Result<SnapshotDiff> compute_snapshot_diff(const App& app, std::int64_t older, std::int64_t newer);

// Job of `file_history` (file_versions on the connection), with `db` held throughout.
Result<std::vector<FileVersion>> file_versions(const App& app, std::int64_t folder_id, std::string_view path);

// Job of `list_files` (folder_file_summaries on the connection), with `db` held throughout.
Result<std::vector<FileSummary>> folder_file_summaries(const App& app, std::int64_t folder_id);

}  // namespace morrowen
