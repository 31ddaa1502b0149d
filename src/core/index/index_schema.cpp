#include "core/index/index_schema.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/base_dir.h"
#include "core/index/data_folder.h"
#include "core/index/file_changes.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

// The tables of the current version. Whitespace carries no meaning; the declarations are the stored
// format. folders, snapshots, whodunnit and settings are as they always were (with the five added
// columns added by kAdditions).
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT UNIQUE NOT NULL,
  label TEXT,
  mode TEXT NOT NULL DEFAULT 'continuous',
  auto_interval_secs INTEGER NOT NULL DEFAULT 600,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL,
  taken_at INTEGER NOT NULL,
  label TEXT,
  kind TEXT NOT NULL DEFAULT 'auto',
  total_bytes INTEGER NOT NULL DEFAULT 0,
  file_count INTEGER NOT NULL DEFAULT 0,
  FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS whodunnit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  folder_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  app TEXT,
  kind TEXT NOT NULL,
  ts INTEGER NOT NULL,
  FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);
CREATE TABLE IF NOT EXISTS file_changes (
  folder_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  taken_at INTEGER NOT NULL,
  snapshot_id INTEGER NOT NULL,
  kind TEXT,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  thumb,
  stamp BLOB,
  PRIMARY KEY(folder_id, path, taken_at, snapshot_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS folder_state (
  folder_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  kind TEXT,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  thumb,
  stamp BLOB,
  PRIMARY KEY(folder_id, path)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS damaged_blobs (
  hash TEXT PRIMARY KEY
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS full_states (
  folder_id INTEGER NOT NULL,
  taken_at INTEGER NOT NULL,
  snapshot_id INTEGER NOT NULL,
  entries BLOB NOT NULL,
  PRIMARY KEY(folder_id, taken_at, snapshot_id)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_snapshots_folder ON snapshots(folder_id, taken_at);
CREATE INDEX IF NOT EXISTS idx_whodunnit_folder ON whodunnit(folder_id, ts);
CREATE INDEX IF NOT EXISTS idx_file_changes_snapshot ON file_changes(snapshot_id);
)sql";

// Columns added after the first release. On a table that has them already each one fails, and that
// failure is expected and ignored (inside a transaction it undoes only itself).
constexpr const char* kAdditions[] = {
    "ALTER TABLE folders ADD COLUMN paused INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE snapshots ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE snapshots ADD COLUMN summary TEXT",
    "ALTER TABLE snapshots ADD COLUMN changed INTEGER",
    "ALTER TABLE snapshots ADD COLUMN bytes_delta INTEGER",
};

// Columns of version 5, added to every index by ALTER TABLE (a new one too), each as a statement of
// its own. Run on an index of an earlier version only, in its upgrade's transaction: none of them
// may fail.
constexpr const char* kBitsAndIdentity[] = {
    "ALTER TABLE file_changes ADD COLUMN mode INTEGER",
    "ALTER TABLE folder_state ADD COLUMN mode INTEGER",
    "ALTER TABLE snapshots ADD COLUMN folder_dev INTEGER",
    "ALTER TABLE snapshots ADD COLUMN folder_ino INTEGER",
};

Status add_bits_and_identity(const Db& conn) {
  for (const char* add : kBitsAndIdentity) MORROWEN_TRY_STATUS(conn.exec(add));
  return {};
}

struct TableSpec {
  std::string_view name;
  int since;  // the first version that has it
  int until;  // the last version that must have it
  std::vector<std::string_view> columns;
  std::vector<std::string_view> added;    // may be missing in version 0
  std::vector<std::string_view> stamped;  // added in version 2: missing before it
  std::vector<std::string_view> whole;    // added in version 3: missing before it
  std::vector<std::string_view> bits;     // added in version 5 (kBitsAndIdentity): not there before it
};

const std::vector<TableSpec>& table_specs() {
  static const std::vector<TableSpec> specs{
      {"folders", 0, kIndexVersion, {"id", "path", "label", "mode", "auto_interval_secs", "created_at"}, {"paused"}, {},
       {}, {}},
      {"snapshots", 0, kIndexVersion, {"id", "folder_id", "taken_at", "label", "kind", "total_bytes", "file_count"},
       {"pinned", "summary", "changed", "bytes_delta"}, {}, {}, {"folder_dev", "folder_ino"}},
      // Gone in version 3; there, one an earlier build made again (index_schema.h).
      {"entries", 0, 2, {"snapshot_id", "path", "hash", "size", "mtime", "inode", "kind", "thumb"}, {}, {"stamp"}, {},
       {}},
      {"whodunnit", 0, kIndexVersion, {"id", "folder_id", "path", "app", "kind", "ts"}, {}, {}, {}, {}},
      {"settings", 0, kIndexVersion, {"key", "value"}, {}, {}, {}, {}},
      {"file_changes", 1, kIndexVersion, {"folder_id", "path", "taken_at", "snapshot_id", "kind", "hash", "size"}, {}, {},
       {"mtime", "inode", "thumb", "stamp"}, {"mode"}},
      {"meta", 1, kIndexVersion, {"key", "value"}, {}, {}, {}, {}},
      {"damaged_blobs", 2, kIndexVersion, {"hash"}, {}, {}, {}, {}},
      {"folder_state", 3, kIndexVersion, {"folder_id", "path", "kind", "hash", "size", "mtime", "inode", "thumb", "stamp"},
       {}, {}, {}, {"mode"}},
      {"full_states", 4, kIndexVersion, {"folder_id", "taken_at", "snapshot_id", "entries"}, {}, {}, {}, {}},
  };
  return specs;
}

// The indexes of ours, with the versions that have them. Any other index, or one of these names
// defined otherwise (unique, partial, on other columns or expressions, in another order or
// collation), is not ours.
struct IndexSpec {
  std::string_view name;
  std::string_view table;
  std::vector<std::string_view> columns;
  int since;
  int until;
};

const std::vector<IndexSpec>& index_specs() {
  static const std::vector<IndexSpec> specs{
      {"idx_snapshots_folder", "snapshots", {"folder_id", "taken_at"}, 0, kIndexVersion},
      {"idx_whodunnit_folder", "whodunnit", {"folder_id", "ts"}, 0, kIndexVersion},
      {"idx_file_changes_snapshot", "file_changes", {"snapshot_id"}, 1, kIndexVersion},
      // The first layout's; on a later version, the traces of an earlier build that ran on it (its
      // schema adds them back), dropped by repair_changes.
      {"idx_entries_hash", "entries", {"hash"}, 0, kIndexVersion},
      {"idx_entries_snapshot", "entries", {"snapshot_id"}, 0, kIndexVersion},
  };
  return specs;
}

// The UNIQUE and PRIMARY KEY constraints of our tables that SQLite keeps as an index of its own
// ("sqlite_autoindex_<table>_<n>"): table and key columns. WITHOUT ROWID tables have none.
struct ConstraintSpec {
  std::string_view table;
  std::vector<std::string_view> columns;
};

const std::vector<ConstraintSpec>& constraint_specs() {
  static const std::vector<ConstraintSpec> specs{
      {"folders", {"path"}},
      {"settings", {"key"}},
      {"meta", {"key"}},
      {"entries", {"snapshot_id", "path"}},  // the first layout's rowid table
  };
  return specs;
}

Error refused(const fs::path& file, const std::string& why) {
  return Error(file.string() + " isn’t an index this Morrowen can use: " + why + ". It was left as it is.");
}

std::string in_quotes(std::string_view s) { return "“" + std::string(s) + "”"; }

std::int64_t newest_blob_ns(const fs::path& store_root) {
  std::int64_t newest = 0;
  // The shard folders: every folder of the store but its scratch folder (store.h).
  auto shards = list_subfolders(store_root, kScratchFolderName);
  if (!shards.ok()) return 0;
  for (const fs::path& shard : *shards) {
    std::error_code ec;
    for (fs::directory_iterator it(shard, ec), end; !ec && it != end; it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const std::int64_t ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
      newest = std::max(newest, ns);
    }
  }
  return newest;
}

constexpr const char* kChangesFromMarker = "changes_from";

std::string changes_from_key(std::int64_t snapshot_id) {
  return std::string(kChangesFromMarker) + ":" + std::to_string(snapshot_id);
}

// A moment as a conversion or a repair walks a folder.
struct MomentRef {
  std::int64_t id = 0;
  std::int64_t taken_at = 0;
  std::int64_t total = 0;
  bool summary_missing = false;
  std::optional<std::int64_t> recorded;  // its "changes_from" record
};

Result<std::vector<std::int64_t>> folders_with_moments(const Db& conn) {
  std::vector<std::int64_t> folders;
  MORROWEN_TRY(st, conn.prepare("SELECT DISTINCT folder_id FROM snapshots ORDER BY folder_id"));
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    folders.push_back(sqlite3_column_int64(st.handle(), 0));
  }
  return folders;
}

// The folder's moments in (taken_at, id) order with their records.
Result<std::vector<MomentRef>> moments_of(const Db& conn, std::int64_t folder) {
  MORROWEN_TRY(st, conn.prepare("SELECT s.id, s.taken_at, s.total_bytes, s.summary IS NULL, m.value "
                                "FROM snapshots s LEFT JOIN meta m ON m.key = ? || ':' || s.id "
                                "WHERE s.folder_id = ? ORDER BY s.taken_at, s.id"));
  st.bind(1, kChangesFromMarker).bind(2, folder);
  std::vector<MomentRef> order;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    sqlite3_stmt* m = st.handle();
    MomentRef ref{sqlite3_column_int64(m, 0), sqlite3_column_int64(m, 1), sqlite3_column_int64(m, 2),
                  sqlite3_column_int64(m, 3) != 0, std::nullopt};
    if (sqlite3_column_type(m, 4) != SQLITE_NULL) ref.recorded = sqlite3_column_int64(m, 4);
    order.push_back(ref);
  }
  return order;
}

// The entries a moment has in the first layouts' `entries` table. `st` selects path, hash, size,
// mtime, inode, kind, thumb and stamp (or NULL) of one snapshot_id.
Result<EntryMap> table_entries(Stmt& st, std::int64_t snapshot_id) {
  st.rewind();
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
    if (sqlite3_column_type(st.handle(), 7) == SQLITE_BLOB) {
      e.stamp = stamp_from_bytes(sqlite3_column_blob(st.handle(), 7),
                                 static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), 7)), mtime);
    }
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

