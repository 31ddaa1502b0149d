/*
 * Connects the app handle to the moment engine: the functions lock `db` through the app state and
 * call the engine's overloads that take a connection. The lock is held by a local guard, so it
 * ends with its scope, on early error returns too. snapshot_now_blocking and snapshot_every_folder
 * have two stages and hold no lock of their own while they call take_snapshot, which locks `db`
 * itself.
 */
#include "core/jobs/moment_jobs.h"

#include <utility>

#include "core/app.h"
#include "core/index/index.h"
#include "core/moments/snapshot.h"

namespace morrowen {

Result<std::int64_t> take_snapshot(const App& app, std::int64_t folder_id, std::string_view kind,
                                   const std::optional<std::string>& label) {
  AppState& st = app.st();
  auto db = st.db.lock();
  // `*db` as the first argument picks the engine's overload; passing `app` would call this
  // function again.
  return take_snapshot(*db, st.blob_store->root, st.thumbs_dir, folder_id, kind, label, app.front_app);
}

Result<Snapshot> snapshot_now_blocking(const App& app, std::int64_t folder_id,
                                       const std::optional<std::string>& label) {
  MORROWEN_TRY(id, take_snapshot(app, folder_id, "manual", label));
  auto db = app.st().db.lock();
  MORROWEN_TRY(list, snapshots_with_summaries(*db, folder_id));
  // The moment is looked up by id because it need not come first: the list is ordered by taken_at,
  // and the clock may have gone back or another moment may have been taken meanwhile.
  for (Snapshot& s : list) {
    if (s.id == id) return std::move(s);
  }
  return Error("snapshot vanished");
}

Result<std::vector<Snapshot>> list_snapshots_blocking(const App& app, std::int64_t folder_id) {
  auto db = app.st().db.lock();
  return snapshots_with_summaries(*db, folder_id);
}

void snapshot_every_folder(const App& app) {
  std::vector<Folder> folders;
  {
    auto db = app.st().db.lock();
    auto loaded = load_folders(*db);
    // An unreadable list counts as empty; the event still follows.
    if (loaded.ok()) folders = std::move(loaded).value();
  }
  // Works on the copy loaded above, so a folder paused during the loop still gets its moment.
  for (const auto& folder : folders) {
    if (folder.paused || !folder.exists) continue;
    // One folder's failure does not stop the others.
    (void)take_snapshot(app, folder.id, "manual", std::nullopt);
  }
  app.emit("moments-changed");
}

Status set_pinned_blocking(const App& app, std::int64_t snapshot_id, bool pinned) {
  auto db = app.st().db.lock();
  return set_snapshot_pinned(*db, snapshot_id, pinned);
}

Result<SnapshotDiff> compute_snapshot_diff(const App& app, std::int64_t older, std::int64_t newer) {
  DiffInput input;
  {
    // Only the reads need the database; the comparison runs without holding up other jobs.
    auto db = app.st().db.lock();
    MORROWEN_TRY(read, read_diff_input(*db, older, newer));
    input = std::move(read);
  }
  return diff_of(std::move(input));
}

Result<std::vector<FileVersion>> file_versions(const App& app, std::int64_t folder_id, std::string_view path) {
  auto db = app.st().db.lock();
  return file_versions(*db, folder_id, path);
}

Result<std::vector<FileSummary>> folder_file_summaries(const App& app, std::int64_t folder_id) {
  auto db = app.st().db.lock();
  return folder_file_summaries(*db, folder_id);
}

}  // namespace morrowen
