/*
 * Compares two moments and prepares a folder's list of moments with their summaries. A comparison
 * has two halves: read_diff_input fetches either the changed paths of one folder or all entries of
 * both moments, and diff_of builds the lists from that without a connection. Both routes end in
 * pair_moves, which joins removed and added entries of equal hash. The list is read row by row,
 * and a summary that is not stored is computed from the entries and written back.
 */
#include "core/moments/diff.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/base/base_text.h"
#include "core/index/file_changes.h"
#include "core/store/thumbs.h"

namespace morrowen {
namespace {

// Lower case and without a dot, because in_table compares exactly with the lowered extension. The
// size must equal the number of entries: a larger one would leave empty entries, which match an
// empty extension.
constexpr std::array<std::string_view, 30> kTextExtensions{
    "c",   "h",    "md",   "rs",   "go",  "js",   "ts",   "py",   "sh",    "rb",
    "kt",  "txt",  "tsx",  "jsx",  "cpp", "hpp",  "yml",  "css",  "sql",   "xml",
    "csv", "log",  "env",  "java", "json", "yaml", "toml", "html", "swift", "markdown",
};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

}  // namespace

// Sets at most one flag, the image test coming first. "MD" is lowered to "md" and counts as text;
// a missing or unlisted extension leaves the flags at their defaults.
FileKindFlags file_kind_flags(std::optional<std::string_view> extension) {
  FileKindFlags f;
  if (!extension) return f;
  const std::string ext = unicode_lower(*extension);
  if (is_thumbnail_image(ext)) {
    f.is_image = true;
  } else if (in_table(kTextExtensions, ext)) {
    f.is_text = true;
  } else if (ext == "pdf") {
    f.is_pdf = true;
  }
  return f;
}

// A null side leaves its hash and size unset. pair_moves and diff_of_changes pass null for both
// and fill them in themselves, using this only for the status, the path and the kind flags.
DiffEntry make_diff_entry(std::string_view status, std::string_view path, const SnapshotEntry* older,
                          const SnapshotEntry* newer) {
  DiffEntry d;
  d.status = std::string(status);
  d.path = std::string(path);
  if (older) {
    d.old_hash = older->hash;
    d.old_size = older->size;
  }
  if (newer) {
    d.new_hash = newer->hash;
    d.new_size = newer->size;
  }
  const std::optional<std::string> ext = file_extension(path);
  // The view points into `ext`, which therefore has to be a named local that outlives the call.
  const FileKindFlags f = file_kind_flags(ext ? std::optional<std::string_view>(*ext) : std::nullopt);
  d.is_image = f.is_image;
  d.is_text = f.is_text;
  d.is_pdf = f.is_pdf;
  return d;
}

namespace {

// Pairs removed and added entries of one content into moves, in list order, and takes them out of
// `added` and `removed`.
void pair_moves(SnapshotDiff& d) {
  // Each removed entry with a hash takes the first unpaired added entry of the same hash, in
  // list order. The added entries are grouped by hash once, so pairing stays linear.
  std::unordered_map<std::string_view, std::vector<std::size_t>> added_by_hash;
  // The keys are views of the hash strings inside d.added, so that list must stay untouched until
  // the last lookup; paired entries are only marked here and dropped at the end.
  for (std::size_t i = 0; i < d.added.size(); ++i) {
    if (d.added[i].new_hash) added_by_hash[*d.added[i].new_hash].push_back(i);
  }
  std::unordered_map<std::string_view, std::size_t> next_of_hash;
  std::vector<bool> added_paired(d.added.size(), false);
  std::vector<bool> removed_paired(d.removed.size(), false);
  for (std::size_t r = 0; r < d.removed.size(); ++r) {
    const DiffEntry& re = d.removed[r];
    if (!re.old_hash) continue;
    const auto group = added_by_hash.find(*re.old_hash);
    if (group == added_by_hash.end()) continue;
    // Counts the added entries of this hash already used, from 0. With two removed entries and one
    // added of the same hash, the first removed one becomes a move and raises this to 1; the
    // second finds no partner and stays removed.
    std::size_t& next = next_of_hash[*re.old_hash];
    if (next >= group->second.size()) continue;
    const std::size_t a = group->second[next++];
    const DiffEntry& ae = d.added[a];
    // A move is listed, and its kind flags are chosen, by the new path; the old path goes into
    // moved_from.
    DiffEntry m = make_diff_entry("moved", ae.path, nullptr, nullptr);
    m.old_hash = re.old_hash;
    m.new_hash = ae.new_hash;
    m.old_size = re.old_size;
    m.new_size = ae.new_size;
    m.moved_from = re.path;
    d.moved.push_back(std::move(m));
    added_paired[a] = true;
    removed_paired[r] = true;
  }
  if (!d.moved.empty()) {
    // Closes the gaps in place and keeps the order: with the marks {false, true, false}, the third
    // entry moves to index 1 and the list shrinks to 2. The `kept != i` test avoids moving an
    // entry onto itself.
    auto drop_paired = [](std::vector<DiffEntry>& list, const std::vector<bool>& paired) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (paired[i]) continue;
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
      list.resize(kept);
    };
    drop_paired(d.added, added_paired);
    drop_paired(d.removed, removed_paired);
  }
}

}  // namespace