Result<Stmt> entries_statement(const Db& conn, bool has_stamp) {
  return conn.prepare(std::string("SELECT path, hash, size, mtime, inode, kind, thumb, ") +
                      (has_stamp ? "stamp" : "NULL") + " FROM entries WHERE snapshot_id = ?");
}

Result<bool> entries_have_stamps(const Db& conn) {
  MORROWEN_TRY(n, conn.query_int("SELECT COUNT(*) FROM pragma_table_info('entries') WHERE name = 'stamp'"));
  return n > 0;
}

// Writes one folder's moments anew from their states: each moment's rows are delta(moment before →
// it), its record names the moment before, its summary is rewritten where `rewrite_summary` says,
// and the folder's newest state is the last moment's. `state_of(i)` gives order[i]'s entries; it
// is called once per moment, in order. The folder's rows must be gone already.
template <typename StateOf, typename RewriteSummary>
Status write_folder(const Db& conn, std::int64_t folder, const std::vector<MomentRef>& order, StateOf&& state_of,
                    RewriteSummary&& rewrite_summary) {
  EntryMap previous;
  MORROWEN_TRY_STATUS(drop_full_states_of_folder(conn, folder));
  for (std::size_t i = 0; i < order.size(); ++i) {
    const MomentRef& moment = order[i];
    const MomentRef* before = i > 0 ? &order[i - 1] : nullptr;
    MORROWEN_TRY(current, state_of(i));
    const std::vector<const SnapshotEntry*> sorted = sorted_entries(current);
    const MomentDelta delta = delta_between(before ? &previous : nullptr, sorted);
    MORROWEN_TRY_STATUS(write_changes(conn, folder, moment.id, moment.taken_at, delta.rows));
    MORROWEN_TRY_STATUS(count_rows_toward_full_state(conn, MomentPlace{moment.id, folder, moment.taken_at},
                                                     delta.rows.size(), sorted.size(),
                                                     [&]() -> const std::vector<const SnapshotEntry*>& { return sorted; }));
    if (rewrite_summary(i)) {
      MORROWEN_TRY_STATUS(write_summary(conn, moment.id, delta, before ? moment.total - before->total : 0));
    }
    MORROWEN_TRY_STATUS(record_changes_from(conn, moment.id, before ? before->id : 0));
    previous = std::move(current);
  }
  if (!order.empty()) MORROWEN_TRY_STATUS(replace_folder_state(conn, folder, order.back().id, sorted_entries(previous)));
  return {};
}

