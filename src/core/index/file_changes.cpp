#include "core/index/file_changes.h"

#include <algorithm>
#include <atomic>

#include "core/index/state_blob.h"

namespace morrowen {

std::pair<std::string, std::int64_t> summary_from_counts(bool first, std::int64_t files, std::int64_t added,
                                                         std::int64_t edited, std::int64_t deleted) {
  if (first) return {"First look · " + std::to_string(files) + " files", files};
  std::string text;
  auto part = [&text](std::int64_t n, const char* word) {
    if (n <= 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + word;
  };
  part(added, "added");
  part(edited, "edited");
  part(deleted, "deleted");
  if (text.empty()) return {"No changes", 0};
  return {std::move(text), added + edited + deleted};
}

std::pair<std::string, std::int64_t> MomentDelta::summary() const {
  return summary_from_counts(first, files, added, edited, deleted);
}

PathState state_of(const SnapshotEntry* e) {
  if (!e) return {};
  return PathState{e->kind, e->hash, e->size, e->mtime, e->inode, e->thumb, e->stamp, e->mode};
}

SnapshotEntry entry_of(std::string path, PathState state) {
  SnapshotEntry e;
  e.path = std::move(path);
  e.kind = std::move(*state.kind);
  e.hash = std::move(state.hash);
  e.size = state.size;
  e.mtime = state.mtime;
  e.inode = state.inode;
  e.thumb = std::move(state.thumb);
  e.stamp = state.stamp;
  e.mode = state.mode;
  return e;
}

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

std::optional<std::string> copy(const std::optional<std::string_view>& s) {
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// A path's state read in place, so that a moment's paths are compared without a copy of their
// strings; a state is copied only into a row.
struct StateView {
  std::optional<std::string_view> kind;
  std::optional<std::string_view> hash;
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t inode = 0;
  std::optional<std::string_view> thumb;
  std::optional<FileStamp> stamp;
  std::optional<std::uint32_t> mode;

  bool operator==(const StateView&) const = default;
  PathState state() const { return PathState{copy(kind), copy(hash), size, mtime, inode, copy(thumb), stamp, mode}; }
};

StateView view_of(const PathState& s) {
  return StateView{view(s.kind), view(s.hash), s.size, s.mtime, s.inode, view(s.thumb), s.stamp, s.mode};
}

StateView view_of(const SnapshotEntry* e) {
  if (!e) return {};
  return StateView{std::string_view(e->kind), view(e->hash), e->size, e->mtime, e->inode, view(e->thumb), e->stamp,
                   e->mode};
}

void add_change(MomentDelta& delta, std::string_view path, const StateView& before, const StateView& after) {
  // The counts follow snapshot_summary_text: a file of the moment is added when the path had no
  // entry before, edited when it had one with another hash (a directory included); a file before is
  // deleted when the path has no entry now. A path whose content is unchanged counts nowhere there.
  if (after.kind == "file") {
    if (delta.first) ++delta.files;
    if (!before.kind) {
      ++delta.added;
    } else if (before.hash != after.hash) {
      ++delta.edited;
    }
  }
  if (before.kind == "file" && !after.kind) ++delta.deleted;
  if (before != after) delta.rows.push_back(ChangeRow{std::string(path), after.state()});
}

}  // namespace

void DeltaBuilder::add(std::string_view path, const PathState& before, const PathState& after) {
  add_change(delta_, path, view_of(before), view_of(after));
}

void DeltaBuilder::add(std::string_view path, const SnapshotEntry* before, const SnapshotEntry* after) {
  add_change(delta_, path, view_of(before), view_of(after));
}

MomentDelta DeltaBuilder::take() {
  std::vector<ChangeRow>& rows = delta_.rows;
  if (!std::is_sorted(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) { return a.path < b.path; })) {
    std::sort(rows.begin(), rows.end(), [](const ChangeRow& a, const ChangeRow& b) { return a.path < b.path; });
  }
  return std::move(delta_);
}

namespace {

// std::string compares as unsigned bytes, which is SQLite's BINARY order of the same texts.
bool path_less(const SnapshotEntry* a, const SnapshotEntry* b) { return a->path < b->path; }

bool has_path(const std::vector<const SnapshotEntry*>& sorted, const std::string& path) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), path,
                                   [](const SnapshotEntry* e, const std::string& p) { return e->path < p; });
  return it != sorted.end() && (*it)->path == path;
}

}  // namespace

std::vector<const SnapshotEntry*> sorted_entries(const std::vector<SnapshotEntry>& entries) {
  std::vector<const SnapshotEntry*> out;
  out.reserve(entries.size());
  for (const SnapshotEntry& e : entries) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), path_less);
  // Of equal paths keep the last (the walk never gives two; a REPLACE would keep the later one).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->path == out[i]->path) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
  return out;
}

std::vector<const SnapshotEntry*> sorted_entries(const EntryMap& entries) {
  std::vector<const SnapshotEntry*> out;
  out.reserve(entries.size());
  for (const auto& [path, e] : entries) out.push_back(&e);
  std::sort(out.begin(), out.end(), path_less);
  return out;
}

