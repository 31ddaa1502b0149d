#include "core/index/moment_rows.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/index/file_changes.h"
#include "core/index/index_schema.h"

namespace morrowen {
namespace {

// A moment as its neighbours see it.
struct Neighbour {
  std::int64_t id = 0;
  std::int64_t taken_at = 0;
  std::int64_t total_bytes = 0;
};

// A moment read from a list query: id, taken_at, total_bytes. A column of another type reads as
// SQLite converts it; such a row only places the moment in the order.
Neighbour read_neighbour(const Stmt& st) {
  sqlite3_stmt* s = st.handle();
  return Neighbour{sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2)};
}

// The folder's moment just before (taken_at, id) = (taken_at, +∞), or just after (taken_at, +∞):
// a new moment's id is larger than every other, so a moment with the same taken_at comes before it.
Result<std::optional<Neighbour>> neighbour_of_new(const Db& conn, std::int64_t folder_id, std::int64_t taken_at,
                                                  bool before) {
  MORROWEN_TRY(st, conn.prepare(before ? "SELECT id, taken_at, total_bytes FROM snapshots "
                                         "WHERE folder_id = ? AND taken_at <= ? ORDER BY taken_at DESC, id DESC LIMIT 1"
                                       : "SELECT id, taken_at, total_bytes FROM snapshots "
                                         "WHERE folder_id = ? AND taken_at > ? ORDER BY taken_at, id LIMIT 1"));
  st.bind(1, folder_id).bind(2, taken_at);
  MORROWEN_TRY(row, st.step());
  if (!row) return std::optional<Neighbour>();
  return std::optional<Neighbour>(read_neighbour(st));
}

// Gives `moment` its changes, its record of them and its summary against `before` (none: it is the
// folder's first).
Status rewrite_changes(const Db& conn, std::int64_t folder_id, const Neighbour& moment,
                       const std::optional<Neighbour>& before, const MomentDelta& delta) {
  MORROWEN_TRY_STATUS(drop_changes(conn, moment.id));
  MORROWEN_TRY_STATUS(write_changes(conn, folder_id, moment.id, moment.taken_at, delta.rows));
  MORROWEN_TRY_STATUS(record_changes_from(conn, moment.id, before ? before->id : 0));
  return write_summary(conn, moment.id, delta, before ? moment.total_bytes - before->total_bytes : 0);
}

// Deletes moments: their change rows first, by runs of consecutive ids, one range per statement
// (all ids of a run go, and no other moment can have an id inside it), then each row.
Status delete_moments(const Db& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  MORROWEN_TRY(changes, conn.prepare("DELETE FROM file_changes WHERE snapshot_id BETWEEN ? AND ?"));
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t end = i + 1;
    while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1) ++end;
    changes.rewind();
    changes.bind(1, sorted[i]).bind(2, sorted[end - 1]);
    MORROWEN_TRY_STATUS(changes.run());
    i = end;
  }
  MORROWEN_TRY(rows, conn.prepare("DELETE FROM snapshots WHERE id = ?"));
  for (std::int64_t id : ids) {
    rows.rewind();
    rows.bind(1, id);
    MORROWEN_TRY_STATUS(rows.run());
  }
  MORROWEN_TRY_STATUS(conn.exec("DELETE FROM full_states WHERE snapshot_id NOT IN (SELECT id FROM snapshots)"));
  return forget_changes_from(conn, sorted);
}

// Binds a folder identity to the parameters `first` (device) and `first` + 1 (inode), each
// number's 64 bits as a signed integer; null for none.
void bind_identity(Stmt& st, int first, const std::optional<FolderIdentity>& folder) {
  if (folder) {
    st.bind(first, static_cast<std::int64_t>(folder->dev)).bind(first + 1, static_cast<std::int64_t>(folder->ino));
  } else {
    st.bind_null(first).bind_null(first + 1);
  }
}

