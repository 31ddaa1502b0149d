/*
 * Checks the index database from making its data folder to sweeping the blob store, against real
 * SQLite files in temporary folders. The DataFolder and IndexDatabase tests work on a TempDir and
 * go through prepare_data_folder or open_index_database themselves, so they see how files are
 * created, upgraded or refused. The Folders, Snapshots and Entries tests take a ready index from
 * TestApp, write rows through small helpers and compare what the loaders give back. Several tests
 * close a connection or unlock a handle before the next step, and that order is part of what they
 * check.
 */
#include "core/index/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>

#include "core/app.h"
#include "core/index/file_changes.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/moments/retention.h"
#include "support/first_layout.h"
#include "support/moments.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::dir_entry;
using testing::insert_test_folder;
using testing::write_moment;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// The type is spliced into the SQL text, so pass a plain literal such as "table" or "index".
// SQLite's own objects come back as well, for example sqlite_sequence and the automatic indexes,
// and callers have to expect them or filter them out. A set makes comparisons independent of the
// order of creation.
std::set<std::string> names_of(const Db& db, const char* type) {
  auto st = db.prepare(std::string("SELECT name FROM sqlite_master WHERE type='") + type + "'");
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->col_text(0));
  return out;
}

std::set<std::string> columns_of(const Db& db, const std::string& table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->col_text(0));
  return out;
}

// Writes the bare row with its two required values and leaves the other columns to their defaults.
// No entries, change rows or summary are written, so use write_moment where a test needs contents.
// The id is read straight after the insert because last_insert_rowid speaks of the connection's
// latest insert.
std::int64_t insert_snapshot(const Db& db, std::int64_t folder, std::int64_t taken_at) {
  auto st = db.prepare("INSERT INTO snapshots(folder_id, taken_at) VALUES(?, ?)");
  st->bind(1, folder).bind(2, taken_at);
  EXPECT_TRUE(st->run().ok());
  return db.last_insert_rowid();
}

// Goes through the two steps of a first start in their order: the folder must exist before SQLite
// can create index.db in it.
TEST(DataFolder, FreshStartCreatesEverything) {
  TempDir home;
  auto dirs = prepare_data_folder(home.path());
  ASSERT_TRUE(dirs.ok()) << dirs.error().message();
  EXPECT_EQ(dirs->data, home.path() / ".morrowen");
  EXPECT_TRUE(fs::is_directory(home / ".morrowen/store/tmp"));
  EXPECT_TRUE(fs::is_directory(home / ".morrowen/thumbs"));

  auto db = open_index_database(dirs->data);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_TRUE(fs::exists(home / ".morrowen/index.db"));
  // The comparison is exact, so a table added to the schema has to be added here too.
  // sqlite_sequence is SQLite's own: it appears with the first AUTOINCREMENT table.
  EXPECT_EQ(names_of(*db, "table"), (std::set<std::string>{"folders", "snapshots", "whodunnit", "settings", "file_changes",
                                                            "folder_state", "full_states", "meta", "damaged_blobs",
                                                            "sqlite_sequence"}));
  std::set<std::string> ours;
  // SQLite makes the sqlite_autoindex names itself for PRIMARY KEY and UNIQUE constraints.
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  for (const auto& n : names_of(*db, "index"))
    if (n.rfind("sqlite_autoindex", 0) != 0) ours.insert(n);
  // file_changes has one index besides its key, on its moments.
  EXPECT_EQ(ours, (std::set<std::string>{"idx_snapshots_folder", "idx_whodunnit_folder", "idx_file_changes_snapshot"}));
  // The number is written out here, so a new layout version has to be entered in this test by
  // hand.
  EXPECT_EQ(count(*db, "PRAGMA user_version"), 5);
  // SQLite fixes the page size when it first writes the database, and a file in WAL mode cannot
  // change it afterwards. This therefore also checks that the size is set before the tables and
  // the journal mode.
  EXPECT_EQ(count(*db, "PRAGMA page_size"), 16384);
  // sqlite_master keeps the text of the CREATE statement, which is where the missing rowid can be
  // seen.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'file_changes' AND sql LIKE '%WITHOUT ROWID%'"), 1);
  EXPECT_TRUE(columns_of(*db, "folders").count("paused"));
  EXPECT_TRUE(columns_of(*db, "snapshots").count("bytes_delta"));
  EXPECT_TRUE(columns_of(*db, "file_changes").count("stamp"));
  EXPECT_TRUE(columns_of(*db, "file_changes").count("mode"));
  EXPECT_TRUE(columns_of(*db, "folder_state").count("mode"));
  EXPECT_TRUE(columns_of(*db, "snapshots").count("folder_dev"));
  EXPECT_TRUE(columns_of(*db, "snapshots").count("folder_ino"));
  // The answer is text, so it is read by hand and not through count.
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(*mode->col_text(0), "wal");
}

TEST(DataFolder, LeftoversInScratchAreRemovedAndOtherContentKept) {
  TempDir home;
  write_file(home / ".morrowen/store/tmp/123-0", "half a blob");
  // The nested file makes sure the scratch folder is emptied recursively and not just of its
  // direct files.
  write_file(home / ".morrowen/store/tmp/deep/x", "x");
  // This blob lies beside tmp inside the same store, so a clean-up that reached one level too high
  // would take it along.
  write_file(home / ".morrowen/store/ab/keepme", "blob");
  ASSERT_TRUE(prepare_data_folder(home.path()).ok());
  EXPECT_TRUE(fs::is_empty(home / ".morrowen/store/tmp"));
  EXPECT_TRUE(fs::exists(home / ".morrowen/store/ab/keepme"));
}

// Nothing can be created below a regular file, so the first folder to be made fails, and the
// system's error has to reach the caller in the message.
TEST(DataFolder, HomeThatIsAFileFails) {
  TempDir dir;
  write_file(dir / "home", "not a folder");
  auto r = prepare_data_folder(dir / "home");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
}

