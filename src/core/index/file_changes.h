#pragma once
// A folder's moments, stored as what changed: each moment's row in `snapshots` and one change row
// per path whose recorded state differs from the moment before it. Everything that reads a moment
// (its entries for a comparison, a go-back, a copy, a put-back, the next moment's unchanged files),
// the file list, a file's history, the summaries and the blob sweep is answered from these rows.
//
// Table `file_changes` (WITHOUT ROWID, key (folder_id, path, taken_at, snapshot_id), a second index
// on snapshot_id, no foreign key: see below):
//
//   folder_id, path, taken_at, snapshot_id   where and when
//   kind, hash, size, mtime, inode           the path's entry in that moment
//   thumb                                    null: none; 1: the entry's own hash; else the text
//   stamp                                    the entry's stamp, as index.h encodes it beside mtime
//   mode                                     the entry's permission bits (0 to 0777); null: not kept
//                                            (rows written before version 5)
//
// A path's state in a moment is its whole entry, or "no entry" (kind and hash NULL, the rest 0 and
// null). Its permission bits are part of it: a file whose bits alone changed has a row in the
// moment, though its content did not change (the comparisons, summaries, the file list and file
// histories look only at kind, hash and size, and see nothing there). A moment's rows are one per
// path whose state differs from its state in the moment before (the folder's previous moment in
// (taken_at, id) order); the first moment of a folder has a row for each of its entries.
//
// Invariant: for every stored moment m, its rows are exactly delta(before(m) → m), except that the
// newest moment may also hold rows that repeat a path's state but for a fresher stamp or the bits
// the file has now (set_stamps). Every write of moments keeps it (moment_rows.h). Consequences the
// readers rely on:
//   - a path's state in any moment is the state of its last row at or before that moment in
//     (taken_at, snapshot_id) order; a moment's entries are those states that are entries;
//   - replaying a path's rows gives what replaying every moment gives, for any rule to which a
//     moment that repeats the state before it is a no-op (the file list, file histories, summaries
//     look only at kind, hash and size, and skip a row that repeats them: a row of new permission
//     bits alone is such a row for them);
//   - the hashes of the rows are exactly the hashes the moments' entries name.
//
// Table `folder_state` (WITHOUT ROWID, key (folder_id, path)): the entries of each folder's newest
// moment (kind to mode as in `file_changes`), the one every new moment compares against; meta
// "folder_state:<folder id>" names the moment it holds. A reader uses it only while that record
// names the moment it wants; every write of moments keeps it or rebuilds it.
//
// No foreign key ties the rows to `snapshots`: an earlier Morrowen deletes moments with foreign
// keys on, and a cascade would take the only record of the states its neighbours depend on. Rows of
// a moment that is gone are folded into the moment after it at the next start (index_schema.h).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen {

// A path's state in one moment: its entry's fields, or none.
struct PathState {
  std::optional<std::string> kind;  // none: the moment has no entry at the path
  std::optional<std::string> hash;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t inode = 0;
  std::optional<std::string> thumb;
  std::optional<FileStamp> stamp;
  std::optional<std::uint32_t> mode;

  bool operator==(const PathState&) const = default;
};

PathState state_of(const SnapshotEntry* e);
// The entry a state is at `path`; the state must have a kind.
SnapshotEntry entry_of(std::string path, PathState state);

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

// (summary text, changed files) from the counts: `files` (the moment's "file" entries) for a first
// look ("First look · N files"), else the files added, edited and deleted against the moment before
// ("No changes" when none). The one wording of a moment's summary, whichever way it was counted.
std::pair<std::string, std::int64_t> summary_from_counts(bool first, std::int64_t files, std::int64_t added,
                                                         std::int64_t edited, std::int64_t deleted);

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

// Where a moment sits in its folder's order.
struct MomentPlace {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::int64_t taken_at = 0;
};
Result<std::optional<MomentPlace>> moment_place(const Db& conn, std::int64_t snapshot_id);

// The moment's entries rebuilt from the change rows: each path's last row at or before it.
Result<EntryMap> replay_entries(const Db& conn, const MomentPlace& at);
// The same in path order, one per path (the newest moment's straight from its folder's state).
Result<std::vector<SnapshotEntry>> entries_in_order(const Db& conn, const MomentPlace& at);
// What a comparison reads of a path's state in a moment: its kind (none: no entry there), hash and
// size. Half the size of a whole state, which counts when a comparison holds one per file.
struct ContentState {
  std::optional<std::string> kind;
  std::optional<std::string> hash;
  std::int64_t size = 0;

  bool operator==(const ContentState&) const = default;
};

