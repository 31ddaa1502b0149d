#pragma once
// Writing and removing moments in the index, keeping the file-state changes (file_changes.h) and
// the cached summaries exact.
//
// How the rows are laid out, and why (file_changes.h): a moment writes its `snapshots` row and a
// change row for each path whose entry changed, and the folder's newest state moves on by those
// rows; a moment in which nothing changed costs its own row. Every moment's entries are rebuilt
// from the change rows and the nearest full state; now and then a moment stores its whole state as
// one (count_rows_toward_full_state), and a removed moment's full state goes to the moment kept
// after it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen {

// The row of `snapshots` of a new moment.
struct MomentRow {
  std::int64_t folder_id = 0;
  std::int64_t taken_at = 0;
  std::string kind;
  std::optional<std::string> label;
  std::int64_t total_bytes = 0;  // sum of the sizes of its files
  std::int64_t file_count = 0;   // number of its "file" entries
  std::optional<FolderIdentity> folder = std::nullopt;  // the folder it walked (index.h)
};

// Entries of a stored moment that the caller has at hand, exactly as load_entries gives them.
// `same_path`, when given, holds for each of the new moment's entries, in their order, the entry of
// `entries` at its path (null: none); it may be given only when the new entries' paths are
// distinct. It spares looking every path up again.
struct KnownEntries {
  std::int64_t snapshot_id = 0;
  const EntryMap& entries;
  const std::vector<const SnapshotEntry*>* same_path = nullptr;
};

// Writes a moment in one transaction: its `snapshots` row with its summary, changed count and size
// change already filled (against the folder's moment before it in (taken_at, id) order) and its
// change rows; the folder's newest state moves on to it when it is the newest. When a later moment of the folder exists (the clock was
// set back), that moment's changes and summary are brought up to date against the new one too.
// `known`, when given, spares loading the entries of the moment before when it is that one; any
// other moment needed is loaded. The caller holds `db`. Answers the new id; on failure nothing of
// the moment is in the database.
// `before_commit`, when given, runs inside the transaction just before its COMMIT, the new moment's
// id at hand: what it writes commits with the moment, and an error it answers fails the moment.
Result<std::int64_t> insert_moment(const Db& conn, const MomentRow& row, const std::vector<SnapshotEntry>& entries,
                                   const KnownEntries* known,
                                   const std::function<Status(std::int64_t id)>& before_commit = {});

// Gives entries of the folder's newest moment `snapshot_id` what `entries` found of the same files
// (each matched by path): the stamp, while the entry's hash, size, mtime and inode are those stored;
// the permission bits, while its kind and hash are; the moment gets a change row of its own where
// its entry's state began earlier. With `folder`, the moment takes that folder identity too. One
// transaction. A moment that read files again and found them as recorded, and so records nothing
// itself, lets the next one take them unread, and keeps the newest moment what a restore to it
// should bring back: the bits the files have now, in the folder that is there now. Only the
// folder's newest moment is changed; for another id nothing is. The caller holds `db`.
Status set_stamps(const Db& conn, std::int64_t snapshot_id, const std::vector<const SnapshotEntry*>& entries,
                  const std::optional<FolderIdentity>& folder = std::nullopt);

// Deletes the folder's moments `ids` (each one's change rows, then "DELETE FROM snapshots
// WHERE id = ?"), after giving the moment that follows each run of them its changes and summary
// against the moment before the run (a first look when there is none). Moments that keep their
// neighbour keep their cached summaries. The caller holds `db` and has a transaction open (foreign
// keys may be off: nothing is left for a cascade); on failure it must roll back. Ids of other
// folders or without rows are ignored.
Status remove_moments(const Db& conn, std::int64_t folder_id, const std::vector<std::int64_t>& ids);

// Deletes a folder's row with everything that hangs on it (its moments with their
// change rows and its newest state, its attributions), as the foreign keys' cascade would, in one transaction of its own,
// each table's rows deleted directly. An id without a row changes nothing. The caller holds `db`
// and has no transaction open.
Status remove_folder_rows(const Db& conn, std::int64_t folder_id);

}  // namespace morrowen