// delta(before → entries), each entry's previous state given by `same_path` (see KnownEntries):
// the rows and counts delta_between gives, without a look-up per path.
MomentDelta delta_from_known(const EntryMap& before, const std::vector<const SnapshotEntry*>& same_path,
                             const std::vector<SnapshotEntry>& entries) {
  DeltaBuilder delta(false);
  std::size_t matched = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (same_path[i]) ++matched;
    delta.add(entries[i].path, same_path[i], &entries[i]);
  }
  // Paths only the moment before has; none when every one of its entries was matched.
  if (matched != before.size()) {
    std::unordered_set<std::string_view> now;
    now.reserve(entries.size());
    for (const SnapshotEntry& e : entries) now.insert(e.path);
    for (const auto& [path, b] : before) {
      if (!now.contains(path)) delta.add(path, &b, nullptr);
    }
  }
  return delta.take();
}

}  // namespace


Result<std::int64_t> insert_moment(const Db& conn, const MomentRow& row, const std::vector<SnapshotEntry>& entries,
                                   const KnownEntries* known,
                                   const std::function<Status(std::int64_t id)>& before_commit) {
  // The entries in path order, sorted only where needed.
  std::optional<std::vector<const SnapshotEntry*>> sorted_once;
  auto sorted = [&]() -> const std::vector<const SnapshotEntry*>& {
    if (!sorted_once) sorted_once = sorted_entries(entries);
    return *sorted_once;
  };
  MORROWEN_TRY(tx, Transaction::begin(conn));
  MORROWEN_TRY(before, neighbour_of_new(conn, row.folder_id, row.taken_at, true));
  MORROWEN_TRY(after, neighbour_of_new(conn, row.folder_id, row.taken_at, false));

  EntryMap loaded;
  const EntryMap* before_entries = nullptr;
  bool before_known = false;
  if (before) {
    if (known && known->snapshot_id == before->id) {
      before_known = true;
      before_entries = &known->entries;
    } else {
      MORROWEN_TRY(l, load_entries(conn, before->id));
      loaded = std::move(l);
      before_entries = &loaded;
    }
  }
  // A moment written before a later one (the clock went back): that one will follow this one. Its
  // entries are read before this moment's rows sit among the ones they are rebuilt from.
  EntryMap next;
  if (after) {
    MORROWEN_TRY(n, load_entries(conn, after->id));
    next = std::move(n);
  }
  const MomentDelta delta = before_known && known->same_path && known->same_path->size() == entries.size()
                                ? delta_from_known(known->entries, *known->same_path, entries)
                                : delta_between(before_entries, sorted());
  const auto [summary, changed] = delta.summary();
  {
    MORROWEN_TRY(ins, conn.prepare("INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count,"
                                   "summary,changed,bytes_delta,folder_dev,folder_ino) VALUES(?,?,?,?,?,?,?,?,?,?,?)"));
    ins.bind(1, row.folder_id).bind(2, row.taken_at).bind(3, row.label).bind(4, row.kind);
    ins.bind(5, row.total_bytes).bind(6, row.file_count).bind(7, summary).bind(8, changed);
    ins.bind(9, before ? row.total_bytes - before->total_bytes : 0);
    bind_identity(ins, 10, row.folder);
    MORROWEN_TRY_STATUS(ins.run());
  }
  const std::int64_t id = conn.last_insert_rowid();
  MORROWEN_TRY_STATUS(write_changes(conn, row.folder_id, id, row.taken_at, delta.rows));
  MORROWEN_TRY_STATUS(record_changes_from(conn, id, before ? before->id : 0));

  if (after) {
    EntryMap mine;
    mine.reserve(sorted().size());
    for (const SnapshotEntry* e : sorted()) mine.emplace(e->path, *e);
    const MomentDelta next_delta = delta_between(&mine, sorted_entries(next));
    const Neighbour self{id, row.taken_at, row.total_bytes};
    MORROWEN_TRY_STATUS(rewrite_changes(conn, row.folder_id, *after, self, next_delta));
  } else {
    // The folder's newest moment: its state moves on by the rows when it held the moment before,
    // and is written whole otherwise.
    MORROWEN_TRY(held, folder_state_moment(conn, row.folder_id));
    if (before && held == before->id) {
      MORROWEN_TRY_STATUS(apply_to_folder_state(conn, row.folder_id, id, delta.rows));
    } else {
      MORROWEN_TRY_STATUS(replace_folder_state(conn, row.folder_id, id, sorted()));
    }
    MORROWEN_TRY_STATUS(count_rows_toward_full_state(conn, MomentPlace{id, row.folder_id, row.taken_at},
                                                     delta.rows.size(), entries.size(), sorted));
  }
  if (before_commit) MORROWEN_TRY_STATUS(before_commit(id));
  MORROWEN_TRY_STATUS(tx.commit());
  return id;
}