// A path whose content differs between two moments of one folder, with its content in each.
struct StatePair {
  std::string path;
  ContentState first;   // in moment `a` of states_between
  ContentState second;  // in moment `b`
};

// Every path whose kind, hash or size in moment `a` differs from those in moment `b` (either may be
// the later one), in byte order of the paths: what a comparison of the two needs, read from the
// rows of the paths that changed between them (a long history of large changes rebuilds the two
// from their nearest full states instead). None when either moment is gone or the two belong to different
// folders.
Result<std::optional<std::vector<StatePair>>> states_between(const Db& conn, std::int64_t a, std::int64_t b);

// Test seam: the most change rows states_between looks up path by path before it reads the
// folder's rows in one pass instead; none goes back to its own measure. For tests of both ways.
namespace changes_testing {
void set_look_up_limit(std::optional<std::size_t> rows);
// Past the look-ups, a long history compares the two moments rebuilt whole and a shorter one passes
// over the rows: true always rebuilds, false always passes, none goes back to the measure.
void set_rebuild_whole(std::optional<bool> rebuild);
}  // namespace changes_testing

// One path's state in the moment: one look-up.
Result<PathState> state_at(const Db& conn, const MomentPlace& at, std::string_view path);

// Reads a state from the eight columns kind, hash, size, mtime, inode, thumb, stamp, mode from
// `first` on. A mode outside 0 to 0777 (no build writes one) reads as none.
Result<PathState> read_change_state(const Stmt& st, int first);

// Writes a moment's rows / removes them. The caller holds `db` and has a transaction open.
Status write_changes(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id, std::int64_t taken_at,
                     const std::vector<ChangeRow>& rows);
Status drop_changes(const Db& conn, std::int64_t snapshot_id);

// The folder's newest state (folder_state): the moment it holds (none without a record), reading it,
// bringing it forward by a moment's rows, replacing it whole, and forgetting it.
Result<std::optional<std::int64_t>> folder_state_moment(const Db& conn, std::int64_t folder_id);
Result<EntryMap> read_folder_state(const Db& conn, std::int64_t folder_id);
Status apply_to_folder_state(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id,
                             const std::vector<ChangeRow>& rows);
Status replace_folder_state(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id,
                            const std::vector<const SnapshotEntry*>& entries);
Status drop_folder_state(const Db& conn, std::int64_t folder_id);

// Table `full_states` (WITHOUT ROWID, key (folder_id, taken_at, snapshot_id)): now and then a
// moment's whole state, its entries encoded in one value (state_blob.h). An older moment is rebuilt
// from the nearest one, before or after it, and the paths changed in between (replay_entries), so
// rebuilding costs about what a folder's entries cost, however many rows its history holds. A
// folder's newest moment gets one once the rows written since the folder's last one reach its
// entries' count (at least kFullStateMinRows; meta "full_state_rows:<folder id>" counts them): the
// first moment of a folder of that many entries has one. A full state is exactly its moment's state; whatever
// changes that state (stamps given to the newest moment, a repair) rewrites or drops it, and a
// removed moment's goes to the moment kept after it.
inline constexpr std::size_t kFullStateMinRows = 4096;
inline constexpr const char* kFullStateRowsKey = "full_state_rows:";

// The moment's full state in path order; none when it has none.
Result<std::optional<std::vector<SnapshotEntry>>> read_full_state(const Db& conn, const MomentPlace& at);
// Stores `sorted` (in path order, one entry per path) as the full state of `at`, replacing any.
Status write_full_state(const Db& conn, const MomentPlace& at, const std::vector<const SnapshotEntry*>& sorted);
// Drops the folder's full states and its count of rows since the last one.
Status drop_full_states_of_folder(const Db& conn, std::int64_t folder_id);
// How many change rows may be written after a full state before the next, for a moment of
// `entries` entries.
std::size_t full_state_every(std::size_t entries);
// Counts `rows` new rows of the folder's newest moment `at` (of `entries` entries) and stores its
// full state from `sorted()` once the count reaches full_state_every. The caller holds `db` and has
// a transaction open.
Status count_rows_toward_full_state(const Db& conn, const MomentPlace& at, std::size_t rows, std::size_t entries,
                                    const std::function<const std::vector<const SnapshotEntry*>&()>& sorted);

namespace changes_testing {
// Test seam: a full state every `rows` change rows (0: at every moment that has a row); none goes
// back to full_state_every's own measure.
void set_full_state_every(std::optional<std::size_t> rows);
}  // namespace changes_testing

// Stores a moment's cached summary, changed count and size change.
Status write_summary(const Db& conn, std::int64_t snapshot_id, const MomentDelta& delta, std::int64_t bytes_delta);

}  // namespace morrowen
