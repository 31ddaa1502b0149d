#pragma once
// The index database's schema, its version, and bringing an older index up to date.
//
// Versions (PRAGMA user_version):
//   0  the first layout: `entries` a rowid table with its primary key and two more indexes
//      (idx_entries_hash, idx_entries_snapshot); no `file_changes`, no `meta`. Databases of that
//      layout may lack the five columns added over time.
//   1  `entries` WITHOUT ROWID keyed (snapshot_id, path), no other index on it; `file_changes`
//      (file_changes.h); `meta` holding "created_at_ns", "adopted_through" (retention.h) and the
//      moments' "changes_from" records; every moment's summary filled when it is written.
//   2  `entries` gains each file's stamp (`stamp`: its modification and change times in ns and its
//      device, index.h; null where none was kept, as in every row written before); `damaged_blobs`
//      names the contents whose blob was found damaged (blob_restore.h).
//   3  no `entries`: a moment stores what changed (file_changes.h). `file_changes` rows carry the
//      whole entry (mtime, inode, thumb, stamp added) and no foreign key; `folder_state` holds each
//      folder's newest entries, meta "folder_state:<folder id>" the moment they are.
//   4  `full_states`: now and then a moment's whole state (file_changes.h), meta
//      "full_state_rows:<folder id>" the rows written since the folder's last one. An index of
//      version 3 gets them placed as its moments would have placed them.
//   5  each entry's permission bits: `mode INTEGER` on `file_changes` and `folder_state` (and in
//      full states, state_blob.h); each moment's folder identity: `folder_dev INTEGER` and
//      `folder_ino INTEGER` on `snapshots` (index.h). All four are added by ALTER TABLE to every
//      index, a new one included, so that every index of version 5 declares them alike; what was
//      stored before has them null (no bits kept: a restore makes such an entry owner-only).
// The other tables, their columns and the rest of the indexes are the same in all of them.
//
// An earlier Morrowen, the one before version 1, still opens an index of ours: it knows nothing of
// versions, runs its own schema (which adds back `entries` with idx_entries_hash and
// idx_entries_snapshot), records moments as entries without change rows and removes moments
// without fixing the moment after them, its foreign keys cascading to `entries` (never to the
// change rows, which have none). Its traces are recognised; the next start of this one repairs what
// it did (repair_changes below) and drops them.
//
// meta "changes_from:<id>": the moment whose state the change rows of moment <id> are counted from
// (file_changes.h), 0 for a folder's first moment. Every write of moments keeps it (moment_rows.h),
// so a moment whose record is missing (an earlier build wrote it) or names another moment than the
// one now before it (an earlier build removed or slipped in its neighbour) has rows that are not
// delta(moment before → it), and a record whose moment is gone marks rows of a removed moment.
// meta "changes_from" (1) says the records are kept: an index written before them has none.
//
// meta "created_at_ns": when this index began to name blobs, in ns since the epoch on the clock
// that stamps file times. The sweep deletes only blobs written since then: an index that was lost
// and made anew never knew the blobs stored before it, so it must not sweep them (a leak, never a
// loss). A new index takes the later of the coarse real-time clock (file times are stamped from
// it, so a blob written after this reading is never older) and one past the newest blob already in
// the store. An index brought up from version 0 is the one that named the store: 0.
//
// Upgrading and creating run in one transaction, so an interrupted run (a crash, a kill, a full
// disk) leaves the file as it was and the next start does it again.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/index/sqlite.h"