MomentDelta delta_between(const EntryMap* before, const std::vector<const SnapshotEntry*>& after_sorted) {
  DeltaBuilder delta(before == nullptr);
  std::size_t matched = 0;
  for (const SnapshotEntry* a : after_sorted) {
    const SnapshotEntry* b = nullptr;
    if (before) {
      const auto it = before->find(a->path);
      if (it != before->end()) {
        b = &it->second;
        ++matched;
      }
    }
    delta.add(a->path, b, a);
  }
  // Paths only the moment before has; none when every one of its entries was matched.
  if (before && matched != before->size()) {
    for (const auto& [path, b] : *before) {
      const bool kept = has_path(after_sorted, path);
      if (!kept) delta.add(path, &b, nullptr);
    }
  }
  return delta.take();
}

namespace {

constexpr const char* kStateColumns = "kind, hash, size, mtime, inode, thumb, stamp, mode";

// Binds a state to the eight parameters from `first` on (kStateColumns' order); `stamp` holds the
// stamp's bytes and must outlive the next step. The thumbnail is nearly always named by the
// entry's own hash: then a 1 stands for it.
void bind_state(Stmt& st, int first, const PathState& s, StampBytes& stamp) {
  st.bind_static(first, s.kind).bind_static(first + 1, s.hash).bind(first + 2, s.size);
  st.bind(first + 3, s.mtime).bind(first + 4, s.inode);
  if (!s.thumb) {
    st.bind_null(first + 5);
  } else if (s.hash && *s.thumb == *s.hash) {
    st.bind(first + 5, std::int64_t{1});
  } else {
    st.bind_static(first + 5, *s.thumb);
  }
  if (s.stamp) {
    stamp = stamp_bytes(*s.stamp, s.mtime);
    sqlite3_bind_blob(st.handle(), first + 6, stamp.bytes.data(), static_cast<int>(stamp.size), SQLITE_STATIC);
  } else {
    st.bind_null(first + 6);
  }
  if (s.mode) {
    st.bind(first + 7, static_cast<std::int64_t>(*s.mode));
  } else {
    st.bind_null(first + 7);
  }
}

// The mode column at `i`: none when null, or outside the permission bits (no build writes that).
Result<std::optional<std::uint32_t>> read_mode(const Stmt& st, int i) {
  MORROWEN_TRY(mode, st.col_opt_int(i));
  if (!mode || *mode < 0 || *mode > kPermissionBits) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*mode));
}

}  // namespace

Result<PathState> read_change_state(const Stmt& st, int first) {
  PathState s;
  MORROWEN_TRY(kind, st.col_opt_text(first));
  MORROWEN_TRY(hash, st.col_opt_text(first + 1));
  MORROWEN_TRY(size, st.col_int(first + 2));
  MORROWEN_TRY(mtime, st.col_int(first + 3));
  MORROWEN_TRY(inode, st.col_int(first + 4));
  s.kind = std::move(kind);
  s.hash = std::move(hash);
  s.size = size;
  s.mtime = mtime;
  s.inode = inode;
  sqlite3_stmt* h = st.handle();
  switch (sqlite3_column_type(h, first + 5)) {
    case SQLITE_NULL:
      break;
    case SQLITE_INTEGER:
      s.thumb = s.hash;
      break;
    default: {
      MORROWEN_TRY(thumb, st.col_text(first + 5));
      s.thumb = std::move(thumb);
    }
  }
  if (sqlite3_column_type(h, first + 6) == SQLITE_BLOB) {
    s.stamp = stamp_from_bytes(sqlite3_column_blob(h, first + 6),
                               static_cast<std::size_t>(sqlite3_column_bytes(h, first + 6)), mtime);
  }
  MORROWEN_TRY(mode, read_mode(st, first + 7));
  s.mode = mode;
  return s;
}

namespace {

Result<PathState> read_state(const Stmt& st, int first) { return read_change_state(st, first); }

std::string folder_state_key(std::int64_t folder_id) { return "folder_state:" + std::to_string(folder_id); }

}  // namespace

Result<std::optional<MomentPlace>> moment_place(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT folder_id, taken_at FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<MomentPlace>();
  MORROWEN_TRY(folder, st.col_int(0));
  MORROWEN_TRY(taken_at, st.col_int(1));
  return std::optional<MomentPlace>(MomentPlace{snapshot_id, folder, taken_at});
}