TEST(IndexDatabase, SecondOpenKeepsRows) {
  TempDir home;
  auto dirs = *prepare_data_folder(home.path());
  {
    // The inner scope closes the first connection, so the second open works from what is on disk
    // and not from a live handle.
    auto db = *open_index_database(dirs.data);
    const auto f = insert_test_folder(db, "/a");
    insert_snapshot(db, f, 10);
  }
  auto db = open_index_database(dirs.data);
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 1);
}

// Builds an index by hand in the first layout, with one folder and one moment, and lets the normal
// open upgrade it. The old tables have no paused, pinned, summary, changed or bytes_delta column,
// so each value read at the end was supplied by the upgrade.
TEST(IndexDatabase, OldDatabaseGainsAddedColumnsWithDefaults) {
  TempDir home;
  auto dirs = *prepare_data_folder(home.path());
  {
    // Db::open is used directly because open_index_database would create the current layout.
    // user_version stays at 0, SQLite's default. The first AUTOINCREMENT id is 1, which is why the
    // moment can name folder 1 without looking it up.
    auto old = *Db::open(dirs.data / "index.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(old.exec_batch(
                       "CREATE TABLE folders (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE NOT NULL, label TEXT,"
                       " mode TEXT NOT NULL DEFAULT 'continuous', auto_interval_secs INTEGER NOT NULL DEFAULT 600,"
                       " created_at INTEGER NOT NULL);"
                       "CREATE TABLE snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,"
                       " taken_at INTEGER NOT NULL, label TEXT, kind TEXT NOT NULL DEFAULT 'auto',"
                       " total_bytes INTEGER NOT NULL DEFAULT 0, file_count INTEGER NOT NULL DEFAULT 0,"
                       " FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE);"
                       "CREATE TABLE entries (snapshot_id INTEGER NOT NULL, path TEXT NOT NULL, hash TEXT,"
                       " size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER NOT NULL, kind TEXT NOT NULL,"
                       " thumb TEXT, PRIMARY KEY(snapshot_id, path),"
                       " FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE);"
                       "CREATE TABLE whodunnit (id INTEGER PRIMARY KEY AUTOINCREMENT, folder_id INTEGER NOT NULL,"
                       " path TEXT NOT NULL, app TEXT, kind TEXT NOT NULL, ts INTEGER NOT NULL,"
                       " FOREIGN KEY(folder_id) REFERENCES folders(id) ON DELETE CASCADE);"
                       "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
                       "INSERT INTO folders(path, created_at) VALUES('/old', 5);"
                       "INSERT INTO snapshots(folder_id, taken_at) VALUES(1, 7);")
                    .ok());
  }
  auto db = open_index_database(dirs.data);
  ASSERT_TRUE(db.ok()) << db.error().message();
  auto folders = load_folders(*db);
  ASSERT_TRUE(folders.ok()) << folders.error().message();
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_FALSE((*folders)[0].paused);
  // The summary is filled on the way (the moment has no entries), as the moments list would fill it.
  auto st = db->prepare("SELECT pinned, summary, changed, bytes_delta FROM snapshots");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->col_int(0), 0);
  EXPECT_EQ(*st->col_text(1), "First look · 0 files");
  EXPECT_EQ(*st->col_int(2), 0);
  EXPECT_EQ(*st->col_int(3), 0);
}

// Checks the exists flag against what is on disk when the list is loaded, not when the folder was
// added: "gone" is still a folder at the time its row is inserted.
TEST(Folders, ExistsFollowsLinksAndRejectsEverythingElse) {
  TestApp t;
  TempDir place;
  fs::create_directory(place / "dir");
  write_file(place / "file", "x");
  fs::create_directory_symlink(place / "dir", place / "link");
  fs::create_directory(place / "gone");
  fs::create_symlink(place / "nowhere", place / "dangling");
  struct Case {
    const char* name;
    fs::path path;
    bool exists;
  } cases[] = {
      {"directory", place / "dir", true},       {"file", place / "file", false},
      {"symlink to dir", place / "link", true}, {"deleted", place / "gone", false},
      {"dangling link", place / "dangling", false},
  };
  {
    // The scope gives the handle back before the folder is removed and the index is taken again
    // below.
    auto db = t.db();
    for (const auto& c : cases) insert_test_folder(*db, c.path.string());
  }
  fs::remove(place / "gone");
  auto db = t.db();
  auto folders = load_folders(*db);
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The stored path must come back as it was given, so a link keeps its own path and is not
    // replaced by its target. Rows are compared by position, which relies on the list keeping the
    // order of insertion here.
    EXPECT_EQ((*folders)[i].path, cases[i].path.string()) << cases[i].name;
    EXPECT_EQ((*folders)[i].exists, cases[i].exists) << cases[i].name;
    EXPECT_EQ((*folders)[i].snapshot_count, 0) << cases[i].name;
    EXPECT_FALSE((*folders)[i].last_snapshot_at.has_value()) << cases[i].name;
  }
}

// The folder created at 200 is inserted before the one created at 100, so a list ordered by id
// would give them the wrong way round.
TEST(Folders, ListOrderCountsAndLatest) {
  TestApp t;
  auto db = t.db();
  const auto late = insert_test_folder(*db, "/late", 200);
  const auto early = insert_test_folder(*db, "/early", 100);
  // The times go in as 5, 50, 20. The newest moment is thus the second of three rows, and neither
  // the highest id nor the last insert would find it.
  insert_snapshot(*db, early, 5);
  const auto newest = insert_snapshot(*db, early, 50);
  insert_snapshot(*db, early, 20);
  auto folders = *load_folders(*db);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].id, early);
  EXPECT_EQ(folders[0].snapshot_count, 3);
  EXPECT_EQ(folders[0].last_snapshot_at, std::optional<std::int64_t>(50));
  EXPECT_EQ(folders[1].id, late);
  EXPECT_EQ(*latest_snapshot_id(*db, early), std::optional<std::int64_t>(newest));
  // A folder without moments is a successful answer that holds no value, which callers must tell
  // apart from an error. The same goes for an unknown folder id below.
  EXPECT_EQ(*latest_snapshot_id(*db, late), std::nullopt);
  EXPECT_EQ(*folder_by_id(*db, 999), std::nullopt);
  EXPECT_EQ((*folder_by_id(*db, late))->path, "/late");
}

