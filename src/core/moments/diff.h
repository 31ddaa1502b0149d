#pragma once
// Comparing two moments, and the folder's list of moments with a cached one-line summary each.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/index/file_changes.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen {

// One line of a comparison.
struct DiffEntry {
  std::string status;  // "added", "removed", "modified", "moved"
  std::string path;    // for a move, the new path
  std::optional<std::string> old_hash;
  std::optional<std::string> new_hash;
  std::int64_t old_size = 0;
  std::int64_t new_size = 0;
  bool is_image = false;
  bool is_text = false;
  bool is_pdf = false;
  std::optional<std::string> moved_from;

  bool operator==(const DiffEntry&) const = default;
};

// A whole comparison. The order within each list is not defined.
struct SnapshotDiff {
  std::int64_t older = 0;
  std::int64_t newer = 0;
  std::vector<DiffEntry> added;
  std::vector<DiffEntry> removed;
  std::vector<DiffEntry> modified;
  std::vector<DiffEntry> moved;
  std::int64_t size_delta = 0;  // newer's total size minus older's (directories count 0)
};

struct FileKindFlags {
  bool is_image = false;
  bool is_text = false;
  bool is_pdf = false;
  bool operator==(const FileKindFlags&) const = default;
};

// The preview flags of an extension (compared in full after lower-casing). None: all false.
FileKindFlags file_kind_flags(std::optional<std::string_view> extension);

// One line: hashes and sizes from the entries (none and 0 for a missing side), the flags from the
// path's extension, no movedFrom.
DiffEntry make_diff_entry(std::string_view status, std::string_view path, const SnapshotEntry* older,
                          const SnapshotEntry* newer);

// The comparison of two entry maps, moves paired (the work of diff_of for moments of two folders),
// each list in byte order of the paths.
SnapshotDiff diff_entry_maps(std::int64_t older, std::int64_t newer, const EntryMap& o, const EntryMap& n);

// What a comparison reads of the index, so that it can compare without holding `db`: two moments
// of one folder are compared through the paths whose state differs between them (states_between);
// any other two ids are compared whole, an id without a moment reading as an empty one.
struct DiffInput {
  std::int64_t older = 0;
  std::int64_t newer = 0;
  bool one_folder = false;
  std::vector<StatePair> changed;  // of one folder: the paths whose state differs
  EntryMap older_entries;          // otherwise: both moments whole
  EntryMap newer_entries;
};

// Reads what the comparison of `older` with `newer` needs. Fails only with the error of reading the
// index. The caller holds `db`.
Result<DiffInput> read_diff_input(const Db& conn, std::int64_t older, std::int64_t newer);

// The comparison of what read_diff_input read: the lists in byte order of the paths, moves paired in
// that order. Needs no lock.
SnapshotDiff diff_of(DiffInput input);

// A row of the moments list, with whether its cached summary was still to be computed.
struct SnapshotRow {
  Snapshot snapshot;
  bool summary_missing = false;
};

// The next readable row of the list statement of snapshots_with_summaries; rows of unexpected
// column types are skipped; a stepping failure ends the rows (the statement is reset). None at the
// end.
std::optional<SnapshotRow> read_snapshot_row(Stmt& rows);

// (summary text, changed files) of a moment against the one before it (none: a first look). Only
// "file" entries are counted.
std::pair<std::string, std::int64_t> snapshot_summary_text(const EntryMap* prev, const EntryMap& cur);

// Every readable moment of the folder, newest first in (taken_at, id) order (of two taken at one
// instant, the later recorded first), with summary, changed and bytesDelta filled against the
// moment before in that order; values computed here are written back to the row. The caller holds
// `db`.
Result<std::vector<Snapshot>> snapshots_with_summaries(const Db& conn, std::int64_t folder_id);

}  // namespace morrowen