// Records of moments that are gone.
Status forget_gone_records(const Db& conn) {
  const std::string prefix = std::string(kChangesFromMarker) + ":";
  MORROWEN_TRY(gone, conn.prepare("DELETE FROM meta WHERE substr(key, 1, length(?1)) = ?1 "
                                  "AND CAST(substr(key, length(?1) + 1) AS INTEGER) NOT IN (SELECT id FROM snapshots)"));
  gone.bind(1, prefix);
  MORROWEN_TRY_STATUS(gone.run());
  MORROWEN_TRY(states, conn.prepare("DELETE FROM meta WHERE substr(key, 1, 13) = 'folder_state:' "
                                    "AND CAST(substr(key, 14) AS INTEGER) NOT IN (SELECT id FROM folders)"));
  MORROWEN_TRY_STATUS(states.run());
  MORROWEN_TRY(counts, conn.prepare("DELETE FROM meta WHERE substr(key, 1, length(?1)) = ?1 "
                                    "AND CAST(substr(key, length(?1) + 1) AS INTEGER) NOT IN (SELECT id FROM folders)"));
  counts.bind(1, kFullStateRowsKey);
  MORROWEN_TRY_STATUS(counts.run());
  return conn.exec_batch("DELETE FROM folder_state WHERE folder_id NOT IN (SELECT id FROM folders);"
                         "DELETE FROM file_changes WHERE folder_id NOT IN (SELECT id FROM folders);"
                         "DELETE FROM full_states WHERE snapshot_id NOT IN (SELECT id FROM snapshots);");
}