Status set_stamps(const Db& conn, std::int64_t snapshot_id, const std::vector<const SnapshotEntry*>& entries,
                  const std::optional<FolderIdentity>& folder) {
  if (entries.empty() && !folder) return {};
  MORROWEN_TRY(place, moment_place(conn, snapshot_id));
  if (!place) return {};
  MORROWEN_TRY(tx, Transaction::begin(conn));
  MORROWEN_TRY(held, folder_state_moment(conn, place->folder_id));
  // Only the folder's newest moment is given them, the one the next moment compares against.
  if (held != snapshot_id) return {};
  if (folder) {
    // Written only when it differs: an attempt that finds nothing changed writes nothing.
    MORROWEN_TRY(st, conn.prepare("UPDATE snapshots SET folder_dev = ?1, folder_ino = ?2 WHERE id = ?3 "
                                  "AND (folder_dev IS NOT ?1 OR folder_ino IS NOT ?2)"));
    bind_identity(st, 1, folder);
    st.bind(3, snapshot_id);
    MORROWEN_TRY_STATUS(st.run());
  }
  // The newest state is the moment's: each path's entry there is the one compared.
  MORROWEN_TRY(stored, conn.prepare("SELECT kind, hash, size, mtime, inode, thumb, stamp, mode FROM folder_state "
                                    "WHERE folder_id = ? AND path = ?"));
  std::vector<ChangeRow> given;
  for (const SnapshotEntry* e : entries) {
    stored.rewind();
    stored.bind(1, place->folder_id).bind_static(2, e->path);
    MORROWEN_TRY(row, stored.step());
    if (!row) continue;
    MORROWEN_TRY(was, read_change_state(stored, 0));
    if (!was.kind) continue;
    PathState now = was;
    if (e->stamp && e->hash && was.hash == e->hash && was.size == e->size && was.mtime == e->mtime &&
        was.inode == e->inode) {
      now.stamp = e->stamp;
    }
    if (e->mode && was.kind == e->kind && was.hash == e->hash) now.mode = e->mode;
    if (now != was) given.push_back(ChangeRow{e->path, std::move(now)});
  }
  if (given.empty()) return tx.commit();
  // The path's row in this moment takes the new state; when its state began in an earlier moment,
  // this moment gets a row of its own, so that the earlier moments keep theirs.
  MORROWEN_TRY(own, conn.prepare("DELETE FROM file_changes WHERE folder_id = ? AND path = ? AND taken_at = ? "
                                 "AND snapshot_id = ?"));
  for (const ChangeRow& r : given) {
    own.rewind();
    own.bind(1, place->folder_id).bind_static(2, r.path).bind(3, place->taken_at).bind(4, snapshot_id);
    MORROWEN_TRY_STATUS(own.run());
  }
  MORROWEN_TRY_STATUS(write_changes(conn, place->folder_id, snapshot_id, place->taken_at, given));
  MORROWEN_TRY_STATUS(apply_to_folder_state(conn, place->folder_id, snapshot_id, given));
  // A full state of the moment takes them too: the newest state is the moment's now.
  MORROWEN_TRY(full, read_full_state(conn, *place));
  if (full) {
    MORROWEN_TRY(newest, read_folder_state(conn, place->folder_id));
    MORROWEN_TRY_STATUS(write_full_state(conn, *place, sorted_entries(newest)));
  }
  return tx.commit();
}

namespace {

// Removing some of a folder's moments: runs of consecutive moments (in the folder's order) go, and
// the moment after each run gets its changes against the moment before it, before the run's rows
// go. Each stage's contract is a line above it; run() lists them.
class MomentRemoval {
 public:
  MomentRemoval(const Db& conn, std::int64_t folder_id, const std::vector<std::int64_t>& ids)
      : conn_(conn), folder_id_(folder_id), doomed_(ids.begin(), ids.end()) {}
  MomentRemoval(const MomentRemoval&) = delete;
  MomentRemoval& operator=(const MomentRemoval&) = delete;

