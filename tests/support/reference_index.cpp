/*
 * Recomputes index answers from whole rows, leaving SQL only the filtering, joining and ordering.
 * entries_of loads one moment into a map keyed by path, and the moment list and the comparison of
 * two moments work on those maps. The file list and a file's history instead walk one ordered
 * query, carrying what they need of the previous row along.
 */
#include "support/reference_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace morrowen::reference {

// An id without rows gives an empty map, not an error. Should a path come twice, the row read last
// wins.
Result<EntryMap> entries_of(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT path, hash, size, mtime, inode, kind, thumb FROM entries WHERE snapshot_id = ?"));
  st.bind(1, snapshot_id);
  EntryMap out;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    SnapshotEntry e;
    MORROWEN_TRY(path, st.col_text(0));
    MORROWEN_TRY(hash, st.col_opt_text(1));
    MORROWEN_TRY(size, st.col_int(2));
    MORROWEN_TRY(mtime, st.col_int(3));
    MORROWEN_TRY(inode, st.col_int(4));
    MORROWEN_TRY(kind, st.col_text(5));
    MORROWEN_TRY(thumb, st.col_opt_text(6));
    e.path = path;
    e.hash = std::move(hash);
    e.size = size;
    e.mtime = mtime;
    e.inode = inode;
    e.kind = std::move(kind);
    e.thumb = std::move(thumb);
    out.insert_or_assign(std::move(path), std::move(e));
  }
  return out;
}

// Sorting by path and then time puts a file's rows side by side, so comparing each hash with the
// one before it is enough: A, A, B, A count as 3 versions. Moments without the file have no row
// here, so a file that goes and comes back unchanged gains no version.
Result<std::vector<FileSummary>> file_summaries(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(latest, latest_snapshot_id(conn, folder_id));
  MORROWEN_TRY(stmt, conn.prepare("SELECT e.path, e.hash, e.size, s.taken_at, s.id FROM entries e\n"
                                  "  JOIN snapshots s ON s.id = e.snapshot_id\n"
                                  "  WHERE s.folder_id = ? AND e.kind = 'file'\n"
                                  "  ORDER BY e.path, s.taken_at"));
  stmt.bind(1, folder_id);
  std::vector<FileSummary> list;
  std::optional<std::string> last_hash;
  for (;;) {
    MORROWEN_TRY(row, stmt.step());
    if (!row) break;
    MORROWEN_TRY(path, stmt.col_text(0));
    MORROWEN_TRY(hash, stmt.col_opt_text(1));
    MORROWEN_TRY(size, stmt.col_int(2));
    MORROWEN_TRY(taken_at, stmt.col_int(3));
    MORROWEN_TRY(id, stmt.col_int(4));
    if (list.empty() || list.back().path != path) {
      list.push_back(FileSummary{std::move(path), 1, taken_at, size, true});
      last_hash = std::move(hash);
    } else if (hash != last_hash) {
      list.back().versions += 1;
      list.back().last_changed_at = taken_at;
      last_hash = std::move(hash);
    }
    FileSummary& s = list.back();
    // Taken from each row, so the size left at the end is that of the last moment holding the
    // file.
    s.size = size;
    // Every file starts out as deleted, and only a row of the latest moment clears that.
    if (latest && id == *latest) s.deleted = false;
  }
  // Stable, so files changed at the same time stay in path order.
  std::stable_sort(list.begin(), list.end(),
                   [](const FileSummary& a, const FileSummary& b) { return a.last_changed_at > b.last_changed_at; });
  return list;
}