Result<bool> keeps_changes_from(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare("SELECT 1 FROM meta WHERE key = ?"));
  st.bind(1, kChangesFromMarker);
  return st.step();
}

Status mark_changes_from_kept(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, 1)"));
  st.bind(1, kChangesFromMarker);
  return st.run();
}

// How an index is made: its flags from the table's index list, and its key columns in order.
struct IndexShape {
  bool unique = false;
  bool partial = false;
  std::string origin;  // "c" CREATE INDEX, "u" UNIQUE, "pk" PRIMARY KEY
  // Key columns, each plain (a column, ascending, binary collation); an expression or any other
  // order or collation makes the index not one of ours.
  std::vector<std::string> columns;
  bool plain = true;
};

Result<IndexShape> index_shape(const Db& conn, const std::string& table, const std::string& index) {
  IndexShape shape;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT \"unique\", origin, partial FROM pragma_index_list(?) WHERE name = ?"));
    st.bind(1, table).bind(2, index);
    MORROWEN_TRY(row, st.step());
    if (!row) {
      shape.plain = false;
      return shape;
    }
    MORROWEN_TRY(unique, st.col_int(0));
    MORROWEN_TRY(origin, st.col_text(1));
    MORROWEN_TRY(partial, st.col_int(2));
    shape.unique = unique != 0;
    shape.origin = std::move(origin);
    shape.partial = partial != 0;
  }
  MORROWEN_TRY(st, conn.prepare("SELECT name, \"desc\", coll FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno"));
  st.bind(1, index);
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    MORROWEN_TRY(name, st.col_opt_text(0));
    MORROWEN_TRY(desc, st.col_int(1));
    MORROWEN_TRY(coll, st.col_opt_text(2));
    if (!name || desc != 0 || coll.value_or("BINARY") != "BINARY") shape.plain = false;
    shape.columns.push_back(name.value_or(""));
  }
  return shape;
}

bool same_columns(const std::vector<std::string>& have, const std::vector<std::string_view>& want) {
  return std::equal(have.begin(), have.end(), want.begin(), want.end());
}

// Whether the index `name` on `table` is one of ours for this version.
Result<bool> index_is_ours(const Db& conn, int version, const std::string& name, const std::string& table) {
  MORROWEN_TRY(shape, index_shape(conn, table, name));
  if (!shape.plain || shape.partial) return false;
  if (name.rfind("sqlite_autoindex_", 0) == 0) {
    if (shape.origin != "u" && shape.origin != "pk") return false;
    const auto& specs = constraint_specs();
    return std::any_of(specs.begin(), specs.end(), [&](const ConstraintSpec& c) {
      return c.table == table && same_columns(shape.columns, c.columns);
    });
  }
  const auto& specs = index_specs();
  const auto spec = std::find_if(specs.begin(), specs.end(), [&](const IndexSpec& i) { return i.name == name; });
  return spec != specs.end() && spec->since <= version && version <= spec->until && spec->table == table &&
         shape.origin == "c" && !shape.unique && same_columns(shape.columns, spec->columns);
}

// Triggers (none is ours: another program's would run inside our writes) and indexes that are not
// ours, in the order the schema lists them.
Status check_indexes_and_triggers(const Db& conn, const fs::path& file, int version) {
  struct Object {
    std::string type, name, table;
  };
  std::vector<Object> objects;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT type, name, tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger')"));
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      MORROWEN_TRY(type, st.col_text(0));
      MORROWEN_TRY(name, st.col_text(1));
      MORROWEN_TRY(table, st.col_text(2));
      objects.push_back(Object{std::move(type), std::move(name), std::move(table)});
    }
  }
  for (const Object& o : objects) {
    if (o.type == "trigger") return refused(file, "it holds a trigger " + in_quotes(o.name) + " that isn’t Morrowen’s");
    MORROWEN_TRY(ours, index_is_ours(conn, version, o.name, o.table));
    if (!ours) return refused(file, "it holds an index " + in_quotes(o.name) + " that isn’t Morrowen’s");
  }
  return {};
}

}  // namespace

std::int64_t coarse_now_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