TEST(Folders, ColumnOfAnotherTypeFailsTheList) {
  TestApp t;
  auto db = t.db();
  // SQLite's column types are affinities: text that does not look like a number stays text even in
  // an INTEGER column, so this insert succeeds. The mismatch has to be noticed on reading, and one
  // such row fails the whole list instead of being skipped or read as 0.
  ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at, auto_interval_secs) VALUES('/x', 1, 'soon')").ok());
  EXPECT_FALSE(load_folders(*db).ok());
}

TEST(Snapshots, FolderOfSnapshotMessages) {
  TestApp t;
  auto db = t.db();
  const auto f = insert_test_folder(*db, "/f");
  const auto s = insert_snapshot(*db, f, 1);
  EXPECT_EQ(folder_of_snapshot(*db, s)->id, f);
  EXPECT_EQ(folder_of_snapshot(*db, s + 100).error().message(), "that moment no longer exists");
  // With foreign keys on, deleting the folder would delete its moment too, and the lookup would
  // give the first message again. Switching them off leaves a moment whose folder is gone, the one
  // way here to reach the second message.
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys=OFF").ok());
  ASSERT_TRUE(db->exec("DELETE FROM folders").ok());
  EXPECT_EQ(folder_of_snapshot(*db, s).error().message(), "folder not found");
}

TEST(Snapshots, CascadesAndIdsNeverReused) {
  TestApp t;
  auto db = t.db();
  const auto a = insert_test_folder(*db, "/a");
  const auto b = insert_test_folder(*db, "/b");
  // The moment is written with an entry, so the deletion below has contents to clear away and not
  // just the moment's row.
  const auto s = write_moment(*db, b, 1, {dir_entry("x")});
  ASSERT_TRUE(db->exec("INSERT INTO whodunnit(folder_id, path, app, kind, ts) VALUES(" + std::to_string(b) +
                       ", 'x', NULL, 'create', 1)")
                  .ok());
  EXPECT_EQ(load_entries(*db, s)->size(), 1u);
  ASSERT_TRUE(db->exec("DELETE FROM folders WHERE id = " + std::to_string(b)).ok());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 0);
  // The id of a deleted moment loads as an empty result and not as an error, just like the id
  // 12345 below that no moment ever had.
  EXPECT_TRUE(load_entries(*db, s)->empty());
  // Folder b had the highest id when it was deleted. A plain rowid would hand out that id again:
  // with a = 1 and b = 2, the next would be 2. AUTOINCREMENT remembers the highest id ever used
  // and gives 3, so an old id cannot come to mean another folder.
  EXPECT_GT(insert_test_folder(*db, "/c"), b);
  EXPECT_GT(b, a);
  EXPECT_TRUE(load_entries(*db, 12345)->empty());

  // Deleting one moment's row leaves its neighbour's entries.
  const auto kept = write_moment(*db, a, 1, {dir_entry("f")});
  // Both moments hold "f" and the later one adds "g", so deleting the later one must not take the
  // shared path away from the earlier.
  const auto dropped = write_moment(*db, a, 2, {dir_entry("f"), dir_entry("g")});
  ASSERT_TRUE(db->exec("DELETE FROM snapshots WHERE id = " + std::to_string(dropped)).ok());
  EXPECT_TRUE(load_entries(*db, dropped)->empty());
  EXPECT_EQ(load_entries(*db, kept)->size(), 1u);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders WHERE id = " + std::to_string(a)), 1);
}

TEST(Snapshots, SetPinnedIgnoresUnknownIds) {
  TestApp t;
  std::int64_t s;
  {
    auto db = t.db();
    // The handle's scope ends with this block because set_pinned_blocking is given the app and
    // reaches the index by itself.
    s = insert_snapshot(*db, insert_test_folder(*db, "/a"), 1);
  }
  ASSERT_TRUE(set_pinned_blocking(t.app, s, true).ok());
  // An id without a moment is no error: the call succeeds and the moment pinned before it stays
  // pinned.
  ASSERT_TRUE(set_pinned_blocking(t.app, 9999, true).ok());
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT pinned FROM snapshots WHERE id = " + std::to_string(s)), 1);
  // Lets go of the index before the next blocking call, which needs it. The old handle is not used
  // again, and a fresh one is taken for the last check.
  db.unlock();
  ASSERT_TRUE(set_pinned_blocking(t.app, s, false).ok());
  auto db2 = t.db();
  EXPECT_EQ(count(*db2, "SELECT pinned FROM snapshots WHERE id = " + std::to_string(s)), 0);
}