// Compares by path and hash alone: a path with the same hash on both sides is not listed even if
// its other fields differ, though its sizes still count in the totals.
SnapshotDiff diff_entry_maps(std::int64_t older, std::int64_t newer, const EntryMap& o, const EntryMap& n) {
  SnapshotDiff d;
  d.older = older;
  d.newer = newer;
  // The paths in byte order, as the comparison of two moments of one folder lists them.
  std::int64_t new_total = 0;
  for (const SnapshotEntry* ne : sorted_entries(n)) {
    new_total += ne->size;
    const auto it = o.find(ne->path);
    if (it == o.end()) {
      d.added.push_back(make_diff_entry("added", ne->path, nullptr, ne));
    } else if (it->second.hash != ne->hash) {
      d.modified.push_back(make_diff_entry("modified", ne->path, &it->second, ne));
    }
  }
  std::int64_t old_total = 0;
  // This pass only has to find removals and sum the old sizes, since paths present on both sides
  // were compared in the first.
  for (const SnapshotEntry* oe : sorted_entries(o)) {
    old_total += oe->size;
    if (n.find(oe->path) == n.end()) d.removed.push_back(make_diff_entry("removed", oe->path, oe, nullptr));
  }
  d.size_delta = new_total - old_total;
  pair_moves(d);
  return d;
}

namespace {

// The comparison from the paths whose state differs between the two moments (in path order, so
// the lists come out in path order): a path unchanged between them is neither listed nor changes
// the size difference.
SnapshotDiff diff_of_changes(std::int64_t older, std::int64_t newer, std::vector<StatePair>& changed) {
  SnapshotDiff d;
  d.older = older;
  d.newer = newer;
  // Each list is made once at its size: across a go-back, about every file is listed.
  std::size_t added = 0;
  std::size_t removed = 0;
  std::size_t modified = 0;
  for (const StatePair& c : changed) {
    // A state without a kind means that the moment has no entry at this path.
    const bool had = c.first.kind.has_value();
    const bool has = c.second.kind.has_value();
    if (had && has) {
      modified += c.first.hash != c.second.hash ? 1 : 0;
    } else {
      added += has ? 1 : 0;
      removed += had ? 1 : 0;
    }
  }
  d.added.reserve(added);
  d.removed.reserve(removed);
  d.modified.reserve(modified);
  for (StatePair& c : changed) {
    const bool had = c.first.kind.has_value();
    const bool has = c.second.kind.has_value();
    if (!had && !has) continue;
    // Added before the equal-hash test, so a size difference counts even for a path that is not
    // listed. A removed file of 100 bytes and one edited from 40 to 70 give -100 + 30 = -70.
    d.size_delta += (has ? c.second.size : 0) - (had ? c.first.size : 0);
    if (had && has && c.first.hash == c.second.hash) continue;
    DiffEntry e = make_diff_entry(!had ? "added" : !has ? "removed" : "modified", c.path, nullptr, nullptr);
    if (had) {
      // Moves the hash out of `changed`, so the comparison of the two hashes has to come first.
      e.old_hash = std::move(c.first.hash);
      e.old_size = c.first.size;
    }
    if (has) {
      e.new_hash = std::move(c.second.hash);
      e.new_size = c.second.size;
    }
    (!had ? d.added : !has ? d.removed : d.modified).push_back(std::move(e));
  }
  pair_moves(d);
  return d;
}

}  // namespace

Result<DiffInput> read_diff_input(const Db& conn, std::int64_t older, std::int64_t newer) {
  DiffInput input;
  input.older = older;
  input.newer = newer;
  MORROWEN_TRY(between, states_between(conn, older, newer));
  // Tests whether there is an answer, not whether it holds changes: an empty list also takes this
  // route and gives an empty comparison.
  if (between) {
    input.one_folder = true;
    input.changed = std::move(*between);
    return input;
  }
  // A moment that is gone reads as an empty one; two folders' moments are compared whole.
  MORROWEN_TRY(o, load_entries(conn, older));
  MORROWEN_TRY(n, load_entries(conn, newer));
  input.older_entries = std::move(o);
  input.newer_entries = std::move(n);
  return input;
}

// Takes the input by value because diff_of_changes moves the hashes out of it.
SnapshotDiff diff_of(DiffInput input) {
  if (!input.one_folder) return diff_entry_maps(input.older, input.newer, input.older_entries, input.newer_entries);
  return diff_of_changes(input.older, input.newer, input.changed);
}

