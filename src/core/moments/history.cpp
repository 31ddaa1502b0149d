#include "core/moments/history.h"

#include <algorithm>
#include <limits>

#include "core/index/sqlite.h"

namespace morrowen {

std::vector<FileVersion> collapse_versions(std::vector<PathChange> rows) {
  std::vector<FileVersion> versions;
  // The last content seen: none before the first appearance; `gone` after a disappearance.
  bool seen = false;
  std::optional<std::string> last;  // seen && !last: gone
  std::int64_t last_size = 0;
  for (PathChange& row : rows) {
    auto add = [&](std::optional<std::string> h, std::int64_t delta) {
      FileVersion v;
      v.snapshot_id = row.snapshot_id;
      v.taken_at = row.taken_at;
      v.hash = std::move(h);
      v.size = row.size;
      v.delta = delta;
      v.pinned = row.pinned;
      versions.push_back(std::move(v));
    };
    std::optional<std::string>& hash = row.hash;
    const std::int64_t size = row.size;
    if (!seen) {
      if (hash) {
        add(hash, 0);
        seen = true;
        last = std::move(hash);
        last_size = size;
      }
    } else if (!last) {  // gone
      if (hash) {
        add(hash, size - last_size);
        last = std::move(hash);
      }
      last_size = size;
    } else if (hash) {
      if (*hash != *last) {
        add(hash, size - last_size);
        last = std::move(hash);
      }
      last_size = size;
    } else {
      add(std::nullopt, size - last_size);
      last.reset();
      last_size = size;
    }
  }
  return versions;
}

namespace {

// The path's change rows in moment order, each with its moment's pin.
Result<std::vector<PathChange>> path_changes(const Db& conn, std::int64_t folder_id, std::string_view path) {
  // Between two of them every moment repeats the state before it, and such a moment changes
  // nothing in collapse_versions (file_changes.h).
  MORROWEN_TRY(stmt, conn.prepare("SELECT c.snapshot_id, c.taken_at, s.pinned, c.hash, c.size FROM file_changes c\n"
                                  "  JOIN snapshots s ON s.id = c.snapshot_id\n"
                                  "  WHERE c.folder_id = ? AND c.path = ? ORDER BY c.taken_at, c.snapshot_id"));
  stmt.bind(1, folder_id).bind(2, path);
  std::vector<PathChange> rows;
  for (;;) {
    MORROWEN_TRY(row, stmt.step());
    if (!row) break;
    MORROWEN_TRY(id, stmt.col_int(0));
    MORROWEN_TRY(taken_at, stmt.col_int(1));
    MORROWEN_TRY(pinned, stmt.col_int(2));
    MORROWEN_TRY(hash, stmt.col_opt_text(3));
    MORROWEN_TRY(size, stmt.col_opt_int(4));
    rows.push_back(PathChange{id, taken_at, pinned != 0, std::move(hash), size.value_or(0)});
  }
  return rows;
}

// Each version's application: the earliest attribution row of the path within the window after
// its moment.
Status attribute_versions(const Db& conn, std::int64_t folder_id, std::string_view path,
                          std::vector<FileVersion>& versions) {
  MORROWEN_TRY(who, conn.prepare("SELECT app FROM whodunnit WHERE folder_id = ? AND path = ? AND ts BETWEEN ? AND ?\n"
                                 "  ORDER BY ts LIMIT 1"));
  for (FileVersion& v : versions) {
    MORROWEN_TRY_STATUS(who.reset());
    // A moment stamped near the end of time (a clock gone wrong) must not wrap its window round.
    std::int64_t window_end = 0;
    if (__builtin_add_overflow(v.taken_at, kAttributionWindowMs, &window_end))
      window_end = std::numeric_limits<std::int64_t>::max();
    who.bind(1, folder_id).bind(2, path).bind(3, v.taken_at).bind(4, window_end);
    MORROWEN_TRY(row, who.step());
    if (row) {
      MORROWEN_TRY(name, who.col_opt_text(0));
      v.app = std::move(name);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<FileVersion>> file_versions(const Db& conn, std::int64_t folder_id, std::string_view path) {
  MORROWEN_TRY(rows, path_changes(conn, folder_id, path));
  std::vector<FileVersion> versions = collapse_versions(std::move(rows));
  MORROWEN_TRY_STATUS(attribute_versions(conn, folder_id, path, versions));
  std::reverse(versions.begin(), versions.end());
  return versions;
}

Result<std::vector<FileSummary>> folder_file_summaries(const Db& conn, std::int64_t folder_id) {
  // Each path's changes in order. Only the moments where a path holds a file count; between two
  // changes every moment repeats the state before it, so the versions, the time of the newest
  // content and the last size are those of the file rows among the changes, and the path's last
  // change tells whether the folder's newest moment holds it as a file (file_changes.h).
  MORROWEN_TRY(stmt, conn.prepare("SELECT path, kind, hash, size, taken_at FROM file_changes\n"
                                  "  WHERE folder_id = ? ORDER BY path, taken_at, snapshot_id"));
  stmt.bind(1, folder_id);
  std::vector<FileSummary> list;
  std::string current;        // the path of the rows being read
  bool current_open = false;  // list.back() is current's summary
  std::string last_hash;      // of current's last file row
  bool last_hash_null = true;
  // Tens of thousands of rows: read in place, without a copy per column.
  for (;;) {
    MORROWEN_TRY(more, stmt.step());
    if (!more) break;
    const std::optional<std::string_view> path = stmt.col_view(0);
    if (!path) return stmt.col_text(0).error();
    MORROWEN_TRY(size, stmt.col_int(3));
    MORROWEN_TRY(taken_at, stmt.col_int(4));
    if (*path != current) {
      current.assign(*path);
      current_open = false;
    }
    const bool is_file = stmt.col_view(1) == "file";
    if (is_file) {
      const std::optional<std::string_view> hash_text = stmt.col_view(2);
      const bool hash_null = !hash_text;
      if (hash_null && !stmt.col_is_null(2)) return stmt.col_opt_text(2).error();
      const std::string_view hash = hash_text.value_or(std::string_view());
      bool new_content = true;
      if (!current_open) {
        list.push_back(FileSummary{current, 1, taken_at, size, false});
        current_open = true;
      } else if (hash_null != last_hash_null || hash != last_hash) {
        list.back().versions += 1;
        list.back().last_changed_at = taken_at;
      } else {
        new_content = false;
      }
      if (new_content) {
        last_hash.assign(hash);
        last_hash_null = hash_null;
      }
      list.back().size = size;
    }
    if (current_open) list.back().deleted = !is_file;
  }
  if (list.size() >= 2) sort_file_summaries(list);
  return list;
}

void sort_file_summaries(std::vector<FileSummary>& list) {
  std::stable_sort(list.begin(), list.end(), [](const FileSummary& a, const FileSummary& b) {
    return a.last_changed_at > b.last_changed_at;
  });
}

}  // namespace morrowen