// The mask keeps the set-id and sticky bits along with the nine permission bits, so an unexpected
// special bit fails a comparison too. If stat fails, the expectation is recorded and the zeroed
// struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DataFolder, PrivateFromTheStartAndTightenedWhenFoundOpen) {
  TempDir home;
  const fs::path data = home / ".morrowen";
  const fs::path index = data / "index.db";
  auto dirs = prepare_data_folder(home.path());
  ASSERT_TRUE(dirs.ok());
  // This connection stays open to the end of the test. SQLite removes the -wal and -shm files when
  // the last connection closes, and the checks on their modes need them to exist.
  auto db = open_index_database(dirs->data);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("INSERT INTO settings(key, value) VALUES('k', 'v')").ok());  // the log files exist now
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(index.string() + suffix), 0600u) << suffix;

  // An earlier release left them readable by everyone.
  fs::permissions(data, fs::perms(0755));
  for (const char* suffix : {"", "-wal", "-shm"}) fs::permissions(index.string() + suffix, fs::perms(0644));
  ASSERT_TRUE(prepare_data_folder(home.path()).ok());
  // A second connection to the same index: opening it has to tighten files that are already there
  // and in use, not just those it creates.
  auto again = open_index_database(data);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(mode_of(data), 0700u);
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(index.string() + suffix), 0600u) << suffix;
}

// A file the start cannot use is refused with one line naming why, before anything is written to it.
TEST(IndexDatabase, WhatIsNotAnIndexOfOursIsRefusedUntouched) {
  const std::string first_tables = testing::kFirstLayoutSchema;
  std::string unique_label = first_tables;
  // Eleven is the length of "label TEXT,", and find gives its first occurrence. SQLite numbers a
  // table's automatic indexes from 1. The path column's UNIQUE constraint takes the first number,
  // so the one added here turns up as sqlite_autoindex_folders_2 in the expected reason.
  unique_label.replace(unique_label.find("label TEXT,"), 11, "label TEXT UNIQUE,");
  // `current`: the SQL runs on an index this program made (the current layout), else on a new file.
  struct Case {
    const char* name;
    bool current;
    // Run as a batch on a raw connection, so that nothing of the program's own opening steps gets
    // in the way.
    std::string sql;
    // Just the part of the message that differs; the loop puts the file's path and the fixed
    // wording around it. Cases that leave user_version at the current number must be caught by
    // what the tables hold. Those that set it to 1 or 4 are measured against that earlier layout:
    // at version 4, folder_dev is already a column too many, though the current version requires
    // it.
    std::string reason;
  } cases[] = {
      {"another program's table", false, "CREATE TABLE notes(id INTEGER, body TEXT);",
       "it holds a table “notes” that isn’t Morrowen’s"},
      {"ours beside another program's", false, first_tables + "CREATE TABLE notes(x);",
       "it holds a table “notes” that isn’t Morrowen’s"},
      {"a column that is not ours", false,
       "CREATE TABLE folders(id INTEGER PRIMARY KEY, path TEXT, label TEXT, mode TEXT, auto_interval_secs INTEGER,"
       " created_at INTEGER, colour TEXT);",
       "its table “folders” has a column “colour” that isn’t Morrowen’s"},
      {"a column missing", false,
       "CREATE TABLE entries(snapshot_id INTEGER, path TEXT, hash TEXT, size INTEGER, mtime INTEGER, inode INTEGER,"
       " kind TEXT);",
       "its table “entries” lacks the column “thumb”"},
      {"a view where a table of ours belongs", false, "CREATE VIEW settings AS SELECT 1 AS key, 2 AS value;",
       "it holds a table “settings” that isn’t Morrowen’s"},
      {"a newer version", false, first_tables + "PRAGMA user_version = 7;",
       "it was made by a newer Morrowen (index version 7)"},
      {"our version without its change table", true, "DROP TABLE file_changes;", "it lacks the table “file_changes”"},
      // Another program's settings table looks like ours; the other four tables would be added to it.
      {"a lone settings table", false,
       "CREATE TABLE settings(key TEXT PRIMARY KEY, value TEXT); INSERT INTO settings VALUES('theme', 'dark');",
       "it lacks the table “folders”"},
      // A trigger would run inside our own writes.
      {"a trigger on the first layout", false,
       first_tables + "CREATE TRIGGER wipe AFTER INSERT ON snapshots BEGIN DELETE FROM folders; END;",
       "it holds a trigger “wipe” that isn’t Morrowen’s"},
      {"a trigger on the current layout", true,
       "CREATE TRIGGER audit AFTER DELETE ON file_changes BEGIN INSERT INTO settings VALUES('x', 'y'); END;",
       "it holds a trigger “audit” that isn’t Morrowen’s"},
      {"another program's index", false, first_tables + "CREATE INDEX idx_label ON folders(label);",
       "it holds an index “idx_label” that isn’t Morrowen’s"},
      {"a UNIQUE constraint that is not ours", false, unique_label,
       "it holds an index “sqlite_autoindex_folders_2” that isn’t Morrowen’s"},
      {"our index's name on other columns", true,
       "DROP INDEX idx_snapshots_folder; CREATE INDEX idx_snapshots_folder ON snapshots(taken_at);",
       "it holds an index “idx_snapshots_folder” that isn’t Morrowen’s"},
      {"our index made unique", true,
       "DROP INDEX idx_whodunnit_folder; CREATE UNIQUE INDEX idx_whodunnit_folder ON whodunnit(folder_id, ts);",
       "it holds an index “idx_whodunnit_folder” that isn’t Morrowen’s"},
      {"our index made partial", true,
       "DROP INDEX idx_file_changes_snapshot;"
       " CREATE INDEX idx_file_changes_snapshot ON file_changes(snapshot_id) WHERE kind IS NULL;",
       "it holds an index “idx_file_changes_snapshot” that isn’t Morrowen’s"},
      {"our index over an expression", true,
       "DROP INDEX idx_snapshots_folder; CREATE INDEX idx_snapshots_folder ON snapshots(folder_id, taken_at + 0);",
       "it holds an index “idx_snapshots_folder” that isn’t Morrowen’s"},
      // The first layout's own index is an earlier build's trace (index_upgrade_test); under its name
      // another index is not.
      {"the first layout's index name on other columns", true, "CREATE INDEX idx_entries_hash ON file_changes(path);",
       "it holds an index “idx_entries_hash” that isn’t Morrowen’s"},
      {"our version without the stamp column", true, "ALTER TABLE file_changes DROP COLUMN stamp;",
       "its table “file_changes” lacks the column “stamp”"},
      {"our version without the folders' newest states", true, "DROP TABLE folder_state;",
       "it lacks the table “folder_state”"},
      {"our version without its table of damaged contents", true, "DROP TABLE damaged_blobs;",
       "it lacks the table “damaged_blobs”"},
      {"the table of damaged contents in the last layout", true,
       "ALTER TABLE file_changes DROP COLUMN mode; ALTER TABLE snapshots DROP COLUMN folder_dev;"
       " ALTER TABLE snapshots DROP COLUMN folder_ino; DROP TABLE folder_state; PRAGMA user_version = 1;",
       "it holds a table “damaged_blobs” that isn’t Morrowen’s"},
      {"our version without the permission bits", true, "ALTER TABLE folder_state DROP COLUMN mode;",
       "its table “folder_state” lacks the column “mode”"},
      {"our version without the folders' identities", true, "ALTER TABLE snapshots DROP COLUMN folder_ino;",
       "its table “snapshots” lacks the column “folder_ino”"},
      // Its upgrade would add them: a version 4 index holding them is not one of ours.
      {"the last layout with the columns of this one", true, "PRAGMA user_version = 4;",
       "its table “snapshots” has a column “folder_dev” that isn’t Morrowen’s"},
  };
  // Each case gets its own folder and runs in a fixed order: make the file, close it, keep its
  // bytes, try to open it, then compare the message and the bytes.
  for (const auto& c : cases) {
    TempDir home;
    const fs::path data = home / "data";
    fs::create_directories(data);
    const fs::path file = data / "index.db";
    if (c.current) {
      // The opened index is a temporary that is destroyed at the end of this statement, so the
      // case's SQL meets a closed file in the current layout.
      ASSERT_TRUE(open_index_database(data).ok()) << c.name;
    }
    {
      // The scope closes this connection before the bytes are read. An index in the current layout
      // is in WAL mode, and closing its last connection moves the log into index.db. Otherwise the
      // copy taken next could miss the changes the SQL has just made.
      auto raw = *Db::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(raw.exec_batch(c.sql).ok()) << c.name;
    }
    const std::string before = testing::read_file(file);
    auto db = open_index_database(data);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().message(),
              file.string() + " isn’t an index this Morrowen can use: " + c.reason + ". It was left as it is.")
        << c.name;
    // Comparing whole contents shows that the refusal wrote nothing into index.db: no added table,
    // no new version number, no changed header.
    EXPECT_EQ(testing::read_file(file), before) << c.name;
  }
}