Result<IndexLayout> inspect_index(const Db& conn, const fs::path& file) {
  IndexLayout layout;
  MORROWEN_TRY(version, conn.query_int("PRAGMA user_version"));
  if (version > kIndexVersion) {
    return refused(file, "it was made by a newer Morrowen (index version " + std::to_string(version) + ")");
  }
  if (version < 0) return refused(file, "it has an unknown index version " + std::to_string(version));
  layout.version = static_cast<int>(version);

  std::vector<std::pair<std::string, std::string>> objects;  // type, name
  {
    MORROWEN_TRY(st, conn.prepare("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view') "
                                  "AND name NOT LIKE 'sqlite!_%' ESCAPE '!'"));
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      MORROWEN_TRY(type, st.col_text(0));
      MORROWEN_TRY(name, st.col_text(1));
      objects.emplace_back(std::move(type), std::move(name));
    }
  }
  std::vector<std::string_view> present;
  for (const auto& [type, name] : objects) {
    const auto& specs = table_specs();
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const TableSpec& s) { return s.name == name; });
    if (spec == specs.end() || spec->since > layout.version || type != "table") {
      return refused(file, "it holds a table " + in_quotes(name) + " that isn’t Morrowen’s");
    }
    std::vector<std::string> columns;
    {
      MORROWEN_TRY(st, conn.prepare("SELECT name FROM pragma_table_info(?)"));
      st.bind(1, name);
      for (;;) {
        MORROWEN_TRY(row, st.step());
        if (!row) break;
        MORROWEN_TRY(column, st.col_text(0));
        columns.push_back(std::move(column));
      }
    }
    auto has = [&](std::string_view c) { return std::find(columns.begin(), columns.end(), c) != columns.end(); };
    for (std::string_view c : spec->columns) {
      if (!has(c)) return refused(file, "its table " + in_quotes(name) + " lacks the column " + in_quotes(c));
    }
    for (std::string_view c : spec->added) {
      if (layout.version >= 1 && !has(c)) {
        return refused(file, "its table " + in_quotes(name) + " lacks the column " + in_quotes(c));
      }
    }
    for (std::string_view c : spec->stamped) {
      if (layout.version >= 2 && layout.version <= spec->until && !has(c)) {
        return refused(file, "its table " + in_quotes(name) + " lacks the column " + in_quotes(c));
      }
    }
    for (std::string_view c : spec->whole) {
      if (layout.version >= 3 && !has(c)) {
        return refused(file, "its table " + in_quotes(name) + " lacks the column " + in_quotes(c));
      }
    }
    for (std::string_view c : spec->bits) {
      if (layout.version >= 5 && !has(c)) {
        return refused(file, "its table " + in_quotes(name) + " lacks the column " + in_quotes(c));
      }
    }
    for (const std::string& c : columns) {
      auto in = [&](const std::vector<std::string_view>& list) {
        return std::find(list.begin(), list.end(), c) != list.end();
      };
      // A column of version 5 in an earlier index is not ours: its upgrade would add it.
      const bool known = in(spec->columns) || in(spec->added) || in(spec->stamped) || in(spec->whole) ||
                         (layout.version >= 5 && in(spec->bits));
      if (!known) return refused(file, "its table " + in_quotes(name) + " has a column " + in_quotes(c) + " that isn’t Morrowen’s");
    }
    present.push_back(spec->name);
  }
  layout.empty = present.empty();
  // A file holding some of our tables must hold all of its version's: the first layout had the
  // five, the current one has them all. One with only some is another program's (a lone
  // `settings` table is common enough), and filling in the rest would make it ours.
  if (!layout.empty || layout.version >= 1) {
    for (const TableSpec& s : table_specs()) {
      if (s.since <= layout.version && layout.version <= s.until &&
          std::find(present.begin(), present.end(), s.name) == present.end()) {
        return refused(file, "it lacks the table " + in_quotes(s.name));
      }
    }
  }
  MORROWEN_TRY_STATUS(check_indexes_and_triggers(conn, file, layout.version));
  if (layout.version >= 1) {
    // The earlier build's traces: its two indexes on `entries`, or at version 3 the table itself.
    MORROWEN_TRY(traces, conn.query_int(std::string("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'index' "
                                                    "AND name IN ('idx_entries_hash', 'idx_entries_snapshot')) "
                                                    "OR (type = 'table' AND name = 'entries' AND ") +
                                        std::to_string(layout.version) + " >= 3)"));
    layout.earlier_build_ran = traces > 0;
  }
  return layout;
}