// Answers the next readable row; one with a column that fails to read is skipped. The end of the
// rows and a failed step both give nullopt, so the caller keeps what it has read so far.
std::optional<SnapshotRow> read_snapshot_row(Stmt& rows) {
  for (;;) {
    auto step = rows.step();
    if (!step.ok()) {
      (void)rows.reset();
      return std::nullopt;
    }
    if (!*step) return std::nullopt;
    auto id = rows.col_int(0);
    auto folder_id = rows.col_int(1);
    auto taken_at = rows.col_int(2);
    auto label = rows.col_opt_text(3);
    auto kind = rows.col_text(4);
    auto total = rows.col_int(5);
    auto files = rows.col_int(6);
    auto pinned = rows.col_int(7);
    auto summary = rows.col_opt_text(8);
    auto changed = rows.col_opt_int(9);
    auto delta = rows.col_opt_int(10);
    if (!id.ok() || !folder_id.ok() || !taken_at.ok() || !label.ok() || !kind.ok() || !total.ok() ||
        !files.ok() || !pinned.ok() || !summary.ok() || !changed.ok() || !delta.ok()) {
      continue;
    }
    SnapshotRow row;
    Snapshot& s = row.snapshot;
    s.id = *id;
    s.folder_id = *folder_id;
    s.taken_at = *taken_at;
    s.label = std::move(*label);
    s.kind = std::move(*kind);
    s.total_bytes = *total;
    s.file_count = *files;
    s.pinned = *pinned != 0;
    // Noted separately because the next line turns a missing summary into an empty one; a stored
    // empty text is not computed again.
    row.summary_missing = !summary->has_value();
    s.summary = summary->value_or("");
    s.changed = changed->value_or(0);
    s.bytes_delta = delta->value_or(0);
    return row;
  }
}

// Counts only entries of kind "file". From {a, b} to {a with a new hash, c} it finds 2 files, 1
// added, 1 edited and 1 deleted. Moves are not paired here, so a renamed file counts as one added
// and one deleted.
std::pair<std::string, std::int64_t> snapshot_summary_text(const EntryMap* prev, const EntryMap& cur) {
  std::int64_t files = 0;
  std::int64_t added = 0;
  std::int64_t edited = 0;
  for (const auto& [path, e] : cur) {
    if (e.kind != "file") continue;
    ++files;
    if (!prev) continue;
    const auto it = prev->find(path);
    if (it == prev->end()) {
      ++added;
    } else if (it->second.hash != e.hash) {
      ++edited;
    }
  }
  if (!prev) return summary_from_counts(true, files, 0, 0, 0);
  std::int64_t deleted = 0;
  for (const auto& [path, e] : *prev) {
    // Looks for the path with whatever kind, so a file whose path now holds an entry of another
    // kind is not counted as deleted.
    if (e.kind == "file" && cur.find(path) == cur.end()) ++deleted;
  }
  return summary_from_counts(false, files, added, edited, deleted);
}

Result<std::vector<Snapshot>> snapshots_with_summaries(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(stmt, conn.prepare(
                         "SELECT id, folder_id, taken_at, label, kind, total_bytes, file_count, pinned,\n"
                         "       summary, changed, bytes_delta\n"
                         "  FROM snapshots WHERE folder_id = ? ORDER BY taken_at, id"));
  stmt.bind(1, folder_id);
  // Reported here because read_snapshot_row would turn the failed step into an empty list.
  if (stmt.bind_failed()) return Error(stmt.step().error());
  std::vector<SnapshotRow> rows;
  while (auto row = read_snapshot_row(stmt)) rows.push_back(std::move(*row));

  auto entries_of = [&conn](std::int64_t id) {
    auto loaded = load_entries(conn, id);
    return loaded.ok() ? std::move(loaded).value() : EntryMap{};
  };
  // The rows are still oldest first, so rows[i - 1] is the moment before; the list may be reversed
  // only after this loop. A moment of 500 bytes after one of 300 gets a delta of 200, and the
  // first keeps 0, as insert_moment stores it.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].summary_missing) continue;
    Snapshot& s = rows[i].snapshot;
    const EntryMap cur = entries_of(s.id);
    std::pair<std::string, std::int64_t> summary;
    std::int64_t delta = 0;
    if (i > 0) {
      const EntryMap prev = entries_of(rows[i - 1].snapshot.id);
      summary = snapshot_summary_text(&prev, cur);
      delta = s.total_bytes - rows[i - 1].snapshot.total_bytes;
    } else {
      summary = snapshot_summary_text(nullptr, cur);
    }
    MORROWEN_TRY(upd, conn.prepare("UPDATE snapshots SET summary = ?, changed = ?, bytes_delta = ? WHERE id = ?"));
    upd.bind(1, summary.first).bind(2, summary.second).bind(3, delta).bind(4, s.id);
    MORROWEN_TRY_STATUS(upd.run());
    // The text is moved out only after the update has run with it.
    s.summary = std::move(summary.first);
    s.changed = summary.second;
    s.bytes_delta = delta;
  }

  std::vector<Snapshot> out;
  out.reserve(rows.size());
  // The list is answered newest first.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(std::move(it->snapshot));
  return out;
}

}  // namespace morrowen