namespace {

void assign(std::optional<std::string>& to, std::optional<std::string_view> from) {
  if (!from) {
    to.reset();
  } else if (to) {
    to->assign(*from);
  } else {
    to.emplace(*from);
  }
}

// read_change_state into `s`, reusing its strings: a replay reads several rows per path and keeps
// the last.
Status read_state_into(const Stmt& st, int first, PathState& s) {
  for (int i : {first, first + 1, first + 5}) {
    const int type = sqlite3_column_type(st.handle(), i);
    if (type != SQLITE_TEXT && type != SQLITE_NULL && !(i == first + 5 && type == SQLITE_INTEGER)) {
      MORROWEN_TRY(state, read_change_state(st, first));  // fails with the column's error
      s = std::move(state);
      return {};
    }
  }
  assign(s.kind, st.col_view(first));
  assign(s.hash, st.col_view(first + 1));
  MORROWEN_TRY(size, st.col_int(first + 2));
  MORROWEN_TRY(mtime, st.col_int(first + 3));
  MORROWEN_TRY(inode, st.col_int(first + 4));
  s.size = size;
  s.mtime = mtime;
  s.inode = inode;
  sqlite3_stmt* h = st.handle();
  if (sqlite3_column_type(h, first + 5) == SQLITE_INTEGER) {
    s.thumb = s.hash;
  } else {
    assign(s.thumb, st.col_view(first + 5));
  }
  s.stamp.reset();
  if (sqlite3_column_type(h, first + 6) == SQLITE_BLOB) {
    s.stamp = stamp_from_bytes(sqlite3_column_blob(h, first + 6),
                               static_cast<std::size_t>(sqlite3_column_bytes(h, first + 6)), mtime);
  }
  MORROWEN_TRY(mode, read_mode(st, first + 7));
  s.mode = mode;
  return {};
}

// From the rows alone: the folder's rows in key order backwards, so that the first row met of each
// path (at or before the moment) is its state there; the rows before it are passed over unread but
// for their path. Costs a step over every row of the folder's history. The entries come in path
// order.
Result<std::vector<SnapshotEntry>> replay_forwards(const Db& conn, const MomentPlace& at) {
  MORROWEN_TRY(st, conn.prepare(std::string("SELECT path, ") + kStateColumns +
                                " FROM file_changes WHERE folder_id = ?1 "
                                "AND (taken_at < ?2 OR (taken_at = ?2 AND snapshot_id <= ?3)) "
                                "ORDER BY path DESC, taken_at DESC, snapshot_id DESC"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  std::vector<SnapshotEntry> found;  // in descending path order
  std::string path;
  bool any = false;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    const std::optional<std::string_view> p = st.col_view(0);
    if (!p) return st.col_text(0).error();
    if (any && *p == path) continue;
    path.assign(*p);
    any = true;
    PathState state;
    MORROWEN_TRY_STATUS(read_state_into(st, 1, state));
    if (state.kind) found.push_back(entry_of(path, std::move(state)));
  }
  std::reverse(found.begin(), found.end());
  return found;
}

// A map of entries given in path order, filled in that order as every reading fills it.
EntryMap map_of(std::vector<SnapshotEntry>&& entries) {
  EntryMap out;
  out.reserve(entries.size());
  for (SnapshotEntry& e : entries) {
    std::string key = e.path;
    out.insert_or_assign(std::move(key), std::move(e));
  }
  return out;
}

}  // namespace

namespace {

Result<std::optional<MomentPlace>> nearest_full_state(const Db& conn, const MomentPlace& at, bool before);
bool earlier(const MomentPlace& x, const MomentPlace& y);
Result<std::optional<std::vector<std::string>>> paths_changed(const Db& conn, const MomentPlace& lo,
                                                               const MomentPlace& hi, std::size_t most);

// A state the moment is rebuilt from: a full state, or the folder's newest state.
struct Anchor {
  MomentPlace place;
  bool newest = false;
  std::vector<std::string> paths;  // changed between it and the moment, sorted
};

// The anchor's entries in path order, each changed path taking its state in the moment instead
// (one look-up each), merged in path order. A look-up compares (taken_at, snapshot_id) as one row
// value, so that SQLite seeks straight to the path's last row at or before the moment; written as
// "taken_at < ? OR (…)" it stepped back over the path's later rows (36 go-backs later, a look-up at
// the first moment took about 10 µs more).
Result<std::vector<SnapshotEntry>> rebuild_from(const Db& conn, const MomentPlace& at, Anchor& anchor) {
  ReadScope reads(conn);
  const std::vector<std::string>& paths = anchor.paths;
  MORROWEN_TRY(one, conn.prepare(std::string("SELECT ") + kStateColumns +
                                 " FROM file_changes WHERE folder_id = ?1 AND path = ?4 "
                                 "AND (taken_at, snapshot_id) <= (?2, ?3) "
                                 "ORDER BY taken_at DESC, snapshot_id DESC LIMIT 1"));
  one.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  std::vector<PathState> then(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k) {
    one.rewind();
    one.bind_static(4, paths[k]);
    MORROWEN_TRY(row, one.step());
    if (row) MORROWEN_TRY_STATUS(read_state_into(one, 0, then[k]));
  }
  if (anchor.newest) {
    std::vector<SnapshotEntry> out;
    std::size_t k = 0;
    auto take_changed = [&](std::string_view before) {
      for (; k < paths.size() && (before.data() == nullptr || paths[k] < before); ++k) {
        if (then[k].kind) out.push_back(entry_of(paths[k], std::move(then[k])));
      }
    };
    // Whether `path`, met in the anchor, is one of the changed paths (then taken as looked up).
    auto changed_here = [&](std::string_view path) {
      take_changed(path);
      if (k < paths.size() && paths[k] == path) {
        if (then[k].kind) out.push_back(entry_of(paths[k], std::move(then[k])));
        ++k;
        return true;
      }
      return false;
    };
    MORROWEN_TRY(count, conn.prepare("SELECT COUNT(*) FROM folder_state WHERE folder_id = ?"));
    count.bind(1, at.folder_id);
    MORROWEN_TRY(counted, count.step());
    if (counted) out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(sqlite3_column_int64(count.handle(), 0), 0)) + paths.size());
    MORROWEN_TRY(newest, conn.prepare(std::string("SELECT path, ") + kStateColumns +
                                      " FROM folder_state WHERE folder_id = ?"));
    newest.bind(1, at.folder_id);
    for (;;) {
      MORROWEN_TRY(row, newest.step());
      if (!row) break;
      const std::optional<std::string_view> p = newest.col_view(0);
      if (!p) return newest.col_text(0).error();
      if (changed_here(*p)) continue;
      PathState state;
      MORROWEN_TRY_STATUS(read_state_into(newest, 1, state));
      if (!state.kind) continue;
      out.push_back(entry_of(std::string(*p), std::move(state)));
    }
    take_changed(std::string_view());
    return out;
  }
  // From a full state: its list is edited where it stands. A state of 20,000 entries is a few MB,
  // and a second list beside it is as much fresh memory again for every rebuild (a comparison
  // across a go-back rebuilds two). A changed path present there takes its state in the moment or
  // goes; one absent joins after, merged in path order.
  MORROWEN_TRY(full, read_full_state(conn, anchor.place));
  if (!full) return Error("a stored state of the index is missing");
  std::vector<SnapshotEntry>& list = *full;
  const auto by_path = [](const SnapshotEntry& e, const std::string& p) { return e.path < p; };
  std::vector<bool> gone;
  std::vector<SnapshotEntry> joined;
  auto from = list.begin();
  for (std::size_t k = 0; k < paths.size(); ++k) {
    from = std::lower_bound(from, list.end(), paths[k], by_path);
    const bool there = from != list.end() && from->path == paths[k];
    if (!then[k].kind) {
      if (!there) continue;
      if (gone.empty()) gone.resize(list.size());
      gone[static_cast<std::size_t>(from - list.begin())] = true;
    } else if (there) {
      *from = entry_of(paths[k], std::move(then[k]));
    } else {
      joined.push_back(entry_of(paths[k], std::move(then[k])));
    }
  }
  if (!gone.empty()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.resize(kept);
  }
  if (!joined.empty()) {
    const auto middle = static_cast<std::ptrdiff_t>(list.size());
    list.insert(list.end(), std::make_move_iterator(joined.begin()), std::make_move_iterator(joined.end()));
    std::inplace_merge(list.begin(), list.begin() + middle, list.end(),
                       [](const SnapshotEntry& x, const SnapshotEntry& y) { return x.path < y.path; });
  }
  return std::move(list);
}

}  // namespace

