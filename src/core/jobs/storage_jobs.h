#pragma once
// The job behind `storage_usage`, and the report it answers.

#include <cstdint>

#include "core/base/error.h"

namespace morrowen {

struct App;

// The storage report.
struct StorageUsage {
  std::uint64_t blobs_bytes = 0;  // sizes of everything directly inside the shard folders
  std::int64_t snapshot_count = 0;
  std::int64_t folder_count = 0;
};

// Job of `storage_usage`: sums the shards without `db` (stored_bytes), then takes `db` for the two
// counts. Fails with the first error of either.
Result<StorageUsage> compute_storage_usage(const App& app);

}  // namespace morrowen