namespace {

// Gives a folder written before full states were kept its full states, as its moments would have
// placed them: in order, one each time the rows since the last one reach full_state_every (each
// moment rebuilt from the one placed before it).
Status place_full_states(const Db& conn, std::int64_t folder) {
  MORROWEN_TRY(st, conn.prepare("SELECT id, taken_at, file_count FROM snapshots WHERE folder_id = ? "
                                "ORDER BY taken_at, id"));
  st.bind(1, folder);
  std::vector<std::array<std::int64_t, 3>> order;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    sqlite3_stmt* h = st.handle();
    order.push_back({sqlite3_column_int64(h, 0), sqlite3_column_int64(h, 1), sqlite3_column_int64(h, 2)});
  }
  MORROWEN_TRY(rows_of, conn.prepare("SELECT COUNT(*) FROM file_changes WHERE snapshot_id = ?"));
  std::int64_t since = 0;
  for (const auto& [id, taken_at, files] : order) {
    rows_of.rewind();
    rows_of.bind(1, id);
    MORROWEN_TRY(counted, rows_of.step());
    since += counted ? sqlite3_column_int64(rows_of.handle(), 0) : 0;
    if (since == 0 || static_cast<std::size_t>(since) < full_state_every(static_cast<std::size_t>(std::max<std::int64_t>(files, 0)))) {
      continue;
    }
    const MomentPlace place{id, folder, taken_at};
    MORROWEN_TRY(state, replay_entries(conn, place));
    MORROWEN_TRY_STATUS(write_full_state(conn, place, sorted_entries(state)));
    since = 0;
  }
  MORROWEN_TRY(put, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  put.bind(1, std::string(kFullStateRowsKey) + std::to_string(folder)).bind(2, since);
  return put.run();
}

}  // namespace

Status upgrade_index(const Db& conn, const IndexLayout& layout, const fs::path& store_root) {
  if (layout.version == kIndexVersion) return repair_changes(conn, layout);
  if (layout.version == 3 || layout.version == 4) {
    // Version 4 adds the full states: each folder's are placed as its moments would have placed
    // them. Version 5 adds the bits and the folders' identities, null for everything stored. Then
    // what an earlier build may have done is repaired, as at every start.
    // The columns come first: rebuilding a moment to place a full state reads them.
    MORROWEN_TRY(tx, Transaction::begin_immediate(conn));
    MORROWEN_TRY_STATUS(add_bits_and_identity(conn));
    if (layout.version == 3) {
      MORROWEN_TRY_STATUS(conn.exec_batch(kTables));
      MORROWEN_TRY(folders, folders_with_moments(conn));
      for (std::int64_t folder : folders) MORROWEN_TRY_STATUS(place_full_states(conn, folder));
    }
    MORROWEN_TRY_STATUS(conn.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)));
    MORROWEN_TRY_STATUS(tx.commit());
    return repair_changes(conn, layout);
  }
  // Written first, since the store may be read for it, and only used when the index is new.
  const std::int64_t created = layout.empty ? std::max(coarse_now_ns(), newest_blob_ns(store_root) + 1) : 0;

  MORROWEN_TRY(tx, Transaction::begin_immediate(conn));
  bool kept = false;
  if (!layout.empty) {
    if (layout.version >= 1) {
      MORROWEN_TRY(k, keeps_changes_from(conn));
      kept = k;
    }
    // The change rows of versions 1 and 2 held content states only: written anew from `entries`.
    MORROWEN_TRY_STATUS(conn.exec("DROP TABLE IF EXISTS file_changes"));
  }
  MORROWEN_TRY_STATUS(conn.exec_batch(kTables));
  for (const char* add : kAdditions) (void)conn.exec(add);
  MORROWEN_TRY_STATUS(add_bits_and_identity(conn));
  if (!layout.empty) {
    // Every moment's entries become change rows against the moment before it. Summaries stay as
    // they are, except those still empty and, where an earlier build ran on a version 1 or 2 index,
    // those of the moments whose neighbour it changed (all of them when records were not kept).
    MORROWEN_TRY(has_stamp, entries_have_stamps(conn));
    MORROWEN_TRY(entries, entries_statement(conn, has_stamp));
    MORROWEN_TRY(folders, folders_with_moments(conn));
    for (std::int64_t folder : folders) {
      MORROWEN_TRY(order, moments_of(conn, folder));
      auto state_of = [&](std::size_t i) { return table_entries(entries, order[i].id); };
      auto rewrite_summary = [&](std::size_t i) {
        if (order[i].summary_missing) return true;
        if (layout.version == 0) return false;
        const std::int64_t from = i > 0 ? order[i - 1].id : 0;
        return kept ? order[i].recorded != from : layout.earlier_build_ran;
      };
      MORROWEN_TRY_STATUS(write_folder(conn, folder, order, state_of, rewrite_summary));
    }
    // The table goes with its indexes, the earlier build's two included.
    MORROWEN_TRY_STATUS(conn.exec("DROP TABLE entries"));
  }
  MORROWEN_TRY_STATUS(mark_changes_from_kept(conn));
  MORROWEN_TRY_STATUS(forget_gone_records(conn));
  if (layout.version == 0) {
    MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('created_at_ns', ?)"));
    st.bind(1, created);
    MORROWEN_TRY_STATUS(st.run());
  }
  MORROWEN_TRY_STATUS(conn.exec("PRAGMA user_version = " + std::to_string(kIndexVersion)));
  return tx.commit();
}