// What one look-up of a path costs, in rows of the forward replay (measured: about 5.5 µs against
// 0.45 µs a row, src corpus, bench/README.md).
constexpr std::int64_t kLookUpRows = 12;

Result<std::vector<SnapshotEntry>> entries_in_order(const Db& conn, const MomentPlace& at) {
  // From the nearest stored state: a full state at or before the moment, or the first one after it
  // (else the folder's newest state), with each path changed in between looked up at the moment.
  // Every so many change rows the folder gets a full state (count_rows_toward_full_state), so the
  // nearer one is at most that many rows away; the forward replay over all the folder's rows is
  // taken instead while it costs less than the look-ups.
  MORROWEN_TRY(own, read_full_state(conn, at));
  if (own) return std::move(*own);
  MORROWEN_TRY(held, folder_state_moment(conn, at.folder_id));
  if (held == at.id) {
    Anchor newest{at, true, {}};
    return rebuild_from(conn, at, newest);
  }
  MORROWEN_TRY(files, conn.query_int("SELECT file_count FROM snapshots WHERE id = " + std::to_string(at.id)));
  std::size_t most = static_cast<std::size_t>(std::max<std::int64_t>(files, 0)) + 64;
  std::optional<Anchor> best;
  MORROWEN_TRY(lo, nearest_full_state(conn, at, true));
  if (lo) {
    MORROWEN_TRY(paths, paths_changed(conn, *lo, at, most));
    if (paths) {
      most = paths->size();
      best = Anchor{*lo, false, std::move(*paths)};
    }
  }
  MORROWEN_TRY(hi, nearest_full_state(conn, at, false));
  std::optional<Anchor> after;
  if (hi) {
    after = Anchor{*hi, false, {}};
  } else if (held) {
    MORROWEN_TRY(place, moment_place(conn, *held));
    if (place && place->folder_id == at.folder_id && earlier(at, *place)) after = Anchor{*place, true, {}};
  }
  if (after && (!best || !best->paths.empty())) {
    MORROWEN_TRY(paths, paths_changed(conn, at, after->place, best ? most : most / (after->newest ? 4 : 1)));
    if (paths && (!best || paths->size() < best->paths.size())) {
      after->paths = std::move(*paths);
      best = std::move(after);
    }
  }
  if (best && !best->paths.empty()) {
    // The forward replay steps over every row of the folder, about as many as its moments changed
    // files: while that is fewer than the look-ups cost, it wins.
    MORROWEN_TRY(rows, conn.query_int("SELECT COALESCE(SUM(changed), 0) FROM snapshots WHERE folder_id = " +
                                      std::to_string(at.folder_id)));
    if (static_cast<std::int64_t>(best->paths.size()) * kLookUpRows > rows) best.reset();
  }
  if (best) return rebuild_from(conn, at, *best);
  return replay_forwards(conn, at);
}

Result<EntryMap> replay_entries(const Db& conn, const MomentPlace& at) {
  MORROWEN_TRY(entries, entries_in_order(conn, at));
  return map_of(std::move(entries));
}

