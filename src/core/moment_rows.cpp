#include "core/moment_rows.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "core/file_changes.h"
#include "core/index_schema.h"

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

// Binds the stamp column of the entry `e` (null for none), its bytes in `buf`, which must outlive
// the next step.
void bind_stamp(Stmt& st, int i, const SnapshotEntry& e, StampBytes& buf) {
  if (e.stamp) {
    buf = stamp_bytes(*e.stamp, e.mtime);
    sqlite3_bind_blob(st.handle(), i, buf.bytes.data(), static_cast<int>(buf.size), SQLITE_STATIC);
  } else {
    st.bind_null(i);
  }
}

// A plain INSERT: the paths are unique already (sorted_entries keeps one entry per path). An
// INSERT OR REPLACE may delete a row before it inserts, so SQLite keeps a statement journal for
// each of them and copies every page it touches into it first: 49,000 writes for a moment of
// 21,000 rows, which took 0.14 s instead of 0.03 s.
Status insert_entries(const Db& conn, std::int64_t id, const std::vector<const SnapshotEntry*>& sorted) {
  MORROWEN_TRY(st, conn.prepare("INSERT INTO entries(snapshot_id,path,hash,size,mtime,inode,kind,thumb,stamp) "
                                "VALUES(?,?,?,?,?,?,?,?,?)"));
  StampBytes stamp;
  for (const SnapshotEntry* e : sorted) {
    st.rewind();
    st.bind(1, id).bind_static(2, e->path).bind_static(3, e->hash).bind(4, e->size).bind(5, e->mtime);
    st.bind(6, e->inode).bind_static(7, e->kind).bind_static(8, e->thumb);
    bind_stamp(st, 9, *e, stamp);
    MORROWEN_TRY_STATUS(st.run());
  }
  return {};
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

// Deletes moments: their entries and changes first, then each row ("DELETE FROM snapshots WHERE
// id = ?", which would cascade to them and finds nothing left to cascade to). Entries go by runs of
// consecutive ids, one range per statement: all ids of a run go, and no other moment can have an id
// inside it. A range delete costs about two thirds of deleting its moments one by one.
Status delete_moments(const Db& conn, const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  MORROWEN_TRY(entries, conn.prepare("DELETE FROM entries WHERE snapshot_id BETWEEN ? AND ?"));
  MORROWEN_TRY(changes, conn.prepare("DELETE FROM file_changes WHERE snapshot_id BETWEEN ? AND ?"));
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t end = i + 1;
    while (end < sorted.size() && sorted[end] == sorted[end - 1] + 1) ++end;
    for (Stmt* st : {&entries, &changes}) {
      st->rewind();
      st->bind(1, sorted[i]).bind(2, sorted[end - 1]);
      MORROWEN_TRY_STATUS(st->run());
    }
    i = end;
  }
  MORROWEN_TRY(rows, conn.prepare("DELETE FROM snapshots WHERE id = ?"));
  for (std::int64_t id : ids) {
    rows.rewind();
    rows.bind(1, id);
    MORROWEN_TRY_STATUS(rows.run());
  }
  return forget_changes_from(conn, sorted);
}

}  // namespace

Result<std::int64_t> insert_moment(const Db& conn, const MomentRow& row, const std::vector<SnapshotEntry>& entries,
                                   const KnownEntries* known) {
  const std::vector<const SnapshotEntry*> sorted = sorted_entries(entries);
  MORROWEN_TRY(tx, Transaction::begin(conn));
  MORROWEN_TRY(before, neighbour_of_new(conn, row.folder_id, row.taken_at, true));
  MORROWEN_TRY(after, neighbour_of_new(conn, row.folder_id, row.taken_at, false));

  EntryMap loaded;
  const EntryMap* before_entries = nullptr;
  if (before) {
    if (known && known->snapshot_id == before->id) {
      before_entries = &known->entries;
    } else {
      MORROWEN_TRY(l, load_entries(conn, before->id));
      loaded = std::move(l);
      before_entries = &loaded;
    }
  }
  const MomentDelta delta = delta_between(before_entries, sorted);
  const auto [summary, changed] = delta.summary();
  {
    MORROWEN_TRY(ins, conn.prepare("INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count,"
                                   "summary,changed,bytes_delta) VALUES(?,?,?,?,?,?,?,?,?)"));
    ins.bind(1, row.folder_id).bind(2, row.taken_at).bind(3, row.label).bind(4, row.kind);
    ins.bind(5, row.total_bytes).bind(6, row.file_count).bind(7, summary).bind(8, changed);
    ins.bind(9, before ? row.total_bytes - before->total_bytes : 0);
    MORROWEN_TRY_STATUS(ins.run());
  }
  const std::int64_t id = conn.last_insert_rowid();
  MORROWEN_TRY_STATUS(insert_entries(conn, id, sorted));
  MORROWEN_TRY_STATUS(write_changes(conn, row.folder_id, id, row.taken_at, delta.rows));
  MORROWEN_TRY_STATUS(record_changes_from(conn, id, before ? before->id : 0));

  if (after) {
    // A moment written before a later one (the clock went back): that one now follows this one.
    EntryMap mine;
    mine.reserve(sorted.size());
    for (const SnapshotEntry* e : sorted) mine.emplace(e->path, *e);
    MORROWEN_TRY(next, load_entries(conn, after->id));
    const MomentDelta next_delta = delta_between(&mine, sorted_entries(next));
    const Neighbour self{id, row.taken_at, row.total_bytes};
    MORROWEN_TRY_STATUS(rewrite_changes(conn, row.folder_id, *after, self, next_delta));
  }
  MORROWEN_TRY_STATUS(tx.commit());
  return id;
}

