// Bringing an index of the first layout up to date at the first start: in place, answering as
// before; a kill at any point leaves it as it was for the next start to finish; a full disk stops
// the start and changes nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/moments/diff.h"
#include "core/moments/history.h"
#include "core/index/index.h"
#include "core/index/file_changes.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/jobs/moment_jobs.h"
#include "core/moments/retention.h"
#include "support/answer_json.h"
#include "support/first_layout.h"
#include "support/moments.h"
#include "support/reference_index.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::TempDir;

std::vector<std::int64_t> folder_ids(const Db& conn) {
  std::vector<std::int64_t> out;
  auto st = conn.prepare("SELECT id FROM folders ORDER BY id");
  while (*st->step()) out.push_back(*st->col_int(0));
  return out;
}

std::int64_t scalar(const Db& db, const std::string& sql);

// The test's own record of the stored moments' entries, as the reference reads them: a table
// `entries` in the connection's temporary schema, made anew from `written`.
void record_entries(const Db& db, const std::map<std::int64_t, std::vector<SnapshotEntry>>& written) {
  ASSERT_TRUE(db.exec_batch("DROP TABLE IF EXISTS temp.entries; CREATE TEMP TABLE entries (snapshot_id INTEGER NOT NULL,"
                            " path TEXT NOT NULL, hash TEXT, size INTEGER NOT NULL, mtime INTEGER NOT NULL,"
                            " inode INTEGER NOT NULL, kind TEXT NOT NULL, thumb TEXT, PRIMARY KEY(snapshot_id, path));")
                  .ok());
  auto ins = db.prepare("INSERT OR REPLACE INTO temp.entries(snapshot_id, path, hash, size, mtime, inode, kind, thumb) "
                        "SELECT ?, ?, ?, ?, ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM snapshots WHERE id = ?1)");
  for (const auto& [id, tree] : written) {
    for (const SnapshotEntry& e : tree) {
      ins->rewind();
      ins->bind(1, id).bind(2, e.path).bind(3, e.hash).bind(4, e.size).bind(5, e.mtime).bind(6, e.inode);
      ins->bind(7, e.kind).bind(8, e.thumb);
      ASSERT_TRUE(ins->run().ok());
    }
  }
}

// Every seventh path any moment of the folder held.
std::vector<std::string> some_paths(const Db& conn, std::int64_t folder) {
  std::vector<std::string> out;
  // Before the upgrade from `entries`, after it from the change rows.
  const bool first = scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'entries'") > 0;
  auto st = conn.prepare(first ? "SELECT DISTINCT e.path FROM entries e JOIN snapshots s ON s.id = e.snapshot_id "
                                 "WHERE s.folder_id = ? ORDER BY e.path"
                               : "SELECT DISTINCT path FROM file_changes WHERE folder_id = ? ORDER BY path");
  st->bind(1, folder);
  for (int i = 0; *st->step(); ++i)
    if (i % 7 == 0) out.push_back(*st->col_text(0));
  return out;
}

// The moments lists, file lists and some file histories of every folder, computed from every entry.
std::string reference_answers(const Db& conn) {
  std::string out;
  for (std::int64_t f : folder_ids(conn)) {
    out += json(reference::snapshots_with_fresh_summaries(conn, f)) + "\n";
    out += json(reference::file_summaries(conn, f)) + "\n";
    for (const std::string& p : some_paths(conn, f)) out += json(reference::file_versions(conn, f, p)) + "\n";
  }
  return out;
}

struct OpenedIndex {
  std::unique_ptr<AppState> state;
  App app;
};

OpenedIndex open_app(const fs::path& data) {
  auto db = open_index_database(data);
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return {};
  OpenedIndex o;
  o.state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{data / "store"}),
                                       data / "thumbs");
  o.app.state = o.state.get();
  return o;
}

// The same answers from the product.
std::string product_answers(const App& app) {
  std::string out;
  std::vector<std::int64_t> folders;
  std::vector<std::vector<std::string>> paths;
  {
    auto db = app.st().db.lock();
    folders = folder_ids(*db);
    for (std::int64_t f : folders) paths.push_back(some_paths(*db, f));
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    {
      auto db = app.st().db.lock();
      out += json(snapshots_with_summaries(*db, folders[i])) + "\n";
    }
    out += json(folder_file_summaries(app, folders[i])) + "\n";
    for (const std::string& p : paths[i]) out += json(file_versions(app, folders[i], p)) + "\n";
  }
  return out;
}