Result<PathState> state_at(const Db& conn, const MomentPlace& at, std::string_view path) {
  MORROWEN_TRY(st, conn.prepare(std::string("SELECT ") + kStateColumns +
                                " FROM file_changes WHERE folder_id = ?1 AND path = ?4 "
                                "AND (taken_at, snapshot_id) <= (?2, ?3) "
                                "ORDER BY taken_at DESC, snapshot_id DESC LIMIT 1"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id).bind_static(4, path);
  MORROWEN_TRY(row, st.step());
  if (!row) return PathState{};
  return read_state(st, 0);
}

namespace {

// The test seam's limit; -1: unset.
std::atomic<std::int64_t> g_look_up_limit{-1};
// The test seam's choice between rebuilding both moments (1) and the pass (0); -1: unset.
std::atomic<int> g_rebuild_whole{-1};

// Whether `x` comes before `y` in their folder's (taken_at, id) order.
bool earlier(const MomentPlace& x, const MomentPlace& y) {
  return x.taken_at < y.taken_at || (x.taken_at == y.taken_at && x.id < y.id);
}

// The paths with a row in a moment after `lo`, up to and including `hi`, sorted, each once; none
// as soon as there are more than `most` rows.
Result<std::optional<std::vector<std::string>>> paths_changed(const Db& conn, const MomentPlace& lo,
                                                               const MomentPlace& hi, std::size_t most) {
  MORROWEN_TRY(between, conn.prepare("SELECT id FROM snapshots WHERE folder_id = ?1 "
                                     "AND (taken_at > ?2 OR (taken_at = ?2 AND id > ?3)) "
                                     "AND (taken_at < ?4 OR (taken_at = ?4 AND id <= ?5))"));
  between.bind(1, lo.folder_id).bind(2, lo.taken_at).bind(3, lo.id).bind(4, hi.taken_at).bind(5, hi.id);
  MORROWEN_TRY(paths_of, conn.prepare("SELECT path FROM file_changes WHERE snapshot_id = ?"));
  std::vector<std::string> paths;
  for (;;) {
    MORROWEN_TRY(row, between.step());
    if (!row) break;
    paths_of.rewind();
    paths_of.bind(1, static_cast<std::int64_t>(sqlite3_column_int64(between.handle(), 0)));
    for (;;) {
      MORROWEN_TRY(prow, paths_of.step());
      if (!prow) break;
      if (paths.size() >= most) return std::optional<std::vector<std::string>>();
      MORROWEN_TRY(path, paths_of.col_text(0));
      paths.push_back(std::move(path));
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return std::optional<std::vector<std::string>>(std::move(paths));
}

// What a comparison reads of a state: kind, hash and size, from the three columns from `first` on.
Status read_content_into(const Stmt& st, int first, ContentState& s) {
  for (int i : {first, first + 1}) {
    const int type = sqlite3_column_type(st.handle(), i);
    if (type != SQLITE_TEXT && type != SQLITE_NULL) return st.col_text(i).error();
  }
  assign(s.kind, st.col_view(first));
  assign(s.hash, st.col_view(first + 1));
  MORROWEN_TRY(size, st.col_int(first + 2));
  s.size = size;
  return {};
}

constexpr const char* kContentColumns = "kind, hash, size";

// Each changed path looked up in both moments: two look-ups a path.
Result<std::vector<StatePair>> look_up_pairs(const Db& conn, const MomentPlace& a, const MomentPlace& b,
                                             std::vector<std::string>& paths) {
  MORROWEN_TRY(one, conn.prepare(std::string("SELECT ") + kContentColumns +
                                 " FROM file_changes WHERE folder_id = ?1 AND path = ?4 "
                                 "AND (taken_at, snapshot_id) <= (?2, ?3) "
                                 "ORDER BY taken_at DESC, snapshot_id DESC LIMIT 1"));
  auto look_up = [&](const MomentPlace& at, const std::string& path, ContentState& into) -> Status {
    one.rewind();
    one.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id).bind_static(4, path);
    MORROWEN_TRY(row, one.step());
    if (row) return read_content_into(one, 0, into);
    return {};
  };
  std::vector<StatePair> out;
  for (std::string& path : paths) {
    StatePair pair;
    MORROWEN_TRY_STATUS(look_up(a, path, pair.first));
    MORROWEN_TRY_STATUS(look_up(b, path, pair.second));
    if (pair.first == pair.second) continue;
    pair.path = std::move(path);
    out.push_back(std::move(pair));
  }
  return out;
}

// One pass over the folder's rows up to the later moment, in key order backwards: of each path,
// the first row is its state in the later moment and the first row at or before the earlier moment
// its state there. A path whose first row already lies at or before the earlier moment is the same
// in both and is passed over undecoded.
Result<std::vector<StatePair>> scan_pairs(const Db& conn, const MomentPlace& lo, const MomentPlace& hi,
                                          bool a_is_lo) {
  MORROWEN_TRY(st, conn.prepare(std::string("SELECT path, taken_at, snapshot_id, ") + kContentColumns +
                                " FROM file_changes WHERE folder_id = ?1 "
                                "AND (taken_at < ?2 OR (taken_at = ?2 AND snapshot_id <= ?3)) "
                                "ORDER BY path DESC, taken_at DESC, snapshot_id DESC"));
  st.bind(1, hi.folder_id).bind(2, hi.taken_at).bind(3, hi.id);
  std::vector<StatePair> out;  // in descending path order until the end
  enum class Group { kNone, kSeekingEarlier, kDone } group = Group::kNone;
  std::string path;  // the path whose rows are being read
  StatePair pair;
  auto emit = [&] {
    if (pair.first == pair.second) return;
    if (!a_is_lo) std::swap(pair.first, pair.second);
    pair.path = path;
    out.push_back(std::move(pair));
  };
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    const std::optional<std::string_view> p = st.col_view(0);
    if (!p) return st.col_text(0).error();
    const bool same_path = group != Group::kNone && *p == path;
    if (same_path && group == Group::kDone) continue;
    const MomentPlace at{sqlite3_column_int64(st.handle(), 2), hi.folder_id, sqlite3_column_int64(st.handle(), 1)};
    const bool at_or_before_lo = !earlier(lo, at);
    if (!same_path) {
      if (group == Group::kSeekingEarlier) emit();  // no state in the earlier moment
      pair = StatePair{};
      path.assign(*p);
      if (at_or_before_lo) {
        group = Group::kDone;  // unchanged between the two
        continue;
      }
      MORROWEN_TRY_STATUS(read_content_into(st, 3, pair.second));
      group = Group::kSeekingEarlier;
      continue;
    }
    if (!at_or_before_lo) continue;
    MORROWEN_TRY_STATUS(read_content_into(st, 3, pair.first));
    emit();
    group = Group::kDone;
  }
  if (group == Group::kSeekingEarlier) emit();
  std::reverse(out.begin(), out.end());
  return out;
}

// The paths whose kind, hash or size differ between two moments' entries, both in path order: one
// merge, in byte order.
std::vector<StatePair> pairs_of(std::vector<SnapshotEntry>& a, std::vector<SnapshotEntry>& b) {
  auto content = [](SnapshotEntry& e) { return ContentState{std::move(e.kind), std::move(e.hash), e.size}; };
  std::vector<StatePair> out;
  out.reserve(std::max(a.size(), b.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].path < b[j].path)) {
      out.push_back(StatePair{std::move(a[i].path), content(a[i]), ContentState{}});
      ++i;
    } else if (i == a.size() || b[j].path < a[i].path) {
      out.push_back(StatePair{std::move(b[j].path), ContentState{}, content(b[j])});
      ++j;
    } else {
      SnapshotEntry& x = a[i++];
      SnapshotEntry& y = b[j++];
      if (x.kind == y.kind && x.hash == y.hash && x.size == y.size) continue;
      out.push_back(StatePair{std::move(x.path), content(x), content(y)});
    }
  }
  return out;
}