namespace {

// A stored moment or one that is gone, as its rows place it.
struct ChainMoment {
  std::int64_t taken_at = 0;
  std::int64_t id = 0;
  std::vector<ChangeRow> rows;
};

Result<std::vector<ChainMoment>> chain_of(const Db& conn, std::int64_t folder) {
  MORROWEN_TRY(st, conn.prepare("SELECT taken_at, snapshot_id, path, kind, hash, size, mtime, inode, thumb, stamp, "
                                "mode FROM file_changes WHERE folder_id = ? ORDER BY taken_at, snapshot_id, path"));
  st.bind(1, folder);
  std::vector<ChainMoment> chain;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    const std::int64_t taken_at = sqlite3_column_int64(st.handle(), 0);
    const std::int64_t id = sqlite3_column_int64(st.handle(), 1);
    if (chain.empty() || chain.back().taken_at != taken_at || chain.back().id != id) {
      chain.push_back(ChainMoment{taken_at, id, {}});
    }
    MORROWEN_TRY(path, st.col_text(2));
    MORROWEN_TRY(state, read_change_state(st, 3));
    chain.back().rows.push_back(ChangeRow{std::move(path), std::move(state)});
  }
  return chain;
}

// Folders with rows of moments that are gone (an earlier build removed them: their records stay).
Result<std::vector<std::int64_t>> folders_with_gone_rows(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare("SELECT DISTINCT c.folder_id FROM meta m "
                                "JOIN file_changes c ON c.snapshot_id = CAST(substr(m.key, 14) AS INTEGER) "
                                "WHERE substr(m.key, 1, 13) = 'changes_from:' "
                                "AND CAST(substr(m.key, 14) AS INTEGER) NOT IN (SELECT id FROM snapshots)"));
  std::vector<std::int64_t> out;
  for (;;) {
    MORROWEN_TRY(row, st.step());
    if (!row) break;
    out.push_back(sqlite3_column_int64(st.handle(), 0));
  }
  return out;
}

}  // namespace