Status set_stamps(const Db& conn, std::int64_t snapshot_id, const std::vector<const SnapshotEntry*>& entries) {
  if (entries.empty()) return {};
  MORROWEN_TRY(tx, Transaction::begin(conn));
  MORROWEN_TRY(st, conn.prepare("UPDATE entries SET stamp = ? "
                                "WHERE snapshot_id = ? AND path = ? AND hash = ? AND size = ? AND mtime = ? AND inode = ?"));
  StampBytes stamp;
  for (const SnapshotEntry* e : entries) {
    st.rewind();
    bind_stamp(st, 1, *e, stamp);
    st.bind(2, snapshot_id).bind_static(3, e->path).bind_static(4, e->hash).bind(5, e->size).bind(6, e->mtime);
    st.bind(7, e->inode);
    MORROWEN_TRY_STATUS(st.run());
  }
  return tx.commit();
}

Status remove_moments(const Db& conn, std::int64_t folder_id, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  const std::unordered_set<std::int64_t> doomed(ids.begin(), ids.end());
  std::vector<Neighbour> order;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT id, taken_at, total_bytes FROM snapshots WHERE folder_id = ? "
                                  "ORDER BY taken_at, id"));
    st.bind(1, folder_id);
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      order.push_back(read_neighbour(st));
    }
  }
  MORROWEN_TRY(paths_of, conn.prepare("SELECT path FROM file_changes WHERE snapshot_id = ?"));
  MORROWEN_TRY(lookup, conn.prepare("SELECT kind, hash, size FROM entries WHERE snapshot_id = ? AND path = ?"));
  auto state_at = [&lookup](std::int64_t id, const std::string& path) -> Result<PathState> {
    lookup.rewind();
    lookup.bind(1, id).bind_static(2, path);
    MORROWEN_TRY(row, lookup.step());
    if (!row) return PathState{};
    MORROWEN_TRY(kind, lookup.col_opt_text(0));
    MORROWEN_TRY(hash, lookup.col_opt_text(1));
    MORROWEN_TRY(size, lookup.col_int(2));
    return PathState{std::move(kind), std::move(hash), size};
  };

  for (std::size_t i = 0; i < order.size();) {
    if (!doomed.contains(order[i].id)) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < order.size() && doomed.contains(order[end].id)) ++end;
    if (end < order.size()) {
      // The moment after the run now follows the one before it. Only a path with a change in the
      // run or in that moment itself can differ between the two.
      const Neighbour& next = order[end];
      std::optional<Neighbour> before;
      if (i > 0) before = order[i - 1];
      MomentDelta delta;
      if (!before) {
        MORROWEN_TRY(all, load_entries(conn, next.id));
        delta = delta_between(nullptr, sorted_entries(all));
      } else {
        std::vector<std::string> paths;
        for (std::size_t k = i; k <= end; ++k) {
          paths_of.rewind();
          paths_of.bind(1, order[k].id);
          for (;;) {
            MORROWEN_TRY(row, paths_of.step());
            if (!row) break;
            MORROWEN_TRY(path, paths_of.col_text(0));
            paths.push_back(std::move(path));
          }
        }
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        DeltaBuilder builder(false);
        for (const std::string& path : paths) {
          MORROWEN_TRY(was, state_at(before->id, path));
          MORROWEN_TRY(is, state_at(next.id, path));
          builder.add(path, was, is);
        }
        delta = builder.take();
      }
      MORROWEN_TRY_STATUS(rewrite_changes(conn, folder_id, next, before, delta));
    }
    i = end;
  }

  // Only this folder's moments go: an id of another folder would leave its neighbour's changes and
  // summary stale.
  std::vector<std::int64_t> own;
  for (const Neighbour& n : order)
    if (doomed.contains(n.id)) own.push_back(n.id);
  MORROWEN_TRY_STATUS(delete_moments(conn, own));
  return {};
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
  MORROWEN_TRY_STATUS(delete_moments(conn, ids));
  for (const char* sql : {"DELETE FROM whodunnit WHERE folder_id = ?", "DELETE FROM folders WHERE id = ?"}) {
    MORROWEN_TRY(st, conn.prepare(sql));
    st.bind(1, folder_id);
    MORROWEN_TRY_STATUS(st.run());
  }
  return tx.commit();
}

}  // namespace morrowen
