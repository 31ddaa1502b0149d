#pragma once
// A folder's file-state changes: what lets the file list, a file's history, the moments' summaries
// and the blob sweep answer without reading every entry of every moment.
//
// Table `file_changes` (WITHOUT ROWID, key (folder_id, path, taken_at, snapshot_id), a second index
// on snapshot_id, rows removed with their moment):
//
//   folder_id, path, taken_at, snapshot_id   where and when
//   kind, hash, size                          the path's state in that moment
//
// A path's state in a moment is its entry's kind, hash and size, or "no entry" (kind and hash NULL,
// size 0). A moment's rows are one per path whose state differs from its state in the moment before
// (the folder's previous moment in (taken_at, id) order); the first moment of a folder has a row for
// each of its entries. Mtime, inode and thumbnail are not part of the state: nothing read from this
// table looks at them.
//
// Invariant: for every stored moment m, its rows are exactly delta(before(m) → m). Every write of
// moments keeps it (moment_rows.h): a new moment gets its rows, and so does the moment after it when
// it was not written last; when moments are removed, the moment after each removed run gets
// delta(moment before the run → it); removing a folder removes its moments and so their rows.
// Two consequences the readers rely on:
//   - a path's state in any moment is the state of its last row at or before that moment, so
//     replaying a path's rows gives what replaying every moment gives, for any rule to which a
//     moment that repeats the state before it is a no-op (the file list, file histories, summaries);
//   - the hashes of the rows are exactly the hashes the entries name: each row holds the state of a
//     stored moment, and each entry's state began in some stored moment, whose row holds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/index.h"
#include "core/sqlite.h"

namespace morrowen {

// A path's state in one moment.
struct PathState {
  std::optional<std::string> kind;  // none: the moment has no entry at the path
  std::optional<std::string> hash;
  std::int64_t size = 0;

  bool operator==(const PathState&) const = default;
};

struct ChangeRow {
  std::string path;
  PathState state;
};

// The rows of one moment, and its summary against the moment before it.
struct MomentDelta {
  std::vector<ChangeRow> rows;  // in byte order of the paths
  bool first = false;           // no moment before it
  std::int64_t files = 0;       // "file" entries of the moment (counted for a first moment only)
  std::int64_t added = 0;
  std::int64_t edited = 0;
  std::int64_t deleted = 0;

  // (summary text, changed files) exactly as snapshot_summary_text would give them.
  std::pair<std::string, std::int64_t> summary() const;
};

// Builds a MomentDelta one path at a time. Every path whose state may differ must be given once;
// a path given with equal states adds nothing. For a first moment, give every entry.
class DeltaBuilder {
 public:
  explicit DeltaBuilder(bool first) { delta_.first = first; }
  void add(std::string_view path, const PathState& before, const PathState& after);
  // The same with the states two entries give their path (null: no entry); a state is copied only
  // into a row.
  void add(std::string_view path, const SnapshotEntry* before, const SnapshotEntry* after);
  // Sorts the rows by path and hands the delta over.
  MomentDelta take();

 private:
  MomentDelta delta_;
};

// The entries of a moment in byte order of their paths, one per path (of two entries with one
// path, the later one, as a REPLACE would keep it).
std::vector<const SnapshotEntry*> sorted_entries(const std::vector<SnapshotEntry>& entries);
std::vector<const SnapshotEntry*> sorted_entries(const EntryMap& entries);

// delta(before → after); `before` null: `after` is a first moment.
MomentDelta delta_between(const EntryMap* before, const std::vector<const SnapshotEntry*>& after_sorted);

// Writes a moment's rows / removes them. The caller holds `db` and has a transaction open.
Status write_changes(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id, std::int64_t taken_at,
                     const std::vector<ChangeRow>& rows);
Status drop_changes(const Db& conn, std::int64_t snapshot_id);

// Stores a moment's cached summary, changed count and size change.
Status write_summary(const Db& conn, std::int64_t snapshot_id, const MomentDelta& delta, std::int64_t bytes_delta);

}  // namespace morrowen