// Whether the moment is read without look-ups: from a full state of its own, or as the folder's
// newest state.
Result<bool> has_own_state(const Db& conn, const MomentPlace& at) {
  MORROWEN_TRY(held, folder_state_moment(conn, at.folder_id));
  if (held == at.id) return true;
  MORROWEN_TRY(st, conn.prepare("SELECT 1 FROM full_states WHERE folder_id = ? AND taken_at = ? AND snapshot_id = ?"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  return st.step();
}

}  // namespace

Result<std::optional<std::vector<StatePair>>> states_between(const Db& conn, std::int64_t a, std::int64_t b) {
  using Answer = std::optional<std::vector<StatePair>>;
  MORROWEN_TRY(pa, moment_place(conn, a));
  MORROWEN_TRY(pb, moment_place(conn, b));
  if (!pa || !pb || pa->folder_id != pb->folder_id) return Answer();
  if (pa->id == pb->id) return Answer(std::vector<StatePair>{});
  const bool a_is_lo = earlier(*pa, *pb);
  const MomentPlace& lo = a_is_lo ? *pa : *pb;
  const MomentPlace& hi = a_is_lo ? *pb : *pa;
  // Two look-ups cost about what sixteen rows of the pass cost, and the pass steps over at least
  // one row per file: past a sixteenth of the files, the pass wins.
  MORROWEN_TRY(files, conn.query_int("SELECT file_count FROM snapshots WHERE id = " + std::to_string(hi.id)));
  std::size_t most = static_cast<std::size_t>(std::max<std::int64_t>(files, 0) / 16) + 64;
  if (const std::int64_t limit = g_look_up_limit.load(std::memory_order_relaxed); limit >= 0)
    most = static_cast<std::size_t>(limit);
  MORROWEN_TRY(paths, paths_changed(conn, lo, hi, most));
  if (paths) {
    ReadScope reads(conn);
    MORROWEN_TRY(pairs, look_up_pairs(conn, *pa, *pb, *paths));
    return Answer(std::move(pairs));
  }
  // The pass steps over every row of the folder, about as many as its moments changed files (about
  // 0.35 µs a row), where rebuilding both moments costs by what they are rebuilt from. Measured on
  // 21,110 entries: the pass took 35 ms at 3.8 rows a file and 48 ms at 6.7; two moments with a
  // state of their own (a full state, or the folder's newest) were rebuilt and merged in 23 ms,
  // and with one of them between full states (its look-ups besides) in 47 and 52 ms. Across 18
  // go-backs (25 rows a file) the pass took about 150 ms and the rebuilds 25–85. So the rebuilds
  // are taken past three rows a file when both moments have a state of their own, else past eight.
  MORROWEN_TRY(rows, conn.query_int("SELECT COALESCE(SUM(changed), 0) FROM snapshots WHERE folder_id = " +
                                    std::to_string(hi.folder_id)));
  const std::int64_t each = std::max<std::int64_t>(files, 1);
  const int forced = g_rebuild_whole.load(std::memory_order_relaxed);
  bool rebuild = forced == 1;
  if (forced == -1 && rows > 3 * each) {
    rebuild = rows > 8 * each;
    if (!rebuild) {
      MORROWEN_TRY(own_a, has_own_state(conn, *pa));
      MORROWEN_TRY(own_b, has_own_state(conn, *pb));
      rebuild = own_a && own_b;
    }
  }
  if (rebuild) {
    ReadScope reads(conn);
    MORROWEN_TRY(first, entries_in_order(conn, *pa));
    MORROWEN_TRY(second, entries_in_order(conn, *pb));
    return Answer(pairs_of(first, second));
  }
  MORROWEN_TRY(pairs, scan_pairs(conn, lo, hi, a_is_lo));
  return Answer(std::move(pairs));
}

namespace changes_testing {
void set_look_up_limit(std::optional<std::size_t> rows) {
  g_look_up_limit.store(rows ? static_cast<std::int64_t>(*rows) : -1, std::memory_order_relaxed);
}
void set_rebuild_whole(std::optional<bool> rebuild) {
  g_rebuild_whole.store(rebuild ? (*rebuild ? 1 : 0) : -1, std::memory_order_relaxed);
}
}  // namespace changes_testing

Status write_changes(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id, std::int64_t taken_at,
                     const std::vector<ChangeRow>& rows) {
  if (rows.empty()) return {};
  MORROWEN_TRY(ins, conn.prepare(std::string("INSERT INTO file_changes(folder_id, path, taken_at, snapshot_id, ") +
                                 kStateColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"));
  StampBytes stamp;
  for (const ChangeRow& r : rows) {
    ins.rewind();
    ins.bind(1, folder_id).bind_static(2, r.path).bind(3, taken_at).bind(4, snapshot_id);
    bind_state(ins, 5, r.state, stamp);
    MORROWEN_TRY_STATUS(ins.run());
  }
  return {};
}

Status drop_changes(const Db& conn, std::int64_t snapshot_id) {
  MORROWEN_TRY(del, conn.prepare("DELETE FROM file_changes WHERE snapshot_id = ?"));
  del.bind(1, snapshot_id);
  return del.run();
}

Result<std::optional<std::int64_t>> folder_state_moment(const Db& conn, std::int64_t folder_id) {
  MORROWEN_TRY(st, conn.prepare("SELECT value FROM meta WHERE key = ?"));
  st.bind(1, folder_state_key(folder_id));
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<std::int64_t>();
  MORROWEN_TRY(id, st.col_int(0));
  return std::optional<std::int64_t>(id);
}

Result<EntryMap> read_folder_state(const Db& conn, std::int64_t folder_id) {
  // Sized once: a moment waits for this map, and growing it rehashes every entry several times.
  MORROWEN_TRY(count, conn.prepare("SELECT COUNT(*) FROM folder_state WHERE folder_id = ?"));
  count.bind(1, folder_id);
  MORROWEN_TRY(counted, count.step());
  const std::int64_t rows = counted ? sqlite3_column_int64(count.handle(), 0) : 0;
  MORROWEN_TRY(st, conn.prepare(std::string("SELECT path, ") + kStateColumns + " FROM folder_state WHERE folder_id = ?"));
  st.bind(1, folder_id);
  EntryMap out;
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0)));
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    MORROWEN_TRY(path, st.col_text(0));
    MORROWEN_TRY(state, read_state(st, 1));
    if (!state.kind) continue;
    SnapshotEntry e = entry_of(path, std::move(state));
    out.insert_or_assign(std::move(path), std::move(e));
  }
  return out;
}