// An index of an earlier layout gains the table of damaged contents, and keeps its rows and its
// creation time; its entries have no stamp, so each of their files is read once more by the next
// moment.
TEST(IndexDatabase, TheLastLayoutGainsStampsAndKeepsItsCreationTime) {
  TempDir home;
  auto dirs = *prepare_data_folder(home.path());
  // Kept outside the block, because the index has to be closed and reopened before the two
  // creation times can be compared.
  std::int64_t created = 0;
  {
    auto db = *open_index_database(dirs.data);
    created = *index_created_at_ns(db);
    const auto f = insert_test_folder(db, "/a");
    const auto m = insert_snapshot(db, f, 10);
    // Version 1's tables where this version's differ.
    ASSERT_TRUE(db.exec_batch("DROP TABLE full_states; DROP TABLE folder_state; DROP TABLE file_changes; DROP TABLE damaged_blobs;"
                              "ALTER TABLE snapshots DROP COLUMN folder_dev;"
                              "ALTER TABLE snapshots DROP COLUMN folder_ino;"
                              "CREATE TABLE file_changes (folder_id INTEGER NOT NULL, path TEXT NOT NULL,"
                              " taken_at INTEGER NOT NULL, snapshot_id INTEGER NOT NULL, kind TEXT, hash TEXT,"
                              " size INTEGER NOT NULL, PRIMARY KEY(folder_id, path, taken_at, snapshot_id),"
                              " FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;"
                              "CREATE TABLE entries (snapshot_id INTEGER NOT NULL, path TEXT NOT NULL, hash TEXT,"
                              " size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER NOT NULL,"
                              " kind TEXT NOT NULL, thumb TEXT, PRIMARY KEY(snapshot_id, path),"
                              " FOREIGN KEY(snapshot_id) REFERENCES snapshots(id) ON DELETE CASCADE) WITHOUT ROWID;"
                              "PRAGMA user_version = 1;")
                    .ok());
    // The row goes into the old entries table, which the current layout no longer has, so the
    // upgrade must carry it over for load_entries to find it.
    auto st = db.prepare("INSERT INTO entries(snapshot_id, path, hash, size, mtime, inode, kind) "
                         "VALUES(?, 'x.txt', ?, 1, 2, 3, 'file')");
    st->bind(1, m).bind(2, std::string(64, 'a'));
    ASSERT_TRUE(st->run().ok());
  }
  auto db = open_index_database(dirs.data);
  ASSERT_TRUE(db.ok()) << db.error().message();
  // Compared with the constant and not with a number, so this test still holds when the layout
  // version is raised.
  EXPECT_EQ(count(*db, "PRAGMA user_version"), kIndexVersion);
  EXPECT_EQ(*index_created_at_ns(*db), created);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM damaged_blobs"), 0);
  // The moment's id went out of scope with the block above. It is 1 because it was the first
  // moment inserted into a new index.
  auto entries = load_entries(*db, 1);
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  EXPECT_EQ(entries->at("x.txt").hash, std::string(64, 'a'));
  EXPECT_FALSE(entries->at("x.txt").stamp);
}