namespace morrowen {

inline constexpr int kIndexVersion = 5;

// What an opened index file holds, read without writing to it.
struct IndexLayout {
  int version = 0;
  bool empty = true;  // none of its tables exist: a new index
  // An earlier build ran on it: a version 1 or 2 index holding idx_entries_hash or idx_entries_snapshot,
  // or a version 3 index holding `entries`.
  bool earlier_build_ran = false;
};

// Reads the version and the schema. Fails with SQLite's error when the file cannot be read (a file
// that is not a database), and with a sentence naming what is wrong when the file holds a table, a
// column, an index, a trigger or a version this program does not know, or only some of the tables
// of its version: such a file must not be altered. A file without any table is a new index.
// `file` names it in those sentences.
Result<IndexLayout> inspect_index(const Db& conn, const std::filesystem::path& file);

// Brings the index, as inspect_index read it, to kIndexVersion in one transaction: creates what is
// missing (everything for a new index, stamping its creation time); for versions 0 to 2 adds the
// missing columns, writes every moment's change rows, record and newest state from `entries`, and
// drops `entries` with its indexes; for versions 3 and 4 adds what the versions after them add.
// Summaries stay as stored, except the empty ones and, on a version 1 or 2 index an earlier build
// ran on, those of the moments whose neighbour it changed (all of them where the records were not
// kept), which are counted anew. `store_root` is read for a new index only (its newest blob). On
// failure nothing has changed. Foreign keys must be on.
// An index of the current version is repaired instead (repair_changes), also in one transaction.
Status upgrade_index(const Db& conn, const IndexLayout& layout, const std::filesystem::path& store_root);

// Brings a current index back to its invariant (file_changes.h) after an earlier build used it: a
// folder with a moment whose record is missing or names another moment than the one now before it,
// or with rows of a removed moment, gets its rows written anew from every moment's state as it was
// (the rows replayed in order, a removed moment's included; a moment the earlier build wrote from
// its entries), with the summaries of the moments whose neighbour changed; where the earlier
// build's `entries` is present every folder is written anew with every summary (its moments list
// counted them from its own table) and the table goes. A folder whose newest state is behind gets it
// anew; records and rows of what is gone are removed. One transaction; when nothing is amiss it
// only reads.
Status repair_changes(const Db& conn, const IndexLayout& layout);

// Records that the change rows of `snapshot_id` are counted from `from_id` (0: none before it) /
// forgets the records of moments that are removed. The caller has a transaction open.
Status record_changes_from(const Db& conn, std::int64_t snapshot_id, std::int64_t from_id);
Status forget_changes_from(const Db& conn, const std::vector<std::int64_t>& snapshot_ids);

// The index's creation time (meta "created_at_ns"); the largest value when the row is missing, so
// that a sweep then deletes nothing.
Result<std::int64_t> index_created_at_ns(const Db& conn);

// Now on the coarse real-time clock, in ns since the epoch.
std::int64_t coarse_now_ns();

// Space. A clean-up frees the pages its moments held, and an upgrade frees the old `entries` table
// and writes the new tables through the log: without care the file keeps every free page and the
// log stays as large as the largest transaction, across restarts (an index of 314 MB upgraded to
// 447 MB with 73,000 of its 109,000 pages free, beside a log of 449 MB).
//  - The log is folded into the file and emptied after an upgrade, at every start and after every
//    clean-up (fold_log), and SQLite cuts it back to kJournalSizeLimit whenever it starts it over.
//  - An index has incremental auto-vacuum: a new one from its creation, an older one from a VACUUM
//    at its first start here (compact_index), which also gives it pages of kIndexPageSize. The free
//    pages go back to the file system at start and after every clean-up (give_back_free_pages).
inline constexpr int kIndexPageSize = 16384;
inline constexpr std::int64_t kJournalSizeLimit = std::int64_t{32} << 20;

// Folds the log into the file and cuts it to nothing (a truncating checkpoint). Fails when it could
// not be folded in whole.
Status fold_log(const Db& conn);

// Run at start, after the upgrade: folds the log in; rewrites an index without incremental
// auto-vacuum once with a VACUUM (pages of kIndexPageSize, incremental auto-vacuum, no free page),
// out of WAL mode for the length of it, since only then can the page size change; otherwise gives
// back its free pages. Never fails: a VACUUM without room (a full disk) is rolled back by SQLite,
// the index stays as it was (and in WAL mode) and the next start tries again.
void compact_index(const Db& conn);

// Gives up to `max_pages` (0: all) of the index's free pages back to the file system, by an
// incremental vacuum when the index has incremental auto-vacuum; answers whether free pages are
// left for another call. Failures are dropped (false): the pages stay free until the next time.
bool give_back_free_pages(const Db& conn, std::int64_t max_pages = 0);

}  // namespace morrowen