Status repair_changes(const Db& conn, const IndexLayout& layout) {
  MORROWEN_TRY(tx, Transaction::begin_immediate(conn));
  MORROWEN_TRY(has_entries, conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'entries'"));
  std::optional<Stmt> entries;
  if (has_entries) {
    MORROWEN_TRY(has_stamp, entries_have_stamps(conn));
    MORROWEN_TRY(st, entries_statement(conn, has_stamp));
    entries.emplace(std::move(st));
  }
  MORROWEN_TRY(gone_rows, folders_with_gone_rows(conn));
  MORROWEN_TRY(folders, folders_with_moments(conn));
  for (std::int64_t folder : folders) {
    MORROWEN_TRY(order, moments_of(conn, folder));
    // Where an earlier build ran, any summary may be its own, counted from its `entries`, which
    // hold none of this build's moments: every folder is written anew with every summary.
    bool amiss = has_entries || std::find(gone_rows.begin(), gone_rows.end(), folder) != gone_rows.end();
    for (std::size_t i = 0; i < order.size() && !amiss; ++i) {
      amiss = order[i].recorded != (i > 0 ? order[i - 1].id : 0);
    }
    if (!amiss) {
      // Only the newest state may be behind (an earlier build added or removed the newest moment).
      MORROWEN_TRY(held, folder_state_moment(conn, folder));
      if (!order.empty() && held != order.back().id) {
        MORROWEN_TRY(place, moment_place(conn, order.back().id));
        MORROWEN_TRY(state, replay_entries(conn, *place));
        MORROWEN_TRY_STATUS(replace_folder_state(conn, folder, order.back().id, sorted_entries(state)));
      }
      continue;
    }
    // Every moment's state as it was: the rows replayed in order, gone moments' included (each one's
    // rows are counted from the moment before it as it was then), and for a moment an earlier build
    // wrote (no record), its entries.
    MORROWEN_TRY(chain, chain_of(conn, folder));
    std::size_t next_chain = 0;
    EntryMap replayed;
    auto state_of = [&](std::size_t i) -> Result<EntryMap> {
      const MomentRef& m = order[i];
      while (next_chain < chain.size() && std::pair(chain[next_chain].taken_at, chain[next_chain].id) <=
                                              std::pair(m.taken_at, m.id)) {
        for (ChangeRow& r : chain[next_chain].rows) {
          if (r.state.kind) {
            replayed.insert_or_assign(r.path, entry_of(r.path, std::move(r.state)));
          } else {
            replayed.erase(r.path);
          }
        }
        ++next_chain;
      }
      if (!m.recorded && entries) return table_entries(*entries, m.id);
      return replayed;
    };
    auto rewrite_summary = [&](std::size_t i) {
      return has_entries || order[i].recorded != (i > 0 ? order[i - 1].id : 0);
    };
    MORROWEN_TRY(clear, conn.prepare("DELETE FROM file_changes WHERE folder_id = ?"));
    clear.bind(1, folder);
    MORROWEN_TRY_STATUS(clear.run());
    MORROWEN_TRY_STATUS(write_folder(conn, folder, order, state_of, rewrite_summary));
  }
  // A folder whose every moment an earlier build removed keeps nothing.
  for (std::int64_t folder : gone_rows) {
    if (std::find(folders.begin(), folders.end(), folder) != folders.end()) continue;
    MORROWEN_TRY(clear, conn.prepare("DELETE FROM file_changes WHERE folder_id = ?"));
    clear.bind(1, folder);
    MORROWEN_TRY_STATUS(clear.run());
    MORROWEN_TRY_STATUS(drop_folder_state(conn, folder));
  }
  MORROWEN_TRY_STATUS(forget_gone_records(conn));
  entries.reset();
  if (has_entries) MORROWEN_TRY_STATUS(conn.exec("DROP TABLE entries"));
  (void)layout;  // what it read is found again above, inside the transaction
  return tx.commit();
}

Status record_changes_from(const Db& conn, std::int64_t snapshot_id, std::int64_t from_id) {
  MORROWEN_TRY(st, conn.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)"));
  st.bind(1, changes_from_key(snapshot_id)).bind(2, from_id);
  return st.run();
}

Status forget_changes_from(const Db& conn, const std::vector<std::int64_t>& snapshot_ids) {
  if (snapshot_ids.empty()) return {};
  MORROWEN_TRY(st, conn.prepare("DELETE FROM meta WHERE key = ?"));
  for (std::int64_t id : snapshot_ids) {
    st.rewind();
    st.bind(1, changes_from_key(id));
    MORROWEN_TRY_STATUS(st.run());
  }
  return {};
}

Status fold_log(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
  MORROWEN_TRY(row, st.step());
  // (busy, frames in the log, frames folded in); outside WAL mode there is no log: (0, -1, -1).
  if (!row || sqlite3_column_int64(st.handle(), 0) != 0) return Error("the index’s log could not be written into it");
  return {};
}

namespace {

constexpr std::int64_t kIncrementalVacuum = 2;  // PRAGMA auto_vacuum's value for INCREMENTAL

// The journal mode the pragma answers after switching to `mode`.
std::string switch_journal(const Db& conn, const std::string& mode) {
  auto st = conn.prepare("PRAGMA journal_mode=" + mode);
  if (!st.ok()) return {};
  auto row = st->step();
  if (!row.ok() || !*row) return {};
  auto text = st->col_text(0);
  return text.ok() ? *text : std::string();
}

}  // namespace

void compact_index(const Db& conn) {
  (void)fold_log(conn);
  auto mode = conn.query_int("PRAGMA auto_vacuum");
  if (mode.ok() && *mode == kIncrementalVacuum) {
    (void)give_back_free_pages(conn);
    (void)fold_log(conn);
    return;
  }
  // Only out of WAL mode can a VACUUM change the page size; the log is empty, so the switch has
  // nothing to fold in. If the switch is refused, the VACUUM still turns on incremental
  // auto-vacuum in WAL mode.
  const bool left_wal = switch_journal(conn, "DELETE") == "delete";
  (void)conn.exec("PRAGMA page_size=" + std::to_string(kIndexPageSize));
  (void)conn.exec("PRAGMA auto_vacuum=INCREMENTAL");
  // A failure (no room for the rewrite: SQLITE_FULL) is rolled back whole by SQLite; the index is
  // as it was. The setting of auto_vacuum then stays a wish for the next VACUUM.
  (void)conn.exec("VACUUM");
  if (left_wal) (void)switch_journal(conn, "WAL");
}

bool give_back_free_pages(const Db& conn, std::int64_t max_pages) {
  auto mode = conn.query_int("PRAGMA auto_vacuum");
  auto free_pages = conn.query_int("PRAGMA freelist_count");
  if (!mode.ok() || *mode != kIncrementalVacuum || !free_pages.ok() || *free_pages == 0) return false;
  const std::int64_t pages = max_pages > 0 ? std::min(max_pages, *free_pages) : *free_pages;
  if (!conn.exec("PRAGMA incremental_vacuum(" + std::to_string(pages) + ")").ok()) return false;
  // More is left only when this call gave some back: a caller's loop always ends.
  auto left = conn.query_int("PRAGMA freelist_count");
  return left.ok() && *left > 0 && *left < *free_pages;
}

Result<std::int64_t> index_created_at_ns(const Db& conn) {
  MORROWEN_TRY(st, conn.prepare("SELECT value FROM meta WHERE key = 'created_at_ns'"));
  MORROWEN_TRY(row, st.step());
  if (!row) return std::numeric_limits<std::int64_t>::max();
  return st.col_int(0);
}

}  // namespace morrowen