// A stamp comes back from the index exactly as it went in, whatever its times: a stamp that read
// back otherwise could make a changed file look unchanged.
TEST(Entries, StampsComeBackExactly) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  // Chosen with digits below the millisecond. Dividing by 1'000'000 gives an mtime of
  // 1'700'000'000'123 ms and drops 456'789 ns, which the stored stamp has to bring back.
  const std::int64_t now = 1'700'000'000 * kBillion + 123'456'789;
  // The stamps hold a modification time, a change time and a device, all in signed 64-bit range.
  // In two cases mtime_ms is 0 although the stamp's modification time is not, so the stored form
  // must not take for granted that the two agree.
  struct Case {
    const char* name;
    FileStamp stamp;
    std::int64_t mtime_ms;  // as the walk gives it for the stamp's modification time
  } cases[] = {
      {"written and changed at once", {now, now, 2049}, now / 1'000'000},
      {"changed after it was written", {now, now + 5 * kBillion + 7, 64769}, now / 1'000'000},
      {"its time set back by a copy", {1'000 * kBillion, now, 1}, 1'000'000},
      {"before 1970", {-86'400 * kBillion - 5, now, 0}, 0},
      {"as far out as a stamp goes", {INT64_MAX - 1, INT64_MIN + 1, INT64_MAX}, 0},
      {"device of all ones", {now, now, -1}, now / 1'000'000},
  };
  TestApp t;
  auto db = t.db();
  const auto f = insert_test_folder(*db, "/stamps");
  std::vector<SnapshotEntry> unstamped;
  // The entries are first written without a stamp, and set_stamps then adds one to each. The test
  // thereby covers stamps that arrive after the moment itself was stored.
  for (const auto& c : cases) unstamped.push_back(testing::file_entry(c.name, std::string(64, 'a'), 0, c.mtime_ms, 0));
  const auto m = write_moment(*db, f, 1, unstamped);
  for (const auto& c : cases) {
    SnapshotEntry e = testing::file_entry(c.name, std::string(64, 'a'), 0, c.mtime_ms, 0);
    e.stamp = c.stamp;
    ASSERT_TRUE(set_stamps(*db, m, {&e}).ok());
  }
  // Read back from the folder's newest state, and from the change rows once a later moment holds it.
  for (int round = 0; round < 2; ++round) {
    const EntryMap back = *load_entries(*db, m);
    for (const auto& c : cases) {
      ASSERT_TRUE(back.at(c.name).stamp) << c.name;
      EXPECT_EQ(*back.at(c.name).stamp, c.stamp) << c.name;
    }
    write_moment(*db, f, 2 + round, {});
  }
  // The usual stamp, a file written once, takes a few bytes beside its `mtime`.
  EXPECT_LE(stamp_bytes(cases[0].stamp, cases[0].mtime_ms).size, 7u);
  // Anything that does not decode whole is no stamp.
  for (const std::string& bytes : {std::string(), std::string("\x80"), std::string("\x00\x00"), std::string(4, '\0')}) {
    EXPECT_FALSE(stamp_from_bytes(bytes.data(), bytes.size(), 0)) << bytes.size();
  }
}

// Reading a moment holds its reads in one transaction when none is open, and must neither leave
// one open (it would hold back every checkpoint) nor end the transaction of a caller that reads
// in the middle of its writes.
TEST(Entries, ReadsEndTheirOwnTransactionAndNeverTheCallers) {
  TestApp t;
  auto db = t.db();
  const auto f = insert_test_folder(*db, "/reads");
  const auto first = write_moment(*db, f, 1, {testing::file_entry("a.txt", std::string(64, 'a'), 1)});
  const auto second = write_moment(*db, f, 2, {testing::file_entry("b.txt", std::string(64, 'b'), 2)});
  // The two moments are stored differently: the second is the folder's newest state, while the
  // first has to be worked out from change rows. Each way of reading must close what it opened.
  for (const std::int64_t m : {first, second}) {
    ASSERT_EQ(load_entries(*db, m)->size(), 1u);
    // SQLite answers nonzero while no transaction is open, so "not 0" here means that the read has
    // ended its own.
    EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0) << "a transaction left open by moment " << m;
  }
  ASSERT_TRUE(states_between(*db, first, second).ok());
  EXPECT_NE(sqlite3_get_autocommit(db->handle()), 0);

  // From here on the connection is already in a transaction, so the reads below must join it and
  // leave both its beginning and its end to this test.
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(db->exec("INSERT INTO meta(key, value) VALUES('written before the reads', '1')").ok());
  ASSERT_EQ(load_entries(*db, first)->count("a.txt"), 1u);
  ASSERT_TRUE(states_between(*db, first, second).ok());
  EXPECT_EQ(sqlite3_get_autocommit(db->handle()), 0) << "the caller's transaction was ended";
  // ROLLBACK fails when no transaction is open, so its success is a check in itself. The count
  // after it shows that the row was still uncommitted and that no read had committed it on the
  // way.
  ASSERT_TRUE(db->exec("ROLLBACK").ok());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM meta WHERE key = 'written before the reads'"), 0);
}

// Each entry's permission bits come back as they were recorded, however the moment is read: from
// the folder's newest state, from the change rows, from a full state, or one path at a time. A
// change of bits alone gives its path a row and changes no content. An entry recorded before the
// bits were kept has none, and is brought back owner-only.
TEST(Entries, PermissionBitsComeBackFromEveryStore) {
  // The full-state setting outlives a single test, and a failed ASSERT returns early. Resetting it
  // in a destructor keeps it from leaking into later tests on either path.
  struct Reset {
    ~Reset() { changes_testing::set_full_state_every(std::nullopt); }
  } reset;
  // Takes the entry by value and returns the changed copy, so the helpers that build entries can
  // be used inline.
  const auto with = [](SnapshotEntry e, std::optional<std::uint32_t> mode) {
    e.mode = mode;
    return e;
  };
  // The order matters: the next two moments change entries by position, where 0 is private.txt, 1
  // is script.sh, 3 is the folder keys and 5 is older.txt.
  const std::vector<SnapshotEntry> first = {
      with(testing::file_entry("private.txt", std::string(64, 'a'), 3), 0600),
      with(testing::file_entry("script.sh", std::string(64, 'b'), 4), 0755),
      with(testing::file_entry("no bits at all", std::string(64, 'c'), 1), 0),
      with(dir_entry("keys"), 0700),
      with(testing::file_entry("keys/id", std::string(64, 'd'), 2), 0600),
      testing::file_entry("older.txt", std::string(64, 'e'), 5),  // recorded before the bits were kept
  };
  // Three entries get new bits and nothing else: a file, a folder, and older.txt, which goes from
  // no recorded bits to 0640. That is where the 3 change rows expected below come from.
  std::vector<SnapshotEntry> second = first;
  second[0].mode = 0644;
  second[3].mode = 0755;
  second[5].mode = 0640;
  std::vector<SnapshotEntry> third = second;
  third[1].mode = 0700;

  struct Way {
    const char* name;
    std::optional<std::size_t> full_state_every;
  } ways[] = {{"from the change rows", std::nullopt}, {"from full states", 0}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // Must be set before the moments are written, since it decides how they are stored. Each way
    // also gets its own TestApp, so rows of one cannot help the other.
    changes_testing::set_full_state_every(way.full_state_every);
    TestApp t;
    auto db = t.db();
    const auto f = insert_test_folder(*db, "/bits");
    // The elements of a braced list are evaluated from left to right, so the moments are certain
    // to be written in the order of their times.
    const std::int64_t ids[] = {write_moment(*db, f, 10, first), write_moment(*db, f, 20, second),
                                write_moment(*db, f, 30, third)};
    const std::vector<SnapshotEntry>* wants[] = {&first, &second, &third};
    for (int m = 0; m < 3; ++m) {
      SCOPED_TRACE("moment " + std::to_string(m + 1));
      const EntryMap got = *load_entries(*db, ids[m]);
      // The first star opens the result and the second the optional inside it, which would be
      // empty for an id without a moment.
      const MomentPlace place = **moment_place(*db, ids[m]);
      const std::vector<SnapshotEntry> in_order = *entries_in_order(*db, place);
      ASSERT_EQ(got.size(), wants[m]->size());
      ASSERT_EQ(in_order.size(), wants[m]->size());
      for (const SnapshotEntry& want : *wants[m]) {
        EXPECT_EQ(got.at(want.path).mode, want.mode) << want.path;
        // Looks up one path alone, without loading the moment, and must agree with both ways of
        // reading it whole.
        EXPECT_EQ(state_at(*db, place, want.path)->mode, want.mode) << want.path;
        const auto it = std::find_if(in_order.begin(), in_order.end(),
                                     [&](const SnapshotEntry& e) { return e.path == want.path; });
        ASSERT_NE(it, in_order.end()) << want.path;
        EXPECT_EQ(it->mode, want.mode) << want.path;
      }
    }
    // New bits alone: a row each, no content changed.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM file_changes WHERE snapshot_id = " + std::to_string(ids[1])), 3);
    // Three rows were written and still no file counts as changed, because the count goes by
    // content and not by permission bits.
    EXPECT_EQ(count(*db, "SELECT changed FROM snapshots WHERE id = " + std::to_string(ids[1])), 0);
    auto summary = db->prepare("SELECT summary FROM snapshots WHERE id = ?");
    // The third moment differs in script.sh alone, from 0755 to 0700, and must still read as
    // unchanged to the user.
    summary->bind(1, ids[2]);
    ASSERT_TRUE(*summary->step());
    EXPECT_EQ(*summary->col_text(0), "No changes");
  }

  // What a restore gives each entry it creates.
  struct Case {
    const char* name;
    SnapshotEntry entry;
    // The expected bits, which show three rules. Recorded bits of 0 are a real value and stay 0.
    // Missing bits become 0600 for a file and 0700 for a folder, which needs the execute bit to be
    // entered. Anything above 0777 is cut off, so 06755 gives 0755.
    std::uint32_t mode;
  } cases[] = {
      {"a file with its bits", with(testing::file_entry("f", "", 0), 0751), 0751},
      {"a file without bits at all", with(testing::file_entry("f", "", 0), 0), 0},
      {"a file recorded before the bits were kept", testing::file_entry("f", "", 0), 0600},
      {"a folder recorded before the bits were kept", dir_entry("d"), 0700},
      {"a folder with its bits", with(dir_entry("d"), 0755), 0755},
      {"bits beyond the permission bits", with(testing::file_entry("f", "", 0), 06755), 0755},
  };
  for (const Case& c : cases) EXPECT_EQ(mode_or_private(c.entry), c.mode) << c.name;

  // A row whose bits no build wrote reads as none, and so comes back owner-only.
  changes_testing::set_full_state_every(std::nullopt);
  TestApp t;
  auto db = t.db();
  const auto f = insert_test_folder(*db, "/odd");
  const auto m = write_moment(*db, f, 1, {with(testing::file_entry("x", std::string(64, 'a'), 1), 0755)});
  // The empty moment takes "x" out of the folder's newest state. The first moment is then read
  // from file_changes, the table that the UPDATE below alters.
  write_moment(*db, f, 2, {});
  // SQL has no octal numbers, so this stores the decimal 4755. That is far above 0777, which is
  // 511 in decimal, so the reader must drop the value as a whole and not mask it as
  // mode_or_private does.
  ASSERT_TRUE(db->exec("UPDATE file_changes SET mode = 04755 WHERE path = 'x'").ok());
  EXPECT_FALSE(load_entries(*db, m)->at("x").mode);
}

// The folder's identity each moment recorded, read back for that moment: every 64-bit value comes
// back whole, a moment that recorded none answers none, and so does an id without a moment.
TEST(Snapshots, EachMomentsFolderIdentityIsReadBack) {
  TestApp t;
  auto db = t.db();
  const auto f = insert_test_folder(*db, "/identity");
  const auto other = insert_test_folder(*db, "/other");
  // Goes through insert_moment because the identity is part of the MomentRow. A failed insert is
  // recorded and gives 0, which is no moment's id as AUTOINCREMENT starts at 1, so the checks
  // below fail plainly.
  const auto moment = [&](std::int64_t folder, std::int64_t taken_at, std::optional<FolderIdentity> id) {
    auto r = insert_moment(*db, MomentRow{folder, taken_at, "manual", std::nullopt, 0, 0, id}, {}, nullptr);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : 0;
  };
  // SQLite's integers are signed 64-bit, and both values of b lie above INT64_MAX. They come back
  // whole only if the conversion keeps every bit in both directions.
  const FolderIdentity a{2049, 77}, b{UINT64_MAX, std::uint64_t{1} << 63}, c{1, 1};
  const auto ma = moment(f, 100, a);
  // Has the same folder and the same time as the moment before it, so the lookup has to go by the
  // moment's id; folder and time together would not tell the two apart.
  const auto mb = moment(f, 100, b);
  const auto mc = moment(other, 50, c);
  // The newest moment of f, without an identity. It must answer none and not borrow the identity
  // of an earlier moment of the same folder.
  const auto none = moment(f, 200, std::nullopt);
  EXPECT_EQ(*moment_folder_identity(*db, ma), a);
  EXPECT_EQ(*moment_folder_identity(*db, mb), b);
  EXPECT_EQ(*moment_folder_identity(*db, mc), c);
  EXPECT_FALSE(*moment_folder_identity(*db, none));
  // The moment before was the last one inserted, so the next number up belongs to no moment.
  EXPECT_FALSE(*moment_folder_identity(*db, none + 1));
}

TEST(IndexDatabase, ACorruptFileFailsTheStartAndStaysUntouched) {
  TempDir home;
  const fs::path data = home / "data";
  // 8192 bytes that do not start with SQLite's file header, so SQLite itself rejects the file on
  // first reading it. The message expected below is SQLite's own text and not the wording used for
  // databases that can be read but are not ours.
  const std::string garbage(8192, 'x');
  write_file(data / "index.db", garbage);
  auto db = open_index_database(data);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().message(), "file is not a database");
  EXPECT_EQ(testing::read_file(data / "index.db"), garbage);
}

// An index lost and made anew never knew the blobs stored before it: its clean-ups keep them (a
// leak, never a loss) and still remove what it stored itself and no longer names.
TEST(IndexDatabase, ALostIndexNeverEmptiesTheStore) {
  const std::string old_blob(64, 'a'), ahead_blob(64, 'b'), new_blob(64, 'c');
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the cases capture nothing.
    void (*lose)(const fs::path& index);
  } cases[] = {
      {"deleted", [](const fs::path& index) { fs::remove(index); }},
      {"emptied to 0 bytes", [](const fs::path& index) { fs::resize_file(index, 0); }},
  };
  for (const auto& c : cases) {
    TempDir home;
    auto dirs = *prepare_data_folder(home.path());
    const fs::path index = dirs.data / "index.db";
    // Creates the first index and closes it again at once; the result is not kept, so no
    // connection is open when the file is taken away.
    ASSERT_TRUE(open_index_database(dirs.data).ok());
    // Blobs lie in a subfolder named by the first two characters of their hash, so the blob of 64
    // times "a" is found under "aa".
    auto blob = [&](const std::string& h) { return dirs.store / h.substr(0, 2) / h; };
    write_file(blob(old_blob), "stored by the index that was lost");
    c.lose(index);
    // A log left over from the lost index must not lie beside the new one. Removing a file that is
    // not there is no error, so it does not matter whether the closing above has already cleared
    // them.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(index.string() + suffix);

    auto db = open_index_database(dirs.data);
    ASSERT_TRUE(db.ok()) << c.name << ": " << db.error().message();
    // Written after the new index was opened, unlike the old blob, which was there before it. The
    // index names neither of them, so the time of storing is all that separates the one to keep
    // from the one to remove.
    write_file(blob(new_blob), "stored by the new index, named by nothing");
    auto keep = referenced_hashes(*db);
    ASSERT_TRUE(keep.ok()) << c.name;
    auto swept = sweep_blobs(dirs.store, *keep);
    ASSERT_TRUE(swept.ok()) << c.name;
    // The sweep answers with the number of blobs it removed: the new one alone.
    EXPECT_EQ(*swept, 1) << c.name;
    EXPECT_TRUE(fs::exists(blob(old_blob))) << c.name;
    EXPECT_FALSE(fs::exists(blob(new_blob))) << c.name;
  }

  // A blob stamped later than the clock reads when the index is made anew (the clock was set back
  // since) is older than the index all the same.
  TempDir home;
  auto dirs = *prepare_data_folder(home.path());
  const fs::path ahead = dirs.store / ahead_blob.substr(0, 2) / ahead_blob;
  write_file(ahead, "stored when the clock was an hour ahead");
  // The time must be set before the index is opened, because the index has to take account of what
  // the store holds at its creation. Going by the clock alone, this blob would look an hour
  // younger than the index and be removed.
  fs::last_write_time(ahead, fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto db = open_index_database(dirs.data);
  ASSERT_TRUE(db.ok());
  auto keep = referenced_hashes(*db);
  ASSERT_TRUE(keep.ok());
  EXPECT_EQ(*sweep_blobs(dirs.store, *keep), 0);
  EXPECT_TRUE(fs::exists(ahead));
}

}  // namespace
}  // namespace morrowen