// The path is matched in the join condition, not in WHERE, so a moment without the file still
// yields a row, with a null hash, and its absence can become a version. For 100 bytes, then
// absent, then 130 bytes, the deltas are 0, -100 and 130. Content that returns unchanged after an
// absence is a version again, unlike in file_summaries.
Result<std::vector<FileVersion>> file_versions(const Db& conn, std::int64_t folder_id, std::string_view path) {
  std::vector<FileVersion> versions;
  {
    MORROWEN_TRY(stmt, conn.prepare("SELECT s.id, s.taken_at, s.pinned, e.hash, e.size FROM snapshots s\n"
                                    "  LEFT JOIN entries e ON e.snapshot_id = s.id AND e.path = ?\n"
                                    "  WHERE s.folder_id = ? ORDER BY s.taken_at"));
    stmt.bind(1, path).bind(2, folder_id);
    // kNothing lasts until the path first has a hash, so earlier moments add nothing. kGone means
    // the absence is already recorded, so further moments without the file add no second one.
    enum class Last { kNothing, kGone, kHash } state = Last::kNothing;
    std::string last;
    std::int64_t last_size = 0;
    for (;;) {
      MORROWEN_TRY(row, stmt.step());
      if (!row) break;
      MORROWEN_TRY(id, stmt.col_int(0));
      MORROWEN_TRY(taken_at, stmt.col_int(1));
      MORROWEN_TRY(pinned, stmt.col_int(2));
      MORROWEN_TRY(hash, stmt.col_opt_text(3));
      MORROWEN_TRY(size_opt, stmt.col_opt_int(4));
      const std::int64_t size = size_opt.value_or(0);
      auto add = [&](std::optional<std::string> h, std::int64_t delta) {
        versions.push_back(FileVersion{id, taken_at, std::move(h), size, delta, std::nullopt, pinned != 0});
      };
      switch (state) {
        case Last::kNothing:
          if (hash) {
            add(hash, 0);
            state = Last::kHash, last = *hash, last_size = size;
          }
          break;
        case Last::kGone:
          if (hash) {
            add(hash, size - last_size);
            state = Last::kHash, last = *hash;
          }
          last_size = size;
          break;
        case Last::kHash:
          if (hash && *hash == last) {
            last_size = size;
          } else if (hash) {
            add(hash, size - last_size);
            last = *hash, last_size = size;
          } else {
            add(std::nullopt, size - last_size);
            state = Last::kGone, last_size = size;
          }
          break;
      }
    }
  }
  MORROWEN_TRY(who, conn.prepare("SELECT app FROM whodunnit WHERE folder_id = ? AND path = ? AND ts BETWEEN ? AND ?\n"
                                 "  ORDER BY ts LIMIT 1"));
  for (FileVersion& v : versions) {
    // SQLite refuses new bindings on a stepped statement until it is reset.
    MORROWEN_TRY_STATUS(who.reset());
    std::int64_t end = 0;
    // The window includes both ends. A time too close to the integer limit gets the largest value
    // as its end instead of overflowing.
    if (__builtin_add_overflow(v.taken_at, std::int64_t{120'000}, &end)) end = std::numeric_limits<std::int64_t>::max();
    who.bind(1, folder_id).bind(2, path).bind(3, v.taken_at).bind(4, end);
    MORROWEN_TRY(row, who.step());
    if (row) {
      MORROWEN_TRY(app, who.col_opt_text(0));
      v.app = std::move(app);
    }
  }
  std::reverse(versions.begin(), versions.end());
  return versions;
}

namespace {

// A null prev marks the first moment, where the number returned is the file count, not a count of
// changes. With hashes by path, going from {a: 1, b: 2} to {a: 9, c: 3} gives "1 added, 1 edited,
// 1 deleted" and 3.
std::pair<std::string, std::int64_t> summary_text(const EntryMap* prev, const EntryMap& cur) {
  std::int64_t files = 0, added = 0, edited = 0, deleted = 0;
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
  if (!prev) return {"First look · " + std::to_string(files) + " files", files};
  for (const auto& [path, e] : *prev) {
    // The path alone decides, whatever its kind is now, so a file replaced by a directory is not
    // counted as deleted.
    if (e.kind == "file" && !cur.contains(path)) ++deleted;
  }
  std::vector<std::string> parts;
  if (added > 0) parts.push_back(std::to_string(added) + " added");
  if (edited > 0) parts.push_back(std::to_string(edited) + " edited");
  if (deleted > 0) parts.push_back(std::to_string(deleted) + " deleted");
  if (parts.empty()) return {"No changes", 0};
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return {text, added + edited + deleted};
}

}  // namespace

// The rows must stay oldest first through the loop, because row i is compared with row i - 1; they
// are reversed only at the end. Byte deltas come from the stored totals, not from the entries.
Result<std::vector<Snapshot>> snapshots_with_fresh_summaries(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(stmt, conn.prepare("SELECT id, folder_id, taken_at, label, kind, total_bytes, file_count, pinned,\n"
                                  "       summary, changed, bytes_delta\n"
                                  "  FROM snapshots WHERE folder_id = ? ORDER BY taken_at"));
  stmt.bind(1, folder_id);
  std::vector<Snapshot> rows;
  while (auto row = read_snapshot_row(stmt)) rows.push_back(std::move(row->snapshot));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto cur = entries_of(conn, rows[i].id);
    // Entries that cannot be read count as an empty moment, and the list is still answered.
    const EntryMap current = cur.ok() ? *cur : EntryMap{};
    if (i == 0) {
      std::tie(rows[i].summary, rows[i].changed) = summary_text(nullptr, current);
      rows[i].bytes_delta = 0;
    } else {
      auto prev = entries_of(conn, rows[i - 1].id);
      const EntryMap before = prev.ok() ? *prev : EntryMap{};
      std::tie(rows[i].summary, rows[i].changed) = summary_text(&before, current);
      rows[i].bytes_delta = rows[i].total_bytes - rows[i - 1].total_bytes;
    }
  }
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// Compares by hash without regard to kind, then turns a removed and an added entry of equal hash
// into one move. The first free match in path order wins: with a and b removed and c added, all of
// one hash, a becomes moved to c and b stays removed.
Result<SnapshotDiff> snapshot_diff(const Db& conn, std::int64_t older, std::int64_t newer) {
  MORROWEN_TRY(o, entries_of(conn, older));
  MORROWEN_TRY(n, entries_of(conn, newer));
  SnapshotDiff d;
  d.older = older;
  d.newer = newer;
  std::int64_t new_total = 0, old_total = 0;
  // The lists' order is not defined; this one walks the paths in byte order, as the index does.
  const std::map<std::string, SnapshotEntry> o_sorted(o.begin(), o.end()), n_sorted(n.begin(), n.end());
  for (const auto& [path, ne] : n_sorted) {
    new_total += ne.size;
    const auto it = o.find(path);
    if (it == o.end()) {
      d.added.push_back(make_diff_entry("added", path, nullptr, &ne));
    } else if (it->second.hash != ne.hash) {
      d.modified.push_back(make_diff_entry("modified", path, &it->second, &ne));
    }
  }
  for (const auto& [path, oe] : o_sorted) {
    old_total += oe.size;
    if (!n.contains(path)) d.removed.push_back(make_diff_entry("removed", path, &oe, nullptr));
  }
  d.size_delta = new_total - old_total;
  std::vector<bool> added_paired(d.added.size()), removed_paired(d.removed.size());
  for (std::size_t r = 0; r < d.removed.size(); ++r) {
    const DiffEntry& re = d.removed[r];
    // A missing hash says nothing about content, so such entries are never paired.
    if (!re.old_hash) continue;
    for (std::size_t a = 0; a < d.added.size(); ++a) {
      const DiffEntry& ae = d.added[a];
      if (added_paired[a] || !ae.new_hash || *ae.new_hash != *re.old_hash) continue;
      DiffEntry m = make_diff_entry("moved", ae.path, nullptr, nullptr);
      m.old_hash = re.old_hash;
      m.new_hash = ae.new_hash;
      m.old_size = re.old_size;
      m.new_size = ae.new_size;
      m.moved_from = re.path;
      d.moved.push_back(std::move(m));
      added_paired[a] = removed_paired[r] = true;
      break;
    }
  }
  // The flags go by position, so the lists may be thinned only after all pairing is done.
  auto keep_unpaired = [](std::vector<DiffEntry>& list, const std::vector<bool>& paired) {
    std::vector<DiffEntry> kept;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!paired[i]) kept.push_back(std::move(list[i]));
    list = std::move(kept);
  };
  keep_unpaired(d.added, added_paired);
  keep_unpaired(d.removed, removed_paired);
  return d;
}

Result<std::unordered_set<std::string>> entry_hashes(const Db& conn) {
  // Leaving nulls out here lets the hash be read as plain text below.
  MORROWEN_TRY(st, conn.prepare("SELECT DISTINCT hash FROM entries WHERE hash IS NOT NULL"));
  std::unordered_set<std::string> out;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    MORROWEN_TRY(hash, st.col_text(0));
    out.insert(std::move(hash));
  }
  return out;
}

}  // namespace morrowen::reference
