#pragma once
// Retention: thinning out old moments and removing blobs no moment names any more, on the open
// connection (the clean-ups the app runs, and the daily maintenance: maintenance_jobs.h).
//
// Policy, per folder: every moment younger than the keep window stays; between the keep window and
// the daily horizon the newest moment of each UTC day stays; older moments go. Pinned moments and
// each folder's newest moment always stay. "Newest" is by (taken_at, id), the order the index keeps
// a folder's moments in (file_changes.h): of two moments taken at one millisecond, the later
// recorded (higher id) is the newer.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/base/error.h"
#include "core/index/sqlite.h"

namespace morrowen {

// The result of a clean-up. Fields in their JSON order.
struct PruneOutcome {
  std::int64_t snapshots_removed = 0;
  std::int64_t blobs_removed = 0;

  bool operator==(const PruneOutcome&) const = default;
};

inline constexpr std::int64_t kMsPerDay = 86'400'000;

// days × kMsPerDay, saturating at the 64-bit limits, so a huge day count means "forever" and can
// never wrap round into a short window.
std::int64_t days_to_ms(std::int64_t days);

// One row of the retention query.
struct PruneRow {
  std::int64_t id = 0;
  std::int64_t taken_at = 0;
  std::int64_t folder_id = 0;
  bool pinned = false;
};

// The next readable row of "SELECT id, taken_at, folder_id, pinned ...": a row whose columns cannot
// be read is skipped; a failure while stepping ends the rows.
std::optional<PruneRow> read_prune_row(Stmt& rows);

// Applies the policy (keep at least 1 day; daily at least keep) in one transaction: deletes moments
// (their entries go with them; the moment after each removed run gets its changes and summary
// against its new neighbour), deletes attributions older than the daily horizon; then sweeps the
// store. Before the commit any failure
// rolls everything back; after it, a failure of the sweep is answered with the deletions kept.
// The caller holds `db`. `now_ms` is the current time in ms since the epoch (UTC).
Result<PruneOutcome> prune_snapshots(const Db& conn, const std::filesystem::path& store_root,
                                     std::int64_t keep_days, std::int64_t daily_days, std::int64_t now_ms);
// The same at the system clock's current time.
Result<PruneOutcome> prune_snapshots(const Db& conn, const std::filesystem::path& store_root,
                                     std::int64_t keep_days, std::int64_t daily_days);

// What the blob sweep must keep: every hash the index names, and every blob written before the
// index was created (an index that was lost and made anew never knew those, so they may be named
// by nothing that is left but must not be lost: they are kept, a leak at worst).
struct ReferencedHashes {
  std::unordered_set<std::string> hashes;
  // ns since the epoch; the default keeps every blob.
  std::int64_t index_created_at_ns = std::numeric_limits<std::int64_t>::max();
};

// Every hash some entry of some moment names, and the index's creation time. The caller holds `db`.
Result<ReferencedHashes> referenced_hashes(const Db& conn);

// A blob older than the index stays whatever names it, unless this index has named it itself: then
// it was the content of a file here, and once no moment names it any more it may go like any other.
// So every blob that a moment recorded since the last call names (the hashes of those moments'
// change rows, which hold every hash they name anew) and that is older than the index gets the
// current time (at least the index's creation time) as its modification time. Which moments were
// looked at is kept in meta "adopted_through" (the largest moment id). Only committed moments
// count: a blob that a moment found in the store and then failed to record stays as old as it
// was. Run before a clean-up removes moments and before a folder's moments go. Nothing to do for
// an index brought up from the first layout (it named the whole store). A blob whose time cannot be
// set stays (a leak). The caller holds `db` and has no transaction open.
Status adopt_named_blobs(const Db& conn, const std::filesystem::path& store_root);

// Deletes every file in the store's shard folders (not "tmp", not the root's own files) whose name
// is not among `keep.hashes` and whose modification time is not before `keep.index_created_at_ns`;
// answers how many were deleted. Files that cannot be examined or deleted (sub-folders included) are
// skipped and not counted. Fails when a shard folder cannot be listed.
Result<std::int64_t> sweep_blobs(const std::filesystem::path& store_root, const ReferencedHashes& keep);

// The two halves of prune_snapshots. The first applies the policy in one transaction and answers
// how many moments went; its commit does not wait for the disk, and automatic checkpoints stay off
// until the second runs. The second makes the clean-up durable (a checkpoint, which syncs the log
// first; when it fails, nothing is swept and its error is answered), turns automatic checkpoints
// back on, and sweeps the store; with nothing left to make durable it only sweeps. The caller holds
// `db` for each. prune_snapshots then gives every free page back and empties the log (failures
// dropped).
Result<std::int64_t> remove_expired_moments(const Db& conn, std::int64_t keep_days, std::int64_t daily_days,
                                            std::int64_t now_ms);
Result<std::int64_t> settle_clean_up(const Db& conn, const std::filesystem::path& store_root);

}  // namespace morrowen
