/*
 * Builds and replays an index in its first table layout, so that newer code can be run against
 * such data. One path fills a new database with a seeded pseudo-random history. The functions in
 * first_build instead issue that layout's statements step by step on a connection the caller
 * holds: the start-up comes first, since the others need its tables. The dump turns the rows into
 * sorted text, so that contents can be compared before and after a change of layout. A failed
 * statement in the set-up ends the process instead of returning an error.
 */
#include "support/first_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

#include "support/reference_index.h"

namespace morrowen::testing {

// The CREATE statements can be run again, but SQLite has no IF NOT EXISTS for ADD COLUMN. The
// ALTER statements must therefore stay last and each end in a semicolon: first_build::start cuts
// the text at the first "ALTER TABLE" and runs what follows one statement at a time.
const char* const kFirstLayoutSchema = R"sql(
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
CREATE TABLE IF NOT EXISTS entries (
  snapshot_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  hash TEXT,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  inode INTEGER NOT NULL,
  kind TEXT NOT NULL,
  thumb TEXT,
  PRIMARY KEY(snapshot_id, path),
  FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE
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
CREATE INDEX IF NOT EXISTS idx_entries_hash ON entries(hash);
CREATE INDEX IF NOT EXISTS idx_entries_snapshot ON entries(snapshot_id);
CREATE INDEX IF NOT EXISTS idx_snapshots_folder ON snapshots(folder_id, taken_at);
CREATE INDEX IF NOT EXISTS idx_whodunnit_folder ON whodunnit(folder_id, ts);
ALTER TABLE folders ADD COLUMN paused INTEGER NOT NULL DEFAULT 0;
ALTER TABLE snapshots ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE snapshots ADD COLUMN summary TEXT;
ALTER TABLE snapshots ADD COLUMN changed INTEGER;
ALTER TABLE snapshots ADD COLUMN bytes_delta INTEGER;
)sql";

// Works only on an index that has all four columns, since DROP COLUMN fails on a missing one.
const char* const kBackBeforeVersion5 =
    "ALTER TABLE file_changes DROP COLUMN mode;"
    "ALTER TABLE folder_state DROP COLUMN mode;"
    "ALTER TABLE snapshots DROP COLUMN folder_dev;"
    "ALTER TABLE snapshots DROP COLUMN folder_ino;";

namespace {

// Callers read the value of a result right after the check that leads here, so this must not
// return.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "first layout: %s\n", what.c_str());
  std::abort();
}

void must(const Status& s, const char* what) {
  if (!s.ok()) die(std::string(what) + ": " + s.error().message());
}

// Four blocks of 16 hex digits make 64 characters, and the buffer adds one for the terminator. The
// first block is n itself, so different n never collide, and equal n stand for equal content. For
// n = 2 the blocks end in 2, 3e, 106 and a42.
std::string hash_of(std::uint64_t n) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%016llx%016llx%016llx%016llx", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n * 31), static_cast<unsigned long long>(n * 131),
                static_cast<unsigned long long>(n * 1313));
  return buf;
}

// A directory has no hash and size 0; the totals of a moment count only the kind "file".
struct Item {
  std::string kind;
  std::optional<std::string> hash;
  std::int64_t size = 0;
};

}  // namespace

