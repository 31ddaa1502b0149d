#pragma once
// The first index's answers, computed the plain way from `entries` and `snapshots` alone: every
// moment's entries read for the file list and histories, every summary computed afresh from the
// entries of a moment and the one listed before it, the set of named hashes read from every entry.
// Differential tests hold the product's answers against these on the same connection, with
// `entries` a table of the test's own (in the connection's temporary schema) that records every
// moment's entries as they were written: the index keeps only what changed. Permission bits are
// part of no answer here, as of none the page gets; `entries` keeps none, and the differential
// tests hold the bits the product rebuilds against their own record of each moment's entries.
//
// The caller holds `db`. Nothing here writes to the database.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/moments/diff.h"
#include "core/base/error.h"
#include "core/moments/history.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen::reference {

// The file list: every entry row of the folder's files, by path then time.
Result<std::vector<FileSummary>> file_summaries(const Db& conn, std::int64_t folder_id);

// One path's versions, newest first: one row per moment of the folder, attribution looked up per
// version.
Result<std::vector<FileVersion>> file_versions(const Db& conn, std::int64_t folder_id, std::string_view path);

// The folder's moments, newest first, every summary computed afresh (cached values ignored).
Result<std::vector<Snapshot>> snapshots_with_fresh_summaries(const Db& conn, std::int64_t folder_id);

// The comparison of two moments from their entry maps.
Result<SnapshotDiff> snapshot_diff(const Db& conn, std::int64_t older, std::int64_t newer);

// "SELECT DISTINCT hash FROM entries WHERE hash IS NOT NULL".
Result<std::unordered_set<std::string>> entry_hashes(const Db& conn);

// The entry map of a moment, read with the first layout's statement.
Result<EntryMap> entries_of(const Db& conn, std::int64_t snapshot_id);

}  // namespace morrowen::reference