namespace {

Status set_folder_state_moment(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id) {
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  st.bind(1, folder_state_key(folder_id)).bind(2, snapshot_id);
  return st.run();
}

}  // namespace

Status apply_to_folder_state(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id,
                             const std::vector<ChangeRow>& rows) {
  if (!rows.empty()) {
    MORROWEN_TRY(put, conn.prepare(std::string("INSERT OR REPLACE INTO folder_state(folder_id, path, ") +
                                   kStateColumns + ") VALUES(?,?,?,?,?,?,?,?,?,?)"));
    MORROWEN_TRY(del, conn.prepare("DELETE FROM folder_state WHERE folder_id = ? AND path = ?"));
    StampBytes stamp;
    for (const ChangeRow& r : rows) {
      Stmt& st = r.state.kind ? put : del;
      st.rewind();
      st.bind(1, folder_id).bind_static(2, r.path);
      if (r.state.kind) bind_state(st, 3, r.state, stamp);
      MORROWEN_TRY_STATUS(st.run());
    }
  }
  return set_folder_state_moment(conn, folder_id, snapshot_id);
}

Status replace_folder_state(const Db& conn, std::int64_t folder_id, std::int64_t snapshot_id,
                            const std::vector<const SnapshotEntry*>& entries) {
  MORROWEN_TRY_STATUS(drop_folder_state(conn, folder_id));
  MORROWEN_TRY(ins, conn.prepare(std::string("INSERT INTO folder_state(folder_id, path, ") + kStateColumns +
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?)"));
  StampBytes stamp;
  for (const SnapshotEntry* e : entries) {
    const PathState s = state_of(e);
    ins.rewind();
    ins.bind(1, folder_id).bind_static(2, e->path);
    bind_state(ins, 3, s, stamp);
    MORROWEN_TRY_STATUS(ins.run());
  }
  return set_folder_state_moment(conn, folder_id, snapshot_id);
}

namespace {

// Deletes a folder's rows of `table` (one of this file's own tables) and its `meta` record `key`.
Status drop_folder_rows(const Db& conn, const char* table, std::int64_t folder_id, const std::string& key) {
  MORROWEN_TRY(rows, conn.prepare(std::string("DELETE FROM ") + table + " WHERE folder_id = ?"));
  rows.bind(1, folder_id);
  MORROWEN_TRY_STATUS(rows.run());
  MORROWEN_TRY(record, conn.prepare("DELETE FROM meta WHERE key = ?"));
  record.bind(1, key);
  return record.run();
}

}  // namespace

Status drop_folder_state(const Db& conn, std::int64_t folder_id) {
  return drop_folder_rows(conn, "folder_state", folder_id, folder_state_key(folder_id));
}

Status write_summary(const Db& conn, std::int64_t snapshot_id, const MomentDelta& delta, std::int64_t bytes_delta) {
  const auto [text, changed] = delta.summary();
  MORROWEN_TRY(upd, conn.prepare("UPDATE snapshots SET summary = ?, changed = ?, bytes_delta = ? WHERE id = ?"));
  upd.bind(1, text).bind(2, changed).bind(3, bytes_delta).bind(4, snapshot_id);
  return upd.run();
}

namespace {

std::atomic<std::int64_t> g_full_state_every{-1};

std::string full_state_rows_key(std::int64_t folder_id) {
  return std::string(kFullStateRowsKey) + std::to_string(folder_id);
}

// The folder's full state nearest to `at`: the latest at or before it (`before`), or the earliest
// after it. Only a state whose moment is still stored counts.
Result<std::optional<MomentPlace>> nearest_full_state(const Db& conn, const MomentPlace& at, bool before) {
  MORROWEN_TRY(st, conn.prepare(
                       before ? "SELECT f.snapshot_id, f.taken_at FROM full_states f JOIN snapshots s ON s.id = f.snapshot_id "
                                "WHERE f.folder_id = ?1 AND (f.taken_at < ?2 OR (f.taken_at = ?2 AND f.snapshot_id <= ?3)) "
                                "ORDER BY f.taken_at DESC, f.snapshot_id DESC LIMIT 1"
                              : "SELECT f.snapshot_id, f.taken_at FROM full_states f JOIN snapshots s ON s.id = f.snapshot_id "
                                "WHERE f.folder_id = ?1 AND (f.taken_at > ?2 OR (f.taken_at = ?2 AND f.snapshot_id > ?3)) "
                                "ORDER BY f.taken_at, f.snapshot_id LIMIT 1"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<MomentPlace>();
  return std::optional<MomentPlace>(
      MomentPlace{sqlite3_column_int64(st.handle(), 0), at.folder_id, sqlite3_column_int64(st.handle(), 1)});
}

}  // namespace

Result<std::optional<std::vector<SnapshotEntry>>> read_full_state(const Db& conn, const MomentPlace& at) {
  using Answer = std::optional<std::vector<SnapshotEntry>>;
  // By the table's whole key: the snapshot id alone would step over every full state's key.
  MORROWEN_TRY(st, conn.prepare("SELECT entries FROM full_states WHERE folder_id = ? AND taken_at = ? "
                                "AND snapshot_id = ?"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  MORROWEN_TRY(row, st.step());
  if (!row) return Answer();
  const void* data = sqlite3_column_blob(st.handle(), 0);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 0));
  std::vector<SnapshotEntry> entries;
  MORROWEN_TRY_STATUS(
      decode_state(std::string_view(data ? static_cast<const char*>(data) : "", data ? size : 0), entries));
  return Answer(std::move(entries));
}

Status write_full_state(const Db& conn, const MomentPlace& at, const std::vector<const SnapshotEntry*>& sorted) {
  const std::string blob = encode_state(sorted);
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO full_states(folder_id, taken_at, snapshot_id, entries) "
                                "VALUES(?, ?, ?, ?)"));
  st.bind(1, at.folder_id).bind(2, at.taken_at).bind(3, at.id);
  sqlite3_bind_blob(st.handle(), 4, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  return st.run();
}

Status drop_full_states_of_folder(const Db& conn, std::int64_t folder_id) {
  return drop_folder_rows(conn, "full_states", folder_id, full_state_rows_key(folder_id));
}

std::size_t full_state_every(std::size_t entries) {
  if (const std::int64_t every = g_full_state_every.load(std::memory_order_relaxed); every >= 0) {
    return static_cast<std::size_t>(every);
  }
  return std::max(entries, kFullStateMinRows);
}

Status count_rows_toward_full_state(const Db& conn, const MomentPlace& at, std::size_t rows, std::size_t entries,
                                    const std::function<const std::vector<const SnapshotEntry*>&()>& sorted) {
  if (rows == 0) return {};
  const std::string key = full_state_rows_key(at.folder_id);
  std::int64_t since = 0;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT value FROM meta WHERE key = ?"));
    st.bind(1, key);
    MORROWEN_TRY(row, st.step());
    if (row) since = std::max<std::int64_t>(0, sqlite3_column_int64(st.handle(), 0));
  }
  since += static_cast<std::int64_t>(rows);
  if (static_cast<std::size_t>(since) >= full_state_every(entries)) {
    MORROWEN_TRY_STATUS(write_full_state(conn, at, sorted()));
    since = 0;
  }
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  st.bind(1, key).bind(2, since);
  return st.run();
}

namespace changes_testing {
void set_full_state_every(std::optional<std::size_t> rows) {
  g_full_state_every.store(rows ? static_cast<std::int64_t>(*rows) : -1, std::memory_order_relaxed);
}
}  // namespace changes_testing

}  // namespace morrowen