  Status run() {
    MORROWEN_TRY_STATUS(read_order());
    MORROWEN_TRY_STATUS(read_full_states());
    for (Run r = run_from(0); r.begin < order_.size(); r = run_from(r.end)) {
      note_heir(r);
      MORROWEN_TRY_STATUS(r.end < order_.size() ? link_across(r) : fall_back_before(r));
      // The run's rows go now: a later run may read states of the moment after this one.
      for (std::size_t k = r.begin; k < r.end; ++k) MORROWEN_TRY_STATUS(drop_changes(conn_, order_[k].id));
    }
    MORROWEN_TRY_STATUS(delete_rows());
    MORROWEN_TRY_STATUS(rebuild_newest_state());
    return rebuild_heirs();
  }

 private:
  // Moments order_[begin, end), all removed; the ones around them stay.
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
  };

  MomentPlace place_of(const Neighbour& n) const { return MomentPlace{n.id, folder_id_, n.taken_at}; }
  bool removed(const Neighbour& n) const { return doomed_.contains(n.id); }

  // The folder's moments in (taken_at, id) order, and the statement that lists a moment's paths.
  Status read_order() {
    MORROWEN_TRY(st, conn_.prepare("SELECT id, taken_at, total_bytes FROM snapshots WHERE folder_id = ? "
                                   "ORDER BY taken_at, id"));
    st.bind(1, folder_id_);
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      order_.push_back(read_neighbour(st));
    }
    MORROWEN_TRY(paths_of, conn_.prepare("SELECT path FROM file_changes WHERE snapshot_id = ?"));
    paths_of_ = std::move(paths_of);
    return {};
  }

  // The moments of the folder that hold a full state.
  Status read_full_states() {
    MORROWEN_TRY(st, conn_.prepare("SELECT snapshot_id FROM full_states WHERE folder_id = ?"));
    st.bind(1, folder_id_);
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      full_.insert(sqlite3_column_int64(st.handle(), 0));
    }
    return {};
  }

  // The next run at or after order_[from]; begin is order_.size() when none is left.
  Run run_from(std::size_t from) const {
    Run r{from, from};
    while (r.begin < order_.size() && !removed(order_[r.begin])) ++r.begin;
    r.end = r.begin;
    while (r.end < order_.size() && removed(order_[r.end])) ++r.end;
    return r;
  }

  // A removed moment's full state goes to the moment kept after its run (its heir), which is
  // rebuilt once every removal is done.
  void note_heir(const Run& r) {
    if (r.end >= order_.size() || full_.contains(order_[r.end].id)) return;
    const auto first = order_.begin() + static_cast<std::ptrdiff_t>(r.begin);
    const auto last = order_.begin() + static_cast<std::ptrdiff_t>(r.end);
    if (std::any_of(first, last, [&](const Neighbour& n) { return full_.contains(n.id); }))
      heirs_.push_back(order_[r.end]);
  }

  // The paths with a change in order_[from, to], in byte order, once each.
  Result<std::vector<std::string>> changed_paths(std::size_t from, std::size_t to) {
    std::vector<std::string> paths;
    for (std::size_t k = from; k <= to; ++k) {
      paths_of_.rewind();
      paths_of_.bind(1, order_[k].id);
      for (;;) {
        MORROWEN_TRY(row, paths_of_.step());
        if (!row) break;
        MORROWEN_TRY(path, paths_of_.col_text(0));
        paths.push_back(std::move(path));
      }
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
  }

  // The moment after the run now follows the one before it (a first look when there is none). Only
  // a path with a change in the run or in that moment itself can differ between the two; each state
  // is read while the run's rows are still there.
  Status link_across(const Run& r) {
    const Neighbour& next = order_[r.end];
    std::optional<Neighbour> before;
    if (r.begin > 0) before = order_[r.begin - 1];
    MomentDelta delta;
    if (!before) {
      MORROWEN_TRY(all, load_entries(conn_, next.id));
      delta = delta_between(nullptr, sorted_entries(all));
    } else {
      MORROWEN_TRY(paths, changed_paths(r.begin, r.end));
      DeltaBuilder builder(false);
      for (const std::string& path : paths) {
        MORROWEN_TRY(was, state_at(conn_, place_of(*before), path));
        MORROWEN_TRY(is, state_at(conn_, place_of(next), path));
        builder.add(path, was, is);
      }
      delta = builder.take();
    }
    return rewrite_changes(conn_, folder_id_, next, before, delta);
  }

  // The run held the folder's newest moment: the moment before it becomes the newest, and the
  // folder's state goes back to it path by path where the run changed something, when the state is
  // the newest moment's. Otherwise the state is rebuilt once the moments are gone.
  Status fall_back_before(const Run& r) {
    newest_removed_ = true;
    if (r.begin == 0) return {};
    const Neighbour& before = order_[r.begin - 1];
    MORROWEN_TRY(held, folder_state_moment(conn_, folder_id_));
    if (held != order_.back().id) return {};
    MORROWEN_TRY(paths, changed_paths(r.begin, r.end - 1));
    std::vector<ChangeRow> back;
    back.reserve(paths.size());
    for (std::string& path : paths) {
      MORROWEN_TRY(was, state_at(conn_, place_of(before), path));
      back.push_back(ChangeRow{std::move(path), std::move(was)});
    }
    MORROWEN_TRY_STATUS(apply_to_folder_state(conn_, folder_id_, before.id, back));
    newest_removed_ = false;
    return {};
  }

  // Deletes the removed moments' rows. Only this folder's moments go: an id of another folder would
  // leave its neighbour's changes and summary stale.
  Status delete_rows() {
    std::vector<std::int64_t> own;
    for (const Neighbour& n : order_)
      if (removed(n)) own.push_back(n.id);
    return delete_moments(conn_, own);
  }

  // With no state to go back from, the newest kept moment's is rebuilt from its rows (none when no
  // moment is kept).
  Status rebuild_newest_state() {
    if (!newest_removed_) return {};
    MORROWEN_TRY_STATUS(drop_folder_state(conn_, folder_id_));
    std::optional<Neighbour> newest;
    for (const Neighbour& n : order_)
      if (!removed(n)) newest = n;
    if (!newest) return {};
    MORROWEN_TRY(all, load_entries(conn_, newest->id));
    return replace_folder_state(conn_, folder_id_, newest->id, sorted_entries(all));
  }

  // Each heir gets the full state of its own entries.
  Status rebuild_heirs() {
    for (const Neighbour& heir : heirs_) {
      MORROWEN_TRY(all, load_entries(conn_, heir.id));
      MORROWEN_TRY_STATUS(write_full_state(conn_, place_of(heir), sorted_entries(all)));
    }
    return {};
  }

  const Db& conn_;
  const std::int64_t folder_id_;
  const std::unordered_set<std::int64_t> doomed_;
  std::vector<Neighbour> order_;
  Stmt paths_of_;
  std::unordered_set<std::int64_t> full_;
  std::vector<Neighbour> heirs_;
  bool newest_removed_ = false;
};

}  // namespace