// Expects a file without these tables, as the added columns would already exist on a second run.
// All choices come from one generator seeded with h.seed, so adding, dropping or moving a single
// draw changes everything after it.
void write_first_layout_index(const std::filesystem::path& file, const FirstLayoutHistory& h) {
  auto opened = Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened.ok()) die(opened.error().message());
  Db db = std::move(opened).value();
  // Has to come before BEGIN: inside a transaction SQLite cannot switch to WAL and ignores a
  // change of foreign_keys.
  must(db.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"), "pragmas");
  must(db.exec_batch(kFirstLayoutSchema), "schema");
  must(db.exec("BEGIN"), "begin");
  std::mt19937_64 rng(h.seed);
  // Gives 0 to n - 1; n must not be zero.
  auto pick = [&rng](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  // Declared outside the folder loop, so time keeps rising from one folder to the next and no two
  // moments share a time.
  std::int64_t taken_at = std::int64_t{19'500} * 86'400'000;
  for (int f = 0; f < h.folders; ++f) {
    auto fs = *db.prepare("INSERT INTO folders(path, created_at) VALUES(?, ?)");
    fs.bind(1, "/first/folder" + std::to_string(f)).bind(2, taken_at);
    must(fs.run(), "folder");
    const std::int64_t folder = db.last_insert_rowid();
    std::map<std::string, Item> tree;
    for (int i = 0; i < h.files; ++i) {
      // File 27 lands in d1, as 27 % 13 = 1. Hashes are drawn from twice as many values as there
      // are files, so some files share one.
      tree["d" + std::to_string(i % 13) + "/f" + std::to_string(i)] = Item{"file", hash_of(pick(h.files * 2)), pick(5000)};
    }
    for (int d = 0; d < 13; ++d) tree["d" + std::to_string(d)] = Item{"dir", std::nullopt, 0};
    for (int m = 0; m < h.moments; ++m) {
      if (m > 0) {
        // With 200 files the draw is below 200 / 20 + 2 = 12, so 0 to 11 changes, and a moment may
        // equal the one before.
        for (int c = static_cast<int>(pick(h.files / 20 + 2)); c > 0; --c) {
          // Folder and number are drawn apart, so the path may be new: d5/f27 can appear beside
          // d1/f27, and with 200 files the numbers run up to 219.
          const std::string p = "d" + std::to_string(pick(13)) + "/f" + std::to_string(pick(h.files + h.files / 10));
          // One in five removes the path, which does nothing if it is absent, one in five makes it
          // a directory, and the other three write a file with new content.
          switch (pick(5)) {
            case 0: tree.erase(p); break;
            case 1: tree[p] = Item{"dir", std::nullopt, 0}; break;
            default: tree[p] = Item{"file", hash_of(pick(h.files * 2)), pick(5000)}; break;
          }
        }
      }
      // A step of 1 ms to 4 hours, never zero.
      taken_at += 1 + pick(4 * 3'600'000);
      std::int64_t total = 0, count = 0;
      for (const auto& [p, it] : tree) {
        if (it.kind == "file") total += it.size, ++count;
      }
      auto ms = *db.prepare("INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count,pinned) "
                            "VALUES(?,?,?,?,?,?,?)");
      ms.bind(1, folder).bind(2, taken_at).bind(3, m % 7 == 0 ? std::optional<std::string>("l") : std::nullopt);
      ms.bind(4, m % 3 == 0 ? "manual" : "auto").bind(5, total).bind(6, count).bind(7, pick(8) == 0 ? 1 : 0);
      must(ms.run(), "moment");
      // Read before the entries go in, because each of their inserts changes the last row id.
      const std::int64_t id = db.last_insert_rowid();
      // Rows in walk order, not key order, as the first layout wrote them.
      std::vector<std::pair<std::string, Item>> rows(tree.begin(), tree.end());
      std::shuffle(rows.begin(), rows.end(), rng);
      auto es = *db.prepare("INSERT OR REPLACE INTO entries(snapshot_id,path,hash,size,mtime,inode,kind,thumb) "
                            "VALUES(?,?,?,?,?,?,?,?)");
      for (const auto& [p, it] : rows) {
        (void)es.reset();
        es.bind(1, id).bind(2, p).bind(3, it.hash).bind(4, it.size).bind(5, taken_at - pick(1000));
        es.bind(6, pick(100000)).bind(7, it.kind).bind(8, std::optional<std::string>());
        must(es.run(), "entry");
      }
      if (pick(3) == 0) {
        auto ws = *db.prepare("INSERT INTO whodunnit(folder_id,path,app,kind,ts) VALUES(?,?,?,?,?)");
        // rows is never empty: the changes above only touch paths with "/f", so the 13 directories
        // stay in the tree.
        ws.bind(1, folder).bind(2, rows.front().first).bind(3, "Editor").bind(4, "edit").bind(5, taken_at + 10);
        must(ws.run(), "attribution");
      }
    }
    // About half the summaries cached, as a moments list fills them; the rest as a clean-up left them.
    auto fresh = reference::snapshots_with_fresh_summaries(db, folder);
    if (!fresh.ok()) die(fresh.error().message());
    for (const Snapshot& s : *fresh) {
      // A skipped moment keeps NULL in all three summary columns.
      if (pick(2) == 0) continue;
      auto up = *db.prepare("UPDATE snapshots SET summary = ?, changed = ?, bytes_delta = ? WHERE id = ?");
      up.bind(1, s.summary).bind(2, s.changed).bind(3, s.bytes_delta).bind(4, s.id);
      must(up.run(), "summary");
    }
  }
  must(db.exec_batch("INSERT INTO settings(key, value) VALUES('onboarded', '1')"), "settings");
  must(db.exec("COMMIT"), "commit");
  // Comes after COMMIT, since a checkpoint cannot run inside the write transaction. It moves the
  // log into the main file and empties it.
  must(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
}

namespace first_build {

// May be called again on the same index: the tables are then left alone, and each ALTER runs by
// itself with its result dropped, so a column that exists does not stop the next one.
void start(const Db& conn) {
  must(conn.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"), "pragmas");
  const std::string schema = kFirstLayoutSchema;
  const std::size_t additions = schema.find("ALTER TABLE");
  must(conn.exec_batch(schema.substr(0, additions)), "schema");
  std::size_t at = additions;
  while (at != std::string::npos) {
    const std::size_t end = schema.find(';', at);
    (void)conn.exec(schema.substr(at, end - at));
    at = schema.find("ALTER TABLE", end);
  }
}

// Leaves the summary columns NULL for list_moments to fill. The connection must not be in a
// transaction, and each path should occur once: a repeat replaces the earlier row, yet both count
// in the totals.
std::int64_t record_moment(const Db& conn, std::int64_t folder_id, std::int64_t taken_at,
                           const std::vector<SnapshotEntry>& entries) {
  std::int64_t total = 0, count = 0;
  for (const SnapshotEntry& e : entries) {
    if (e.kind == "file") total += e.size, ++count;
  }
  must(conn.exec("BEGIN"), "begin");
  auto ms = *conn.prepare("INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count) "
                          "VALUES(?,?,?,?,?,?)");
  ms.bind(1, folder_id).bind(2, taken_at).bind(3, std::optional<std::string>()).bind(4, "auto");
  ms.bind(5, total).bind(6, count);
  must(ms.run(), "moment");
  const std::int64_t id = conn.last_insert_rowid();
  auto es = *conn.prepare("INSERT OR REPLACE INTO entries(snapshot_id,path,hash,size,mtime,inode,kind,thumb) "
                          "VALUES(?,?,?,?,?,?,?,?)");
  for (const SnapshotEntry& e : entries) {
    (void)es.reset();
    es.bind(1, id).bind(2, e.path).bind(3, e.hash).bind(4, e.size).bind(5, e.mtime);
    es.bind(6, e.inode).bind(7, e.kind).bind(8, e.thumb);
    must(es.run(), "entry");
  }
  must(conn.exec("COMMIT"), "commit");
  return id;
}

void remove_moments(const Db& conn, const std::vector<std::int64_t>& ids) {
  must(conn.exec("BEGIN DEFERRED"), "begin");
  std::vector<std::int64_t> folders;
  for (std::int64_t id : ids) {
    auto of = *conn.prepare("SELECT folder_id FROM snapshots WHERE id = ?");
    of.bind(1, id);
    // The folder must be noted before the delete takes the row away. An unknown id adds none, and
    // a folder noted twice is merely reset twice.
    if (*of.step()) folders.push_back(*of.col_int(0));
    auto del = *conn.prepare("DELETE FROM snapshots WHERE id = ?");
    del.bind(1, id);
    must(del.run(), "delete");
  }
  for (std::int64_t folder : folders) {
    auto reset = *conn.prepare("UPDATE snapshots SET summary = NULL, changed = NULL, bytes_delta = NULL WHERE folder_id = ?");
    reset.bind(1, folder);
    must(reset.run(), "summary reset");
  }
  must(conn.exec("COMMIT"), "commit");
}

void list_moments(const Db& conn, std::int64_t folder_id) {
  auto fresh = reference::snapshots_with_fresh_summaries(conn, folder_id);
  if (!fresh.ok()) die(fresh.error().message());
  for (const Snapshot& s : *fresh) {
    // The NULL test keeps summaries that are already cached, even where the fresh value differs.
    auto up = *conn.prepare("UPDATE snapshots SET summary = ?, changed = ?, bytes_delta = ? "
                            "WHERE id = ? AND summary IS NULL");
    up.bind(1, s.summary).bind(2, s.changed).bind(3, s.bytes_delta).bind(4, s.id);
    must(up.run(), "summary");
  }
}

}  // namespace first_build

namespace {

// A view named entries does not count, and a failed query also answers false.
bool has_entries_table(const Db& conn) {
  auto n = conn.query_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'entries'");
  return n.ok() && *n > 0;
}

void add_entry_lines(const Db& conn, std::vector<std::string>& lines) {
  std::vector<std::int64_t> ids;
  auto st = conn.prepare("SELECT id FROM snapshots");
  if (!st.ok()) die(st.error().message());
  while (*st->step()) ids.push_back(*st->col_int(0));
  auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("∅"); };
  for (std::int64_t id : ids) {
    auto entries = load_entries(conn, id);
    if (!entries.ok()) die(entries.error().message());
    for (const auto& [path, e] : *entries) {
      // Must match the 'e' query of dump_first_layout_rows field for field, down to the closing
      // bar, or the same entries would give different text in the two layouts.
      lines.push_back("e|" + std::to_string(id) + "|" + path + "|" + text(e.hash) + "|" + std::to_string(e.size) + "|" +
                      std::to_string(e.mtime) + "|" + std::to_string(e.inode) + "|" + e.kind + "|" + text(e.thumb) + "|");
    }
  }
}

}  // namespace

// Each line starts with a letter for its table. Pass false for summaries when the cached columns
// may differ, since which of them are filled depends on earlier listings and removals.
std::string dump_first_layout_rows(const Db& conn, bool summaries) {
  std::vector<std::string> lines;
  for (const char* sql : {
           "SELECT 'f', id, path, label, mode, auto_interval_secs, created_at, paused FROM folders",
           summaries ? "SELECT 's', id, folder_id, taken_at, label, kind, total_bytes, file_count, pinned, summary, "
                       "changed, bytes_delta FROM snapshots"
                     : "SELECT 's', id, folder_id, taken_at, label, kind, total_bytes, file_count, pinned FROM snapshots",
           "SELECT 'e', snapshot_id, path, hash, size, mtime, inode, kind, thumb FROM entries",
           "SELECT 'w', id, folder_id, path, app, kind, ts FROM whodunnit",
           "SELECT 'k', key, value FROM settings",
       }) {
    if (std::string_view(sql).find("FROM entries") != std::string_view::npos && !has_entries_table(conn)) {
      // A current index keeps no `entries`: each moment's entries as the index gives them back.
      add_entry_lines(conn, lines);
      continue;
    }
    auto st = conn.prepare(sql);
    if (!st.ok()) die(st.error().message());
    while (*st->step()) {
      std::string line;
      const int n = sqlite3_column_count(st->handle());
      for (int i = 0; i < n; ++i) {
        const unsigned char* t = sqlite3_column_text(st->handle(), i);
        // SQLite returns a null pointer for NULL, which the sign keeps apart from an empty string.
        line += t ? reinterpret_cast<const char*>(t) : "∅";
        line += '|';
      }
      lines.push_back(std::move(line));
    }
  }
  // Sorting makes the result independent of the order in which rows are stored. It compares text,
  // so "e|10|" comes before "e|2|".
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace morrowen::testing