Db raw_open(const fs::path& file) {
  auto db = Db::open(file, SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

std::int64_t scalar(const Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  EXPECT_TRUE(*st->step()) << sql;
  return *st->col_int(0);
}

// What a first-layout index holds before the upgrade: its rows and its answers.
struct Original {
  std::string rows;          // every row
  std::string rows_summed;   // every row but the cached summaries
  std::string answers;
};

Original read_original(const fs::path& file) {
  Db db = raw_open(file);
  return Original{testing::dump_first_layout_rows(db), testing::dump_first_layout_rows(db, false),
                  reference_answers(db)};
}

std::uintmax_t bytes_on_disk(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// The index gives its space back: no free page, the page size of a new index, incremental
// auto-vacuum from now on, and an empty log.
void expect_compact(const Db& db, const fs::path& data) {
  EXPECT_EQ(scalar(db, "PRAGMA freelist_count"), 0);
  EXPECT_EQ(scalar(db, "PRAGMA page_size"), kIndexPageSize);
  EXPECT_EQ(scalar(db, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(bytes_on_disk(data / "index.db-wal"), 0u);
}

void expect_upgraded(const fs::path& data, const Original& original) {
  OpenedIndex o = open_app(data);
  ASSERT_TRUE(o.state);
  {
    auto db = o.app.st().db.lock();
    expect_compact(*db, data);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kIndexVersion);
    EXPECT_EQ(testing::dump_first_layout_rows(*db, false), original.rows_summed);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM snapshots WHERE summary IS NULL"), 0);
    EXPECT_EQ(scalar(*db, "SELECT value FROM meta WHERE key = 'created_at_ns'"), 0);  // it named the store
    // Nothing it stored kept permission bits or the folder's identity.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM file_changes WHERE mode IS NOT NULL"), 0);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM folder_state WHERE mode IS NOT NULL"), 0);
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM snapshots WHERE folder_dev IS NOT NULL OR folder_ino IS NOT NULL"), 0);
  }
  EXPECT_EQ(product_answers(o.app), original.answers);
}

TEST(IndexUpgrade, FirstLayoutIsBroughtUpToDateInPlace) {
  TempDir home;
  const fs::path data = home / ".morrowen";
  ASSERT_TRUE(prepare_data_folder(home.path()).ok());
  testing::write_first_layout_index(data / "index.db", {.folders = 2, .moments = 12, .files = 120, .seed = 7});
  const Original original = read_original(data / "index.db");

  expect_upgraded(data, original);
  {
    Db db = raw_open(data / "index.db");
    std::set<std::string> indexes;
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'");
    while (*st->step()) indexes.insert(*st->col_text(0));
    EXPECT_EQ(indexes, (std::set<std::string>{"idx_snapshots_folder", "idx_whodunnit_folder", "idx_file_changes_snapshot"}));
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'entries'"), 0);
  }
  // A second start finds nothing to do and changes nothing.
  std::string rows;
  {
    Db db = raw_open(data / "index.db");
    rows = testing::dump_first_layout_rows(db);
  }
  expect_upgraded(data, original);
  Db db = raw_open(data / "index.db");
  EXPECT_EQ(testing::dump_first_layout_rows(db), rows);
}

[[noreturn]] void upgrade_and_exit(const fs::path& data) {
  ::alarm(120);  // never outlive the test
  auto db = open_index_database(data);
  ::_exit(db.ok() ? 0 : 3);
}

// An index of the layout before this one (version 2: every moment's entries in `entries`, with a
// stamp column, and content-only change rows), made from a first-layout index: its entries rebuilt
// in that table, the change rows left empty (the upgrade writes them anew from the entries in any
// case), a record per moment naming the moment before it, and the summaries left as they were.
void make_version2_index(const fs::path& file, const testing::FirstLayoutHistory& h) {
  testing::write_first_layout_index(file, h);
  Db db = raw_open(file);
  ASSERT_TRUE(db.exec_batch(R"sql(
    PRAGMA foreign_keys=OFF;
    BEGIN;
    CREATE TABLE entries_v2 (snapshot_id INTEGER NOT NULL, path TEXT NOT NULL, hash TEXT, size INTEGER NOT NULL,
      mtime INTEGER NOT NULL, inode INTEGER NOT NULL, kind TEXT NOT NULL, thumb TEXT, stamp BLOB,
      PRIMARY KEY(snapshot_id, path), FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;
    INSERT INTO entries_v2 SELECT snapshot_id, path, hash, size, mtime, inode, kind, thumb, NULL FROM entries
      ORDER BY snapshot_id, path;
    DROP TABLE entries;
    ALTER TABLE entries_v2 RENAME TO entries;
    CREATE TABLE file_changes (folder_id INTEGER NOT NULL, path TEXT NOT NULL, taken_at INTEGER NOT NULL,
      snapshot_id INTEGER NOT NULL, kind TEXT, hash TEXT, size INTEGER NOT NULL,
      PRIMARY KEY(folder_id, path, taken_at, snapshot_id),
      FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;
    CREATE INDEX idx_file_changes_snapshot ON file_changes(snapshot_id);
    CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
    CREATE TABLE damaged_blobs (hash TEXT PRIMARY KEY) WITHOUT ROWID;
    INSERT INTO meta VALUES('created_at_ns', 0), ('changes_from', 1);
    INSERT INTO meta SELECT 'changes_from:' || s.id, IFNULL((SELECT p.id FROM snapshots p WHERE p.folder_id = s.folder_id
      AND (p.taken_at < s.taken_at OR (p.taken_at = s.taken_at AND p.id < s.id)) ORDER BY p.taken_at DESC, p.id DESC
      LIMIT 1), 0) FROM snapshots s;
    PRAGMA user_version = 2;
    COMMIT;
    PRAGMA wal_checkpoint(TRUNCATE);
  )sql").ok());
}

// An index of version 3 (change rows, no full states) or 4 (full states, no permission bits nor
// folder identities), made from a first-layout index by this build's upgrade, then what the later
// versions added taken away.
void make_version3or4_index(const fs::path& file, const testing::FirstLayoutHistory& h, int version) {
  const fs::path data = file.parent_path() / ("v" + std::to_string(version)) / ".morrowen";
  fs::create_directories(data);
  testing::write_first_layout_index(data / "index.db", h);
  {
    auto db = open_index_database(data);
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_GT(scalar(*db, "SELECT COUNT(*) FROM full_states"), 1);
    std::string back = testing::kBackBeforeVersion5;
    if (version == 3) back += "DROP TABLE full_states; DELETE FROM meta WHERE key LIKE 'full_state_rows:%';";
    ASSERT_TRUE(db->exec_batch(back + "PRAGMA user_version = " + std::to_string(version) +
                               "; PRAGMA wal_checkpoint(TRUNCATE);")
                    .ok());
  }
  fs::copy_file(data / "index.db", file);
}

// Every row of every table, as stored.
std::string raw_rows(const Db& db) {
  std::vector<std::string> lines;
  std::vector<std::string> tables;
  {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (*st->step()) tables.push_back(*st->col_text(0));
  }
  for (const std::string& t : tables) {
    auto st = db.prepare("SELECT * FROM \"" + t + "\"");
    EXPECT_TRUE(st.ok()) << t;
    while (*st->step()) {
      std::string line = t + ":";
      for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
        const void* b = sqlite3_column_blob(st->handle(), i);
        line += b ? std::string(static_cast<const char*>(b), static_cast<std::size_t>(sqlite3_column_bytes(st->handle(), i)))
                  : std::string("∅");
        line += '|';
      }
      lines.push_back(std::move(line));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// A kill at any point of the start leaves the index as it was or wholly brought up to date, and the
// next start finishes it; for an index of the first layout and of the three layouts before this one.
// Full states are placed every 40 rows, so that the upgrade places many.
TEST(IndexUpgrade, KilledAnywhereTheNextStartFinishesIt) {
  changes_testing::set_full_state_every(40);
  struct Reset {
    ~Reset() { changes_testing::set_full_state_every(std::nullopt); }
  } reset;
  for (const int from : {0, 2, 3, 4}) {
  SCOPED_TRACE("from version " + std::to_string(from));
  TempDir work;
  const fs::path original_file = work / "original.db";
  const testing::FirstLayoutHistory history{.folders = 3, .moments = 30, .files = 500, .seed = 11};
  std::string changes_rows;  // of a version 3 or 4 index
  if (from == 0) {
    testing::write_first_layout_index(original_file, history);
  } else if (from == 2) {
    make_version2_index(original_file, history);
  } else {
    make_version3or4_index(original_file, history, from);
    changes_rows = raw_rows(raw_open(original_file));
  }
  const Original original = [&] {
    if (from < 3) return read_original(original_file);
    // The same history in the first layout: what the version 3 or 4 index was made from.
    const fs::path first = work / "first.db";
    testing::write_first_layout_index(first, history);
    return read_original(first);
  }();

  auto fresh_copy = [&](const std::string& name) {
    const fs::path data = work / name / ".morrowen";
    fs::create_directories(data);
    fs::copy_file(original_file, data / "index.db");
    return data;
  };
  // How long an upgrade in a child process takes here, from fork to its end, so that the kills
  // can land anywhere in it.
  auto upgrade_in_child = [&](const fs::path& data, std::optional<std::chrono::microseconds> kill_after) {
    const pid_t pid = ::fork();
    if (pid == 0) upgrade_and_exit(data);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  };
  const auto t0 = std::chrono::steady_clock::now();
  upgrade_in_child(fresh_copy("timed"), std::nullopt);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed) + ", upgrade " + std::to_string(span.count()) + " µs");
  std::mt19937 rng(seed);
  int interrupted = 0;
  // Kills land anywhere up to `latest`. A kill that found the upgrade committed shows that the
  // commit comes before that instant, so later kills land before it: an upgrade whose commit
  // comes early in its span (from version 4 it only adds columns) still gets killed before it,
  // however loaded the machine is.
  std::int64_t latest = span.count();
  // At least 8 rounds, and more (up to 24) until two kills landed before the commit.
  for (int round = 0; round < 24 && (round < 8 || interrupted < 2); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path data = fresh_copy("round" + std::to_string(round));
    const std::int64_t kill_after = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(latest + 1));
    upgrade_in_child(data, std::chrono::microseconds(kill_after));
    {
      // Either as it was, or wholly brought up to date.
      Db db = raw_open(data / "index.db");
      const std::int64_t version = scalar(db, "PRAGMA user_version");
      if (version == from && from >= 3) {
        EXPECT_EQ(raw_rows(db), changes_rows);
        ++interrupted;
      } else if (version == from) {
        EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'folder_state'"), 0);
        EXPECT_EQ(testing::dump_first_layout_rows(db), original.rows);
        ++interrupted;
      } else {
        latest = kill_after;
        EXPECT_EQ(version, kIndexVersion);
        EXPECT_GT(scalar(db, "SELECT COUNT(*) FROM full_states"), 1);
        EXPECT_EQ(testing::dump_first_layout_rows(db, false), original.rows_summed);
      }
    }
    expect_upgraded(data, original);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(interrupted, 1) << "no kill landed before the upgrade’s commit";
  }
}

// A small file system of its own for the index, or a skip where mounting is refused.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, std::uintmax_t bytes) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::string bytes_of(const fs::path& p) { return testing::read_file(p); }

TEST(IndexUpgrade, AFullDiskStopsTheStartAndChangesNothing) {
  TempDir work;
  const fs::path original_file = work / "original.db";
  testing::write_first_layout_index(original_file, {.folders = 2, .moments = 20, .files = 400, .seed = 5});
  const Original original = read_original(original_file);
  const std::string original_bytes = bytes_of(original_file);

  // Room for the file and a little more: not for the upgrade's new table.
  const fs::path data = work / "disk";
  SmallDisk disk(data, fs::file_size(original_file) + (256u << 10));
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system was refused";
  fs::copy_file(original_file, data / "index.db");

  auto db = open_index_database(data);
  ASSERT_FALSE(db.ok());
  const std::string& line = db.error().message();
  EXPECT_EQ(line.rfind("couldn’t bring " + (data / "index.db").string() + " up to date: ", 0), 0u) << line;
  EXPECT_NE(line.find("full"), std::string::npos) << line;
  EXPECT_NE(line.find("Nothing was changed."), std::string::npos) << line;

  EXPECT_EQ(bytes_of(data / "index.db"), original_bytes);
  Db raw = raw_open(data / "index.db");
  EXPECT_EQ(scalar(raw, "PRAGMA user_version"), 0);
  EXPECT_EQ(testing::dump_first_layout_rows(raw), original.rows);
}

// Room for the upgrade but not for the VACUUM after it: the start goes on with the upgraded index,
// every answer the same, and gives the space back at a later start. Disk sizes are tried from too
// small for the upgrade up to enough for everything; each start is either refused with the file
// untouched or answers as before, and some size lets the upgrade through but not the VACUUM.
TEST(IndexUpgrade, AFullDiskDuringTheVacuumOnlyLeavesTheSpaceForLater) {
  TempDir work;
  const fs::path original_file = work / "original.db";
  testing::write_first_layout_index(original_file, {.folders = 2, .moments = 20, .files = 400, .seed = 9});
  const Original original = read_original(original_file);
  const std::string original_bytes = bytes_of(original_file);
  const std::uintmax_t size = fs::file_size(original_file);

  int refused = 0, uncompacted = 0, compacted = 0;
  for (std::uintmax_t room = size + (64u << 10); room < 4 * size && compacted == 0; room += size / 12) {
    SCOPED_TRACE("disk of " + std::to_string(room) + " bytes for an index of " + std::to_string(size));
    const fs::path data = work / ("disk" + std::to_string(room));
    SmallDisk disk(data, room);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system was refused";
    fs::copy_file(original_file, data / "index.db");
    auto db = open_index_database(data);
    if (!db.ok()) {
      ++refused;
      EXPECT_EQ(uncompacted + compacted, 0) << "a smaller disk took the upgrade: " << db.error().message();
      EXPECT_EQ(bytes_of(data / "index.db"), original_bytes);
      continue;
    }
    const bool done = scalar(*db, "PRAGMA auto_vacuum") == 2;
    (done ? compacted : uncompacted) += 1;
    if (done) expect_compact(*db, data);
    EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kIndexVersion);
    EXPECT_EQ(testing::dump_first_layout_rows(*db, false), original.rows_summed);
    AppState state(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{data / "store"}), data / "thumbs");
    App app;
    app.state = &state;
    EXPECT_EQ(product_answers(app), original.answers);
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(uncompacted, 0) << "no disk size let the upgrade through and stopped the VACUUM";
  EXPECT_GT(compacted, 0);
}

// A history written the way this build writes it: folders whose files are edited, added, deleted,
// moved and turned into folders, one moment per step an hour apart, and a blob in the store for
// every content named.
class CurrentHistory {
 public:
  CurrentHistory(const fs::path& data, std::uint64_t seed) : data_(data), rng_(seed) {}

  std::int64_t add_folder(const Db& db) {
    const std::int64_t id = testing::insert_test_folder(db, "/current/folder" + std::to_string(trees_.size()));
    trees_[id];
    return id;
  }

  // The folder's tree after a few random changes.
  std::vector<SnapshotEntry> next_tree(std::int64_t folder) {
    auto& tree = trees_[folder];
    for (int n = 1 + pick(4); n > 0; --n) {
      const std::string p = "d" + std::to_string(pick(3)) + "/f" + std::to_string(pick(12));
      switch (pick(6)) {
        case 0: tree.erase(p); break;
        case 1: tree[p] = testing::dir_entry(p); break;
        default: tree[p] = testing::file_entry(p, content(pick(20)), pick(900), pick(100), 1 + pick(50)); break;
      }
    }
    std::vector<SnapshotEntry> out;
    for (const auto& [p, e] : tree) out.push_back(e);
    for (int d = 0; d < 3; ++d) out.push_back(testing::dir_entry("d" + std::to_string(d)));
    return out;
  }

  // A content's hash, with its blob in the store.
  std::string content(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", static_cast<unsigned>(n + 1) * 2654435761u);
    const std::string h = buf;
    const fs::path blob = data_ / "store" / h.substr(0, 2) / h;
    fs::create_directories(blob.parent_path());
    std::ofstream(blob) << n;
    return h;
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  fs::path data_;
  std::mt19937_64 rng_;
  std::map<std::int64_t, std::map<std::string, SnapshotEntry>> trees_;
};

std::vector<std::int64_t> moment_ids(const Db& db, std::int64_t folder) {
  std::vector<std::int64_t> out;
  auto st = db.prepare("SELECT id FROM snapshots WHERE folder_id = ? ORDER BY taken_at, id");
  st->bind(1, folder);
  while (*st->step()) out.push_back(*st->col_int(0));
  return out;
}

std::set<std::string> earlier_build_indexes(const Db& db) {
  std::set<std::string> out;
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE name IN ('idx_entries_hash', 'idx_entries_snapshot')");
  while (*st->step()) out.insert(*st->col_text(0));
  return out;
}

// Every row of every table, the change rows and the index's own records included.
std::string dump_all_rows(const Db& db) {
  std::string out = testing::dump_first_layout_rows(db);
  for (const char* sql : {"SELECT folder_id, path, taken_at, snapshot_id, kind, hash, size FROM file_changes "
                          "ORDER BY folder_id, path, taken_at, snapshot_id",
                          "SELECT key, value FROM meta ORDER BY key"}) {
    auto st = db.prepare(sql);
    while (*st->step()) {
      for (int i = 0; i < sqlite3_column_count(st->handle()); ++i) {
        const unsigned char* t = sqlite3_column_text(st->handle(), i);
        out += t ? reinterpret_cast<const char*>(t) : "∅";
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

// The earlier build, started on an index of this one, adds its two indexes back, records moments
// without change rows (one of them stamped before a moment of this build: its clock was set back),
// and removes moments without fixing the moment after them. The next start here takes the index as
// it is, gives every moment the change rows and summary it would have had, and drops the two
// indexes: every answer is the plain computation's from the entries, and a clean-up keeps every
// stored copy a moment names. An index written before this build kept its records of which moment
// each moment's rows are counted from is rebuilt whole, since nothing tells what the earlier build
// touched.
TEST(IndexUpgrade, WhatAnEarlierBuildDidToACurrentIndexIsRepairedAtStart) {
  constexpr std::int64_t kHour = 3'600'000;
  // A current index always keeps the records (its upgrade wrote them).
  for (const bool records_kept : {true}) {
    SCOPED_TRACE(records_kept ? "records kept" : "an index from before the records");
    TempDir home;
    ASSERT_TRUE(prepare_data_folder(home.path()).ok());
    const fs::path data = home / ".morrowen";
    const std::int64_t start = now_ms() - 40 * 24 * kHour;
    CurrentHistory history(data, records_kept ? 3 : 4);
    std::int64_t a = 0, b = 0;
    // Every moment's entries as written, by either build: the reference's `entries`.
    std::map<std::int64_t, std::vector<SnapshotEntry>> written;
    {
      auto opened = open_index_database(data);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      const Db& db = *opened;
      a = history.add_folder(db);
      b = history.add_folder(db);
      for (int m = 0; m < 8; ++m) {
        for (std::int64_t f : {a, b}) {
          const auto tree = history.next_tree(f);
          written[testing::write_moment(db, f, start + (2 * m + (f == b)) * kHour, tree)] = tree;
        }
      }
      if (!records_kept) {
        ASSERT_TRUE(db.exec("DELETE FROM meta WHERE key LIKE 'changes_from%'").ok());
      }
    }
    {
      Db db = raw_open(data / "index.db");
      testing::first_build::start(db);
      EXPECT_EQ(earlier_build_indexes(db).size(), 2u);
      const std::vector<std::int64_t> a_ids = moment_ids(db, a), b_ids = moment_ids(db, b);
      // Three moments of `a` after this build's, the last of them from today; one of `b` between
      // two of this build's.
      std::vector<std::int64_t> a_earlier;
      for (int m = 0; m < 3; ++m) {
        const std::int64_t at = m < 2 ? start + (20 + m) * kHour : now_ms() - kHour;
        const auto tree = history.next_tree(a);
        a_earlier.push_back(testing::first_build::record_moment(db, a, at, tree));
        written[a_earlier.back()] = tree;
      }
      const auto tree = history.next_tree(b);
      written[testing::first_build::record_moment(db, b, start + 6 * kHour + kHour / 2, tree)] = tree;
      // Its clean-up: a run in the middle of `a` with one of its own moments after it, and `b`'s
      // first moment.
      testing::first_build::remove_moments(db, {a_ids[3], a_ids[4], a_earlier[0], b_ids[0]});
      testing::first_build::list_moments(db, a);
    }

    std::string rows;
    {
      OpenedIndex o = open_app(data);
      ASSERT_TRUE(o.state);
      std::string reference;
      {
        auto db = o.app.st().db.lock();
        EXPECT_TRUE(earlier_build_indexes(*db).empty());
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'entries'"), 0);
        record_entries(*db, written);
        reference = reference_answers(*db);
        auto named = referenced_hashes(*db);
        auto entries = reference::entry_hashes(*db);
        ASSERT_TRUE(named.ok() && entries.ok());
        EXPECT_EQ(named->hashes, *entries) << "the sweep's set differs from the hashes the entries name";
        // A record for every moment, and none for the moments the earlier build removed.
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM snapshots s WHERE NOT EXISTS "
                              "(SELECT 1 FROM meta WHERE key = 'changes_from:' || s.id)"), 0);
        EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM meta WHERE key LIKE 'changes!_from:%' ESCAPE '!'"),
                  scalar(*db, "SELECT COUNT(*) FROM snapshots"));
      }
      EXPECT_EQ(product_answers(o.app), reference);
      {
        auto db = o.app.st().db.lock();
        rows = dump_all_rows(*db);
      }
    }
    // A second start finds nothing to repair.
    {
      OpenedIndex o = open_app(data);
      ASSERT_TRUE(o.state);
      auto db = o.app.st().db.lock();
      EXPECT_EQ(dump_all_rows(*db), rows);
      // A clean-up down to each folder's newest moment keeps every copy a moment names.
      auto pruned = prune_snapshots(*db, data / "store", 1, 1);
      ASSERT_TRUE(pruned.ok()) << pruned.error().message();
      record_entries(*db, written);
      EXPECT_GT(pruned->blobs_removed, 0);
      auto named = reference::entry_hashes(*db);
      ASSERT_TRUE(named.ok());
      EXPECT_FALSE(named->empty());
      for (const std::string& h : *named) {
        EXPECT_TRUE(fs::exists(data / "store" / h.substr(0, 2) / h)) << "a named blob was swept: " << h;
      }
    }
  }
}

// An index of version 4 kept no permission bits and no folder identities. Its start adds both,
// none for everything stored: every row stays as it was and every moment reads as it was written
// (a full state too), with no bits; the moments recorded after it keep both.
TEST(IndexUpgrade, AnIndexOfVersion4GainsBitsAndIdentitiesAsNone) {
  changes_testing::set_full_state_every(5);
  struct Reset {
    ~Reset() { changes_testing::set_full_state_every(std::nullopt); }
  } reset;
  TempDir home;
  ASSERT_TRUE(prepare_data_folder(home.path()).ok());
  const fs::path data = home / ".morrowen";
  CurrentHistory history(data, 6);
  std::map<std::int64_t, std::vector<SnapshotEntry>> written;
  std::int64_t f = 0;
  std::string rows;
  {
    auto opened = open_index_database(data);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Db& db = *opened;
    f = history.add_folder(db);
    for (int m = 0; m < 12; ++m) {
      const auto tree = history.next_tree(f);
      written[testing::write_moment(db, f, 1'000'000 + m * 60'000, tree)] = tree;
    }
    ASSERT_GT(scalar(db, "SELECT COUNT(*) FROM full_states"), 1);
    rows = dump_all_rows(db);  // read through the product's own reads, which need this version's columns
    ASSERT_TRUE(db.exec_batch(std::string(testing::kBackBeforeVersion5) + "PRAGMA user_version = 4;").ok());
  }
  OpenedIndex o = open_app(data);
  ASSERT_TRUE(o.state);
  auto db = o.app.st().db.lock();
  EXPECT_EQ(scalar(*db, "PRAGMA user_version"), kIndexVersion);
  EXPECT_EQ(dump_all_rows(*db), rows);
  for (const auto& [id, tree] : written) {
    const EntryMap got = *load_entries(*db, id);
    ASSERT_EQ(got.size(), tree.size()) << id;
    for (const SnapshotEntry& e : tree) {
      const SnapshotEntry& g = got.at(e.path);
      EXPECT_TRUE(g.hash == e.hash && g.size == e.size && g.mtime == e.mtime && g.inode == e.inode && g.kind == e.kind)
          << id << " " << e.path;
      EXPECT_FALSE(g.mode) << id << " " << e.path;
    }
  }
  for (const auto& moment : written) EXPECT_FALSE(*moment_folder_identity(*db, moment.first)) << moment.first;

  auto tree = history.next_tree(f);
  for (SnapshotEntry& e : tree) e.mode = e.kind == "dir" ? 0750 : 0640;
  MomentRow row{f, 2'000'000, "manual", std::nullopt, 0, 0, FolderIdentity{8, 9}};
  auto id = insert_moment(*db, row, tree, nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();
  const EntryMap after = *load_entries(*db, *id);
  for (const auto& [path, e] : after) EXPECT_EQ(e.mode, e.kind == "dir" ? 0750u : 0640u) << path;
  EXPECT_EQ(*moment_folder_identity(*db, *id), (FolderIdentity{8, 9}));
  const EntryMap before = *load_entries(*db, written.rbegin()->first);
  for (const auto& [path, e] : before) EXPECT_FALSE(e.mode) << path;
}

// An index the build before this one upgraded or made: pages of 4 KiB, no auto-vacuum, pages left
// free by its clean-ups and a log as large as its largest transaction, kept across restarts. Its
// first start here gives all of it back once, and nothing else changes.
TEST(IndexUpgrade, AnIndexOfTheBuildBeforeGivesItsSpaceBackAtItsFirstStart) {
  TempDir home;
  ASSERT_TRUE(prepare_data_folder(home.path()).ok());
  const fs::path data = home / ".morrowen";
  CurrentHistory history(data, 5);
  {
    auto opened = open_index_database(data);
    ASSERT_TRUE(opened.ok());
    const Db& db = *opened;
    const std::int64_t f = history.add_folder(db);
    ASSERT_EQ(f, 1);
    // Every entry touched in every moment, so that each moment holds rows for all of them.
    for (int m = 0; m < 30; ++m) {
      auto tree = history.next_tree(f);
      for (SnapshotEntry& e : tree) e.mtime += m;
      testing::write_moment(db, f, 1'000'000 + m * 60'000, tree);
    }
    ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; PRAGMA auto_vacuum=NONE; VACUUM;"
                              "PRAGMA journal_mode=WAL;").ok());
    ASSERT_EQ(scalar(db, "PRAGMA auto_vacuum"), 0);
  }
  std::string rows;
  {
    Db db = raw_open(data / "index.db");
    // The log outlives the connection, as it outlived the process of the build before.
    int persist = 1;
    ASSERT_EQ(sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist), SQLITE_OK);
    ASSERT_TRUE(db.exec("BEGIN").ok());
    const auto ids = moment_ids(db, 1);
    ASSERT_TRUE(remove_moments(db, 1, std::vector<std::int64_t>(ids.begin(), ids.begin() + 20)).ok());
    ASSERT_TRUE(db.exec("COMMIT").ok());
    ASSERT_GT(scalar(db, "PRAGMA freelist_count"), 0);
    rows = dump_all_rows(db);
  }
  ASSERT_GT(bytes_on_disk(data / "index.db-wal"), 0u);

  OpenedIndex o = open_app(data);
  ASSERT_TRUE(o.state);
  auto db = o.app.st().db.lock();
  expect_compact(*db, data);
  EXPECT_EQ(dump_all_rows(*db), rows);
}

}  // namespace
}  // namespace morrowen