Status remove_moments(const Db& conn, std::int64_t folder_id, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  MomentRemoval removal(conn, folder_id, ids);
  return removal.run();
}

Status remove_folder_rows(const Db& conn, std::int64_t folder_id) {
  std::vector<std::int64_t> ids;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT id FROM snapshots WHERE folder_id = ?"));
    st.bind(1, folder_id);
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      MORROWEN_TRY(id, st.col_int(0));
      ids.push_back(id);
    }
  }
  ForeignKeysOff off(conn);
  MORROWEN_TRY(tx, Transaction::begin(conn));
  // The folder's change rows go first, in key order (their key begins with the folder): rows of
  // moments that are gone without theirs (an earlier build removed them) included. Deleted by
  // moment, through the index on moments, they took up to twice as long (bench/README.md).
  {
    MORROWEN_TRY(st, conn.prepare("DELETE FROM file_changes WHERE folder_id = ?"));
    st.bind(1, folder_id);
    MORROWEN_TRY_STATUS(st.run());
  }
  MORROWEN_TRY_STATUS(delete_moments(conn, ids));
  MORROWEN_TRY_STATUS(drop_folder_state(conn, folder_id));
  MORROWEN_TRY_STATUS(drop_full_states_of_folder(conn, folder_id));
  for (const char* sql : {"DELETE FROM whodunnit WHERE folder_id = ?", "DELETE FROM folders WHERE id = ?"}) {
    MORROWEN_TRY(st, conn.prepare(sql));
    st.bind(1, folder_id);
    MORROWEN_TRY_STATUS(st.run());
  }
  return tx.commit();
}

}  // namespace morrowen
