/*
 * Locks `db` and passes the connection and the blob store's root to the engine's restore
 * functions, adding the thumbnail folder and services for the two jobs that put content back.
 */
#include "core/jobs/restore_jobs.h"

#include "core/app.h"

namespace morrowen {

Result<RestoreOutcome> restore_one_file(AppState& state, std::int64_t snapshot_id, std::string_view path) {
  auto db = state.db.lock();
  // `*db` picks the engine's overload, so this is no recursion.
  return restore_one_file(*db, state.blob_store->root, state.thumbs_dir, state.services, snapshot_id, path);
}

Result<RewindOutcome> rewind_to_snapshot(AppState& state, std::int64_t snapshot_id) {
  auto db = state.db.lock();
  return rewind_to_snapshot(*db, state.blob_store->root, state.thumbs_dir, state.services, snapshot_id);
}

Result<RestoreOutcome> restore_folder_blocking(const App& app, std::int64_t snapshot_id) {
  const auto root = app.st().blob_store->root;
  auto db = app.st().db.lock();
  return copy_snapshot_to_new_folder(*db, root, snapshot_id);
}

}  // namespace morrowen
