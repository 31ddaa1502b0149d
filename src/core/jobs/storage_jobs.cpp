/*
 * Gathers the storage report from the disk first and the database second, so its figures need not
 * describe one instant when a moment is taken in between.
 */
#include "core/jobs/storage_jobs.h"

#include "core/app.h"
#include "core/index/index.h"
#include "core/store/store.h"

namespace morrowen {

Result<StorageUsage> compute_storage_usage(const App& app) {
  StorageUsage usage;
  MORROWEN_TRY(bytes, stored_bytes(app.st().blob_store->root));
  usage.blobs_bytes = bytes;
  auto db = app.st().db.lock();
  MORROWEN_TRY(count, count_snapshots(*db));
  usage.snapshot_count = count;
  MORROWEN_TRY(folders, load_folders(*db));
  usage.folder_count = static_cast<std::int64_t>(folders.size());
  return usage;
}

}  // namespace morrowen
