#pragma once
// The index database's schema, its version, and bringing an older index up to date.
//
// Versions (PRAGMA user_version):
//   0  the first layout: `entries` a rowid table with its primary key and two more indexes
//      (idx_entries_hash, idx_entries_snapshot); no `file_changes`, no `meta`. Databases of that
//      layout may lack the five columns added over time.
//   1  `entries` WITHOUT ROWID keyed (snapshot_id, path), no other index on it; `file_changes`
//      (file_changes.h); `meta` holding "created_at_ns"; every moment's summary filled when it is
//      written.
//   2  `entries` gains each file's stamp (`stamp`: its modification and change times in ns and its
//      device, index.h; null where none was kept, as in every row written before); `damaged_blobs`
//      names the contents whose blob was found damaged (blob_restore.h).
// The other tables, their columns and the rest of the indexes are the same in all of them.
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

#include "core/error.h"
#include "core/sqlite.h"

namespace morrowen {

inline constexpr int kIndexVersion = 2;

// What an opened index file holds, read without writing to it.
struct IndexLayout {
  int version = 0;
  bool empty = true;  // none of its tables exist: a new index
};

// Reads the version and the schema. Fails with SQLite's error when the file cannot be read (a file
// that is not a database), and with a sentence naming what is wrong when the file holds a table, a
// column, an index, a trigger or a version this program does not know, or only some of the tables
// of its version: such a file must not be altered. A file without any table is a new index.
// `file` names it in those sentences.
Result<IndexLayout> inspect_index(const Db& conn, const std::filesystem::path& file);

// Brings the index, as inspect_index read it, to kIndexVersion in one transaction: creates what is
// missing (everything for a new index, stamping its creation time), and for version 0 rebuilds
// `entries` in the new layout, drops its extra indexes, adds the missing columns, and fills
// `file_changes` and the summaries still empty. `store_root` is read for a new index only (its
// newest blob). On failure nothing has changed. Foreign keys must be on.
Status upgrade_index(const Db& conn, const IndexLayout& layout, const std::filesystem::path& store_root);

// The index's creation time (meta "created_at_ns"); the largest value when the row is missing, so
// that a sweep then deletes nothing.
Result<std::int64_t> index_created_at_ns(const Db& conn);

// Now on the coarse real-time clock, in ns since the epoch.
std::int64_t coarse_now_ns();

}  // namespace morrowen
