#include "core/moments/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/base/beneath.h"
#include "core/index/file_changes.h"
#include "core/moments/diff.h"
#include "core/moments/history.h"
#include "core/settings.h"
#include "core/store/store.h"
#include "core/moments/walk.h"
#include "core/pdf_thumbnailer.h"
#include "core/store/picture.h"
#include "core/store/thumbs.h"
#include "support/blob_helpers.h"
#include "support/deep_tree.h"
#include "support/as_user.h"
#include "support/fake_front_app.h"
#include "support/staged_files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/timestamps.h"
#include "support/moments.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::count;
using testing::insert_test_folder;
using testing::FakeFrontApp;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;
using testing::noise;
using testing::write_sparse;
using testing::sparse_bytes;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kFolderGone = "the folder isn’t there any more — was it moved or renamed?";

struct Change {
  std::string path;
  std::optional<std::string> app;
  std::string kind;
  bool operator<(const Change& o) const { return std::tie(path, kind) < std::tie(o.path, o.kind); }
  bool operator==(const Change& o) const = default;
};

class MomentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = work.path() / "proj";
    fs::create_directories(folder);
    folder_id = add_folder(folder);
    t.app.front_app = &probe;
    probe.answer_name("Editor");
  }

  std::int64_t add_folder(const fs::path& p) {
    auto db = t.db();
    return insert_test_folder(*db, p.string(), now_ms());
  }

  std::int64_t take(std::string_view kind = "manual", std::int64_t id = 0) {
    auto r = take_snapshot(t.app, id ? id : folder_id, kind, std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : -1;
  }

  EntryMap entries(std::int64_t id) {
    auto db = t.db();
    return *load_entries(*db, id);
  }

  std::set<std::string> paths(std::int64_t id) {
    std::set<std::string> out;
    for (const auto& [p, e] : entries(id)) out.insert(p);
    return out;
  }

  std::int64_t moments() {
    auto db = t.db();
    return count(*db, "SELECT COUNT(*) FROM snapshots WHERE folder_id = " + std::to_string(folder_id));
  }

  std::vector<Change> changes() {
    auto db = t.db();
    auto st = db->prepare("SELECT path, app, kind FROM whodunnit ORDER BY id");
    std::vector<Change> out;
    while (*st->step()) out.push_back({*st->col_text(0), *st->col_opt_text(1), *st->col_text(2)});
    return out;
  }

  void set_exclusions(std::vector<std::string> ex) {
    Settings s;
    s.exclusions = std::move(ex);
    ASSERT_TRUE(save_settings(t.app, s).ok());
  }

  TestApp t;
  TempDir work;
  fs::path folder;
  std::int64_t folder_id = 0;
  FakeFrontApp probe;
};

TEST_F(MomentTest, ExclusionRules) {
  set_exclusions({".git", "node_modules", ".DS_Store", "target", ".venv", "__pycache__", "*.log", "notes.txt", "build"});
  for (const char* f : {"src/main.c", ".git/config", "node_modules/x/y.js", "sub/node_modules/z.js", "target/debug/app",
                        "__pycache__/m.pyc", ".venv/bin/python", "a/b/.DS_Store", ".DS_Store", "Target/keep.txt",
                        "logs/x.log", "deep/er/y.log", "notes.txt", "build/out.o", ".morrowen/index.db",
                        "sub/.git/HEAD", "NODE_MODULES/kept.js"}) {
    write_file(folder / f, "x");
  }
  const std::int64_t id = take();
  const std::set<std::string> want{
      "src", "src/main.c", "sub", "target", "__pycache__", ".venv", "a", "a/b", "Target", "Target/keep.txt", "logs",
      "deep", "deep/er", "notes.txt", "build", "NODE_MODULES", "NODE_MODULES/kept.js",
  };
  EXPECT_EQ(paths(id), want);
}

TEST_F(MomentTest, ProtectedFolderNamedLikeAnExcludedNameHasNoEntries) {
  const fs::path nm = work.path() / "node_modules";
  write_file(nm / "pkg/index.js", "module");
  const std::int64_t id = take("manual", add_folder(nm));
  EXPECT_TRUE(entries(id).empty());
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT total_bytes + file_count FROM snapshots WHERE id = " + std::to_string(id)), 0);
}

TEST_F(MomentTest, EntriesCarryKindSizeTimeAndInode) {
  write_file(folder / "d/f.txt", "hello");
  const std::int64_t id = take();
  const EntryMap m = entries(id);
  ASSERT_EQ(m.size(), 2u);
  struct stat fst {};
  ASSERT_EQ(::lstat((folder / "d/f.txt").c_str(), &fst), 0);
  const SnapshotEntry& f = m.at("d/f.txt");
  EXPECT_EQ(f.kind, "file");
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(f.hash, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(f.mtime, mtime_ms_of(fst.st_mtim));
  EXPECT_EQ(f.inode, static_cast<std::int64_t>(fst.st_ino));
  const SnapshotEntry& d = m.at("d");
  EXPECT_EQ(d.kind, "dir");
  EXPECT_EQ(d.size, 0);
  EXPECT_FALSE(d.hash.has_value());
  EXPECT_FALSE(d.thumb.has_value());
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT total_bytes FROM snapshots WHERE id = " + std::to_string(id)), 5);
  EXPECT_EQ(count(*db, "SELECT file_count FROM snapshots WHERE id = " + std::to_string(id)), 1);
}

TEST_F(MomentTest, EmptyFolder) {
  const std::int64_t id = take();
  EXPECT_TRUE(entries(id).empty());
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT total_bytes FROM snapshots WHERE id = " + std::to_string(id)), 0);
  EXPECT_EQ(count(*db, "SELECT file_count FROM snapshots WHERE id = " + std::to_string(id)), 0);
}

TEST_F(MomentTest, AutoWithoutChangeRecordsNothingEvenAfterATouch) {
  write_file(folder / "a.txt", "same");
  fs::create_directories(folder / "dir");
  const std::int64_t first = take();
  EXPECT_EQ(take("auto"), first);
  // New modification time, same bytes: hashed again, still unchanged.
  fs::last_write_time(folder / "a.txt", fs::last_write_time(folder / "a.txt") - std::chrono::hours(5));
  EXPECT_EQ(take("auto"), first);
  EXPECT_EQ(moments(), 1);
  EXPECT_TRUE(changes().empty());
  // A manual moment is always recorded.
  const std::int64_t manual = take("manual");
  EXPECT_NE(manual, first);
  EXPECT_EQ(paths(manual), paths(first));
  // An empty directory that appears is a change.
  fs::create_directories(folder / "new-dir");
  EXPECT_NE(take("auto"), manual);
}

TEST_F(MomentTest, RenameIsCreateAndDeleteWithTheAppInFront) {
  write_file(folder / "old.txt", "content");
  take();
  fs::rename(folder / "old.txt", folder / "new.txt");
  const std::int64_t id = take("auto");
  EXPECT_EQ(paths(id), std::set<std::string>{"new.txt"});
  std::vector<Change> got = changes();
  std::sort(got.begin(), got.end());
  const std::vector<Change> want{{"new.txt", "Editor", "create"}, {"old.txt", "Editor", "delete"}};
  EXPECT_EQ(got, want);
}

TEST_F(MomentTest, InPlaceSaveIsEditAndReplaceIsOverwrite) {
  write_file(folder / "inplace.txt", "v1");
  write_file(folder / "replaced.txt", "v1");
  write_file(folder / "same.txt", "v1");
  take();
  {
    std::ofstream out(folder / "inplace.txt", std::ios::binary | std::ios::trunc);  // same inode
    out << "version 2";
  }
  write_file(folder / ".tmp-save", "version 2");
  fs::rename(folder / ".tmp-save", folder / "replaced.txt");  // new inode
  take("auto");
  std::vector<Change> got = changes();
  std::sort(got.begin(), got.end());
  const std::vector<Change> want{{"inplace.txt", "Editor", "edit"}, {"replaced.txt", "Editor", "overwrite"}};
  EXPECT_EQ(got, want);
}

// A moment compares each entry with the previous one at its path once, during the walk, and its
// change rows, summary and attributions come from that: files and folders swapped for each other,
// folders removed with their contents and new paths are recorded as a full comparison of the two
// moments gives them.
TEST_F(MomentTest, SwapsAndRemovalsAreRecordedAsAFullComparisonGivesThem) {
  write_file(folder / "a", "a file");
  write_file(folder / "d/in.txt", "in");
  write_file(folder / "gone.txt", "gone");
  write_file(folder / "gone_dir/z", "z");
  write_file(folder / "keep.txt", "keep");
  const std::int64_t first = take();
  fs::remove(folder / "a");
  write_file(folder / "a/inner.txt", "inner");
  fs::remove_all(folder / "d");
  write_file(folder / "d", "now a file");
  fs::remove(folder / "gone.txt");
  fs::remove_all(folder / "gone_dir");
  write_file(folder / "new.txt", "new");
  const std::int64_t id = take("auto");
  ASSERT_NE(id, first);

  const EntryMap now = entries(id);
  EXPECT_EQ(paths(id), (std::set<std::string>{"a", "a/inner.txt", "d", "keep.txt", "new.txt"}));
  EXPECT_EQ(now.at("a").kind, "dir");
  EXPECT_EQ(now.at("d").kind, "file");
  EXPECT_EQ(now.at("d").hash, sha256_hex("now a file"));

  std::map<std::string, std::string> got;
  for (const Change& c : changes()) got[c.path] = c.kind;
  for (const char* swapped : {"a", "d"}) {
    EXPECT_TRUE(got[swapped] == "edit" || got[swapped] == "overwrite") << swapped << ": " << got[swapped];
    got.erase(swapped);
  }
  const std::map<std::string, std::string> want{{"a/inner.txt", "create"}, {"d/in.txt", "delete"},
                                                {"gone.txt", "delete"},     {"gone_dir", "delete"},
                                                {"gone_dir/z", "delete"},   {"new.txt", "create"}};
  EXPECT_EQ(got, want);

  // The stored summary is the one a comparison of the two stored moments gives.
  auto db = t.db();
  const EntryMap before = *load_entries(*db, first);
  const auto [summary, changed] = delta_between(&before, sorted_entries(now)).summary();
  auto st = db->prepare("SELECT summary, changed FROM snapshots WHERE id = ?");
  st->bind(1, id);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->col_text(0), summary);
  EXPECT_EQ(*st->col_int(1), changed);
}

TEST(ChangeKind, InodeRules) {
  SnapshotEntry a{"p", "h1", 1, 1, 10, "file", {}};
  SnapshotEntry b = a;
  EXPECT_EQ(change_kind(a, b), std::nullopt);
  b.hash = "h2";
  EXPECT_EQ(change_kind(a, b), "edit");
  b.inode = 11;
  EXPECT_EQ(change_kind(a, b), "overwrite");
  b.inode = 0;
  EXPECT_EQ(change_kind(a, b), "edit");
  SnapshotEntry dir{"p", std::nullopt, 0, 1, 10, "dir", {}};
  SnapshotEntry dir2 = dir;
  dir2.inode = 99;
  EXPECT_EQ(change_kind(dir, dir2), std::nullopt);  // two directories never differ
  EXPECT_EQ(change_kind(dir, a), "edit");           // a directory that became a file
}

TEST_F(MomentTest, NoProbeOrOwnAppGivesNoName) {
  write_file(folder / "a.txt", "1");
  take();
  probe.answer_name("Morrowen");
  write_file(folder / "b.txt", "2");
  take("auto");
  t.app.front_app = nullptr;
  write_file(folder / "c.txt", "3");
  take("auto");
  for (const Change& c : changes()) EXPECT_FALSE(c.app.has_value()) << c.path;
  EXPECT_EQ(changes().size(), 2u);
}

TEST(FrontmostAppName, CleansTheAnswer) {
  struct Case {
    std::optional<std::string> front;
    std::optional<std::string> info;
    std::optional<std::string> want;
  } cases[] = {
      {"0x1", "\"LSDisplayName\"=\"Safari\"", "Safari"},
      {"0x1", "  \"name\" = \"Text Edit\"  ", "Text Edit"},
      {"0x1", "a=b=c", "c"},
      {"0x1", "no equals sign", "no equals sign"},
      {"0x1", "\"\"\"quoted\"\"", "quoted"},
      {"0x1", "\"name\"=\"\"", std::nullopt},
      {"0x1", "\"name\"=\"Morrowen\"", std::nullopt},
      {"0x1", "\"name\"=\"morrowen\"", std::nullopt},
      {"0x1", "\"name\"=\"MORROWEN\"", "MORROWEN"},
      {"0x1", std::nullopt, std::nullopt},
      {std::nullopt, "\"name\"=\"x\"", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeFrontApp p;
    p.front = c.front;
    p.info = c.info;
    EXPECT_EQ(frontmost_app_name(&p), c.want) << c.info.value_or("(none)");
  }
  FakeFrontApp p;
  p.answer_name("x");
  frontmost_app_name(&p);
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[1], (std::vector<std::string>{"info", "-only", "name", "0x1"}));
  EXPECT_EQ(frontmost_app_name(nullptr), std::nullopt);
}

// A store that cannot take new content fails the moment with the system's error and records
// nothing: a moment that silently kept an older version, or left a new file out, would be trusted
// later as the folder's state.
TEST_F(MomentTest, StoreFailureFailsTheMomentAndRecordsNothing) {
  write_file(folder / "kept.txt", "first");
  take();
  write_file(folder / "kept.txt", "second version");
  write_file(folder / "fresh.txt", "never stored");
  // Nothing can be copied into the store while its scratch folder is a plain file.
  const fs::path tmp = t.dirs.store / "tmp";
  fs::remove_all(tmp);
  write_file(tmp, "not a folder");
  auto r = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  fs::remove(tmp);
  fs::create_directories(tmp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(moments(), 1);
  EXPECT_TRUE(changes().empty());

  // With the store mended, the next moment holds both files as they are.
  const EntryMap m = entries(take());
  EXPECT_EQ(m.at("kept.txt").size, 14);
  EXPECT_EQ(m.count("fresh.txt"), 1u);
}

// A file that cannot be read keeps its previous entry as it was, the inode of the file it was
// read from included, without a stamp: that entry does not describe the file that is there. One
// the previous moment did not have is left out. Run as an ordinary user, whom a file without read
// permission refuses.
TEST_F(MomentTest, UnreadableFileFallsBackToThePreviousEntry) {
  testing::as_ordinary_user([] {
    testing::SettledTimestamps settled;
    TestApp own;
    TempDir place;
    const fs::path dir = place.path() / "proj";
    fs::create_directories(dir);
    std::int64_t id = 0;
    {
      auto db = own.db();
      id = insert_test_folder(*db, dir.string(), now_ms());
    }
    auto take = [&] {
      auto r = take_snapshot(own.app, id, "manual", std::nullopt);
      EXPECT_TRUE(r.ok()) << r.error().message();
      auto db = own.db();
      return r.ok() ? *load_entries(*db, *r) : EntryMap{};
    };
    write_file(dir / "secret.txt", "first");
    const EntryMap first = take();
    // Replaced by another file (another inode) that cannot be read.
    write_file(dir / ".secret.txt.part", "changed!");
    fs::rename(dir / ".secret.txt.part", dir / "secret.txt");
    write_file(dir / "new.txt", "never readable");
    for (const char* f : {"secret.txt", "new.txt"}) ASSERT_EQ(::chmod((dir / f).c_str(), 0), 0);
    const EntryMap second = take();
    const SnapshotEntry& was = first.at("secret.txt");
    const SnapshotEntry& kept = second.at("secret.txt");
    EXPECT_EQ(kept.hash, was.hash);
    EXPECT_EQ(kept.size, was.size);
    EXPECT_EQ(kept.mtime, was.mtime);
    EXPECT_EQ(kept.inode, was.inode);
    EXPECT_FALSE(kept.stamp);
    // Only the content could not be read: the bits are those the file has now.
    EXPECT_EQ(kept.mode, 0u);
    EXPECT_EQ(second.count("new.txt"), 0u);
  });
}

// Entries without a stamp (every row an index of the earlier layout holds, and files read too soon
// after they changed) are read once more; an "auto" attempt that then finds nothing changed records
// nothing but gives those entries their stamps, so the attempt after it reads nothing.
TEST_F(MomentTest, EntriesWithoutAStampAreReadOnceMore) {
  testing::SettledTimestamps settled;
  write_file(folder / "a.txt", "a");
  write_file(folder / "sub" / "b.txt", "b");
  const std::int64_t first = take();
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec_batch("UPDATE file_changes SET stamp = NULL; UPDATE folder_state SET stamp = NULL;").ok());
  }
  {
    testing::StagedFiles reads;
    EXPECT_EQ(take("auto"), first);
    EXPECT_EQ(reads.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
  }
  for (const auto& [path, e] : entries(first)) EXPECT_EQ(e.stamp.has_value(), e.kind == "file") << path;
  {
    testing::StagedFiles reads;
    EXPECT_EQ(take("auto"), first);
    EXPECT_TRUE(reads.names().empty());
  }
  EXPECT_EQ(moments(), 1);
}

TEST_F(MomentTest, OddItemsAreLeftOutAndNothingBlocks) {
  write_file(folder / "empty.bin", "");
  write_file(folder / "outside-target/secret.txt", "outside");
  const fs::path outside = work.path() / "elsewhere";
  write_file(outside / "private.txt", "private");
  fs::create_directory_symlink(outside, folder / "dirlink");
  fs::create_symlink(outside / "private.txt", folder / "filelink");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = (folder / "sock").string();
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string bad = std::string("caf\xe9");  // Latin-1, not UTF-8
  write_file(folder / bad / "inside.txt", "x");
  write_file(folder / "ok" / (bad + ".txt"), "x");

  const std::int64_t id = take();
  const EntryMap m = entries(id);
  const std::set<std::string> want{"empty.bin", "outside-target", "outside-target/secret.txt", "ok"};
  EXPECT_EQ(paths(id), want);
  EXPECT_EQ(m.at("empty.bin").hash, kEmptyHash);
  EXPECT_EQ(m.at("empty.bin").size, 0);
}

TEST_F(MomentTest, ProtectedFolderThatIsALinkIsWalkedThroughIt) {
  const fs::path real = work.path() / "real";
  write_file(real / "a/b.txt", "b");
  const fs::path link = work.path() / "link";
  fs::create_directory_symlink(real, link);
  const std::int64_t id = take("manual", add_folder(link));
  EXPECT_EQ(paths(id), (std::set<std::string>{"a", "a/b.txt"}));
}

TEST_F(MomentTest, FailuresBeforeTheWalk) {
  auto r = take_snapshot(t.app, 9999, "manual", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "folder not found");
  fs::remove_all(folder);
  r = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kFolderGone);
  write_file(folder, "a file now");
  r = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kFolderGone);
  EXPECT_EQ(moments(), 0);
}

TEST_F(MomentTest, FailedTransactionLeavesNothing) {
  write_file(folder / "a.txt", "a");
  write_file(folder / "boom.txt", "b");
  const std::int64_t first = take();
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec("CREATE TRIGGER boom BEFORE INSERT ON file_changes WHEN NEW.path = 'c.txt' "
                         "BEGIN SELECT RAISE(ABORT, 'entry refused'); END")
                    .ok());
  }
  write_file(folder / "c.txt", "c");
  auto r = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "entry refused");
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM file_changes WHERE snapshot_id <> " + std::to_string(first)), 0);
  EXPECT_EQ(load_entries(*db, first)->size(), 2u);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 0);
  // The connection is usable again: no transaction was left open.
  EXPECT_TRUE(db->exec("DROP TRIGGER boom").ok());
  EXPECT_TRUE(db->exec("BEGIN DEFERRED").ok());
  EXPECT_TRUE(db->exec("ROLLBACK").ok());
}

TEST_F(MomentTest, SafetyMomentsAreRecordedEvenWhenNothingChanged) {
  write_file(folder / "a.txt", "a");
  const std::int64_t first = take();
  auto db = t.db();
  auto id = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, "pre-restore", std::nullopt, {});
  ASSERT_TRUE(id.ok());
  EXPECT_NE(*id, first);
  auto rewind = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, "rewind", "a.txt", {});
  ASSERT_TRUE(rewind.ok());
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots WHERE label = 'a.txt' AND kind = 'rewind'"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 0);
}

// Each file's and folder's permission bits are recorded as the walk finds them: read, write and
// execute of owner, group and others; never set-user-ID, set-group-ID or sticky, which no restore
// may give.
TEST_F(MomentTest, PermissionBitsAreRecordedWithoutTheSpecialBits) {
  struct Case {
    const char* name;
    bool dir;
    mode_t set;
    std::uint32_t recorded;
  } cases[] = {
      {"private.txt", false, 0600, 0600},
      {"script.sh", false, 0755, 0755},
      {"nobody may read", false, 0, 0},
      {"set-user-id", false, 04755, 0755},
      {"set-group-id", false, 02750, 0750},
      {"private", true, 0700, 0700},
      {"sticky", true, 01777, 0777},
      {"passes on its group", true, 02775, 0775},
  };
  for (const Case& c : cases) {
    if (c.dir) {
      fs::create_directories(folder / c.name);
    } else {
      write_file(folder / c.name, c.name);
    }
    ASSERT_EQ(::chmod((folder / c.name).c_str(), c.set), 0) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat((folder / c.name).c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, c.set) << c.name << ": the file system kept other bits";
  }
  const EntryMap got = entries(take());
  for (const Case& c : cases) EXPECT_EQ(got.at(c.name).mode, c.recorded) << c.name;
}

// New bits alone make a moment record a row for the path, and nothing else: its summary, the
// comparison with the moment before, the file's history and the file list answer as if nothing
// had changed, and no application is named for it.
TEST_F(MomentTest, NewBitsAloneAreARowButNoChangeOfContent) {
  struct Case {
    const char* name;
    const char* path;
    bool dir;
    mode_t before;
    mode_t after;
    bool touched;  // a new modification time as well, the same bytes
  } cases[] = {
      {"a file made private", "notes.txt", false, 0644, 0600, false},
      {"a script made runnable", "run.sh", false, 0644, 0755, false},
      {"a folder closed to others", "keys", true, 0755, 0700, false},
      {"new bits and a new time", "data.csv", false, 0644, 0640, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work.path() / c.name;
    const fs::path at = dir / c.path;
    const std::int64_t id = add_folder(dir);
    write_file(dir / "other.txt", "unchanged");
    if (c.dir) {
      write_file(at / "id", "key");
    } else {
      write_file(at, "content");
    }
    ASSERT_EQ(::chmod(at.c_str(), c.before), 0);
    const std::int64_t first = take("manual", id);
    ASSERT_EQ(::chmod(at.c_str(), c.after), 0);
    if (c.touched) fs::last_write_time(at, fs::last_write_time(at) - std::chrono::hours(3));
    const std::size_t attributed = changes().size();
    const std::int64_t second = take("manual", id);
    ASSERT_NE(second, first);

    EXPECT_EQ(entries(first).at(c.path).mode, c.before);
    EXPECT_EQ(entries(second).at(c.path).mode, c.after);
    {
      auto db = t.db();
      auto rows = db->prepare("SELECT path FROM file_changes WHERE snapshot_id = ?");
      rows->bind(1, second);
      std::vector<std::string> paths;
      while (*rows->step()) paths.push_back(*rows->col_text(0));
      EXPECT_EQ(paths, std::vector<std::string>{c.path});
      auto list = snapshots_with_summaries(*db, id);
      ASSERT_TRUE(list.ok());
      ASSERT_EQ(list->size(), 2u);
      EXPECT_EQ(list->front().summary, "No changes");
      EXPECT_EQ(list->front().changed, 0);
      EXPECT_EQ(list->front().bytes_delta, 0);
    }
    EXPECT_EQ(changes().size(), attributed);
    auto diff = compute_snapshot_diff(t.app, first, second);
    ASSERT_TRUE(diff.ok());
    EXPECT_TRUE(diff->added.empty() && diff->removed.empty() && diff->modified.empty() && diff->moved.empty());
    EXPECT_EQ(diff->size_delta, 0);
    const std::string file = c.dir ? std::string(c.path) + "/id" : std::string(c.path);
    auto versions = file_versions(t.app, id, file);
    ASSERT_TRUE(versions.ok());
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ(versions->front().snapshot_id, first);
    EXPECT_TRUE(file_versions(t.app, id, c.path)->size() == (c.dir ? 0u : 1u));
    auto files = folder_file_summaries(t.app, id);
    ASSERT_TRUE(files.ok());
    for (const FileSummary& f : *files) {
      EXPECT_EQ(f.versions, 1) << f.path;
      EXPECT_FALSE(f.deleted) << f.path;
    }
  }
}

// An "auto" attempt that finds only new bits records nothing (the same paths with the same
// contents), and gives them to the newest moment, so that a restore to it brings them back as
// they are; the moments before it keep theirs, and the next moment finds nothing to record for
// them. Entries recorded before the bits were kept get them the same way, without a file read.
TEST_F(MomentTest, AnAutoAttemptThatFindsOnlyNewBitsGivesThemToTheNewestMoment) {
  testing::SettledTimestamps settled;
  write_file(folder / "secret.txt", "s");
  write_file(folder / "keys/id", "k");
  ASSERT_EQ(::chmod((folder / "secret.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((folder / "keys").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder / "keys/id").c_str(), 0644), 0);
  const std::int64_t older = take();
  write_file(folder / "other.txt", "o");
  const std::int64_t newest = take();  // the three states began in the moment before it

  ASSERT_EQ(::chmod((folder / "secret.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((folder / "keys").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((folder / "keys/id").c_str(), 0600), 0);
  EXPECT_EQ(take("auto"), newest);
  EXPECT_EQ(moments(), 2);
  const std::map<std::string, std::uint32_t> now{{"secret.txt", 0600}, {"keys", 0700}, {"keys/id", 0600}};
  const std::map<std::string, std::uint32_t> before{{"secret.txt", 0644}, {"keys", 0755}, {"keys/id", 0644}};
  for (const auto& [path, mode] : now) {
    EXPECT_EQ(entries(newest).at(path).mode, mode) << path;
    EXPECT_EQ(entries(older).at(path).mode, before.at(path)) << path;
  }
  const std::int64_t next = take();
  {
    auto db = t.db();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM file_changes WHERE snapshot_id = " + std::to_string(next)), 0);
  }

  // Entries of an index from before the bits were kept.
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec_batch("UPDATE file_changes SET mode = NULL; UPDATE folder_state SET mode = NULL;").ok());
  }
  {
    testing::StagedFiles reads;
    EXPECT_EQ(take("auto"), next);
    EXPECT_TRUE(reads.names().empty());
  }
  for (const auto& [path, e] : entries(next)) EXPECT_TRUE(e.mode) << path;
  EXPECT_EQ(entries(next).at("keys").mode, 0700u);
  EXPECT_FALSE(entries(older).at("keys").mode);
}

// Each moment records the device and inode of the folder it walked. A folder deleted and made anew
// at its path with the same files is a new folder: the next attempt records no moment (nothing
// changed) but gives the newest moment the new folder's identity, as the next recorded moment has
// it too.
TEST_F(MomentTest, EachMomentRecordsTheFolderItWalked) {
  auto recorded = [&] {
    auto db = t.db();
    const auto newest = *latest_snapshot_id(*db, folder_id);
    return newest ? *moment_folder_identity(*db, *newest) : std::nullopt;
  };
  auto identity_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  };
  EXPECT_FALSE(recorded());
  write_file(folder / "a.txt", "a");
  const std::int64_t first = take();
  EXPECT_EQ(recorded(), identity_of(folder));

  const FolderIdentity old = identity_of(folder);
  fs::rename(folder, work.path() / "proj.old");
  fs::create_directories(folder);
  fs::copy_file(work.path() / "proj.old" / "a.txt", folder / "a.txt");
  ASSERT_NE(identity_of(folder), old);
  EXPECT_EQ(take("auto"), first);
  EXPECT_EQ(recorded(), identity_of(folder));

  write_file(folder / "b.txt", "b");
  EXPECT_NE(take("auto"), first);
  EXPECT_EQ(recorded(), identity_of(folder));
}

// A restore's safety moments walk the folder the restore reached, and record its identity, not
// the folder that stands at the path by then.
TEST_F(MomentTest, ASafetyMomentWalksTheFolderTheRestoreReached) {
  write_file(folder / "mine.txt", "the user's");
  auto reached = open_folder(folder);
  ASSERT_TRUE(reached.ok()) << reached.error().message();
  const fs::path moved = work.path() / "proj.moved";
  fs::rename(folder, moved);
  write_file(folder / "planted.txt", "put in its place");
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  const FolderIdentity walked{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  for (const char* kind : {"pre-restore", "rewind"}) {
    SCOPED_TRACE(kind);
    RestoreHandOver hand;
    hand.folder_fd = reached->get();
    std::int64_t id = 0;
    {
      auto db = t.db();
      auto r = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, kind, std::nullopt, {}, &hand);
      ASSERT_TRUE(r.ok()) << r.error().message();
      id = *r;
      EXPECT_EQ(*moment_folder_identity(*db, id), walked);
    }
    EXPECT_EQ(paths(id), std::set<std::string>{"mine.txt"});
  }
  EXPECT_TRUE(fs::exists(folder / "planted.txt"));
}

// A PDF tool that lets `swap` run when it is asked for its first picture, as a tool that takes its
// time lets anything happen meanwhile, then reads what it was given.
class SwappingPdfTool final : public PdfThumbnailer {
 public:
  std::function<void()> swap;
  std::vector<std::string> read;
  bool render(const fs::path& source, const fs::path& out_dir) override {
    if (swap) std::exchange(swap, nullptr)();
    const std::string bytes = read_file(source);
    read.push_back(bytes);
    write_file(out_dir / (source.filename().string() + ".png"), "picture of " + bytes);
    return true;
  }
};

// Thumbnails are made from the files the walk found, reached through the folder's descriptor as
// their contents are: a protected folder swapped for another user's link while the moment runs
// leads neither the PDF tool nor the picture decoder into the folder the link points to. A file of
// any other kind still takes the thumbnail its content has.
TEST_F(MomentTest, ThumbnailsAreMadeFromTheFilesTheWalkFound) {
  const fs::path private_folder = work.path() / "private";
  write_file(private_folder / "docs/report.pdf", "%PDF the user's private draft");
  write_file(folder / "docs/report.pdf", "%PDF the team's report");
  Picture picture;
  picture.width = picture.height = 4;
  picture.channels = 3;
  picture.pixels.assign(picture.row_bytes() * picture.height, 7);
  ASSERT_TRUE(write_png(folder / "photo.png", picture));
  SwappingPdfTool tool;
  tool.swap = [&] {
    fs::rename(folder, work.path() / "proj.moved");
    fs::create_directory_symlink(private_folder, folder);
    if (testing::running_as_root()) {
      ASSERT_EQ(::lchown(folder.c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser), 0);
    }
  };
  set_pdf_thumbnailer(&tool);
  struct Reset {
    ~Reset() { set_pdf_thumbnailer(nullptr); }
  } reset;
  const EntryMap first = entries(take());
  EXPECT_EQ(tool.read, std::vector<std::string>{"%PDF the team's report"});
  const SnapshotEntry& pdf = first.at("docs/report.pdf");
  ASSERT_TRUE(pdf.thumb.has_value());
  EXPECT_EQ(read_file(t.dirs.thumbs / (*pdf.thumb + ".png")), "picture of %PDF the team's report");
  const SnapshotEntry& photo = first.at("photo.png");
  ASSERT_TRUE(photo.thumb.has_value());
  EXPECT_EQ(photo.thumb, photo.hash);
  EXPECT_TRUE(fs::exists(t.dirs.thumbs / (*photo.thumb + ".png")));

  // The folder is back in its place; a copy of the picture under another name.
  fs::remove(folder);
  fs::rename(work.path() / "proj.moved", folder);
  fs::copy_file(folder / "photo.png", folder / "photo.txt");
  EXPECT_EQ(entries(take()).at("photo.txt").thumb, photo.hash);
  EXPECT_EQ(tool.read.size(), 1u);
}

// The links ALinkPlantedAtAFilesNameIsNeverReadForItsThumbnail plants: once make_thumbnail is about
// to read the file of this name, it goes, and a link (another user's, when the test can make one)
// to the target takes its place.
struct PlantedLink {
  std::string name;
  fs::path at;
  fs::path target;
};
std::vector<PlantedLink> g_planted_links;
void plant_link(std::string_view name) {
  for (const PlantedLink& l : g_planted_links) {
    if (l.name != name) continue;
    fs::remove(l.at);
    fs::create_symlink(l.target, l.at);
    if (testing::running_as_root()) {
      ASSERT_EQ(::lchown(l.at.c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser), 0);
    }
  }
}

Picture solid_picture(std::uint8_t sample) {
  Picture picture;
  picture.width = picture.height = 4;
  picture.channels = 3;
  picture.pixels.assign(picture.row_bytes() * picture.height, sample);
  return picture;
}

// The first sample of the PNG picture at `p`; none when it cannot be decoded.
std::optional<std::uint8_t> first_sample(const fs::path& p) {
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  auto picture = load_scaled_picture(fd.get(), PictureFormat::kPng, kMaxThumbnailSourcePixels);
  if (!picture || picture->pixels.empty()) return std::nullopt;
  return picture->pixels.front();
}

// A link put at a picture's or a PDF's own name after the moment found the file as a regular one,
// just before its thumbnail is made, is never followed: the picture decoder and the PDF tool read
// the file the moment opened, and nothing of what the link points to.
TEST_F(MomentTest, ALinkPlantedAtAFilesNameIsNeverReadForItsThumbnail) {
  const fs::path private_folder = work.path() / "private";
  fs::create_directories(private_folder);
  ASSERT_TRUE(write_png(folder / "photo.png", solid_picture(7)));
  ASSERT_TRUE(write_png(private_folder / "private.png", solid_picture(200)));
  write_file(folder / "docs/report.pdf", "%PDF the team's report");
  write_file(private_folder / "draft.pdf", "%PDF the user's private draft");
  SwappingPdfTool tool;
  set_pdf_thumbnailer(&tool);
  g_planted_links = {{"photo.png", folder / "photo.png", private_folder / "private.png"},
                     {"report.pdf", folder / "docs/report.pdf", private_folder / "draft.pdf"}};
  thumbs_testing::set_before_read(plant_link);
  struct Reset {
    ~Reset() {
      thumbs_testing::set_before_read(nullptr);
      set_pdf_thumbnailer(nullptr);
      g_planted_links.clear();
    }
  } reset;
  const EntryMap first = entries(take());
  ASSERT_TRUE(fs::is_symlink(folder / "photo.png") && fs::is_symlink(folder / "docs/report.pdf"))
      << "the links were planted";

  EXPECT_EQ(tool.read, std::vector<std::string>{"%PDF the team's report"});
  const SnapshotEntry& pdf = first.at("docs/report.pdf");
  EXPECT_EQ(pdf.hash, sha256_hex("%PDF the team's report"));
  ASSERT_TRUE(pdf.thumb.has_value());
  EXPECT_EQ(read_file(t.dirs.thumbs / (*pdf.thumb + ".png")), "picture of %PDF the team's report");
  const SnapshotEntry& photo = first.at("photo.png");
  ASSERT_TRUE(photo.thumb.has_value());
  EXPECT_EQ(first_sample(t.dirs.thumbs / (*photo.thumb + ".png")), std::optional<std::uint8_t>(7))
      << "the thumbnail shows the picture the moment found, not the one the link points to";
}

TEST_F(MomentTest, SnapshotNowAnswersTheNewMomentWithItsSummary) {
  write_file(folder / "a.txt", "a");
  write_file(folder / "d/b.txt", "bb");
  auto s = snapshot_now_blocking(t.app, folder_id, std::string("before refactor"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->kind, "manual");
  EXPECT_EQ(s->label, "before refactor");
  EXPECT_EQ(s->summary, "First look · 2 files");
  EXPECT_EQ(s->changed, 2);
  EXPECT_EQ(s->total_bytes, 3);
  EXPECT_EQ(s->file_count, 2);
  auto missing = snapshot_now_blocking(t.app, 4242, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "folder not found");
}

TEST_F(MomentTest, RecordChangeStampsEachRow) {
  auto db = t.db();
  const std::int64_t before = now_ms();
  ASSERT_TRUE(record_change(*db, folder_id, "x.txt", std::nullopt, "create").ok());
  ASSERT_TRUE(record_change(*db, folder_id, "y.txt", std::string("App"), "edit").ok());
  EXPECT_GE(count(*db, "SELECT MIN(ts) FROM whodunnit"), before);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit WHERE app IS NULL AND path = 'x.txt'"), 1);
  EXPECT_FALSE(record_change(*db, 777, "z", std::nullopt, "create").ok());  // no such folder
}

// An attribution row that cannot be written ends the attribution, never the moment: here each one
// takes its whole transaction with it, as a full disk or an I/O error can.
TEST_F(MomentTest, AnAttributionThatTakesItsTransactionWithItLeavesTheMoment) {
  write_file(folder / "a.txt", "one");
  const std::int64_t first = take();
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec("CREATE TEMP TRIGGER no_rows BEFORE INSERT ON whodunnit BEGIN "
                         "SELECT RAISE(ROLLBACK, 'disk full'); END").ok());
  }
  write_file(folder / "a.txt", "two, longer");
  write_file(folder / "b.txt", "new");
  auto second = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_NE(*second, first);
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 0);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots WHERE folder_id = " + std::to_string(folder_id)), 2);
  auto loaded = load_entries(*db, *second);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at("a.txt").size, 11);
}

// Files that change while a moment reads them: the size recorded is the length of the bytes whose
// digest is recorded, not the size the walk saw a moment earlier.
struct Rewrite {
  std::string rel;
  std::string bytes;
};
std::vector<Rewrite> g_rewrites;
fs::path g_rewrite_folder;
Status rewrite_before_reading(const fs::path& rel) {
  for (const Rewrite& r : g_rewrites) {
    if (rel == r.rel) write_file(g_rewrite_folder / rel, r.bytes);
  }
  return {};
}

TEST_F(MomentTest, SizeIsTheLengthOfTheBytesHashed) {
  struct Case {
    const char* rel;
    std::string listed;  // what the walk sees
    std::string read;    // what the file holds when it is read
  } cases[] = {
      {"grows.txt", "abc", "abcdefgh"},
      {"shrinks.bin", std::string(2u << 20, 'l'), std::string(1000, 's')},
      {"grows-past-one-read.bin", std::string(100000, 'g'), std::string(3u << 19, 'G')},
      {"emptied.txt", "something", ""},
  };
  g_rewrites.clear();
  g_rewrite_folder = folder;
  for (const Case& c : cases) {
    write_file(folder / c.rel, c.listed);
    g_rewrites.push_back({c.rel, c.read});
  }
  store_testing::set_before_stage(rewrite_before_reading);
  const std::int64_t id = take();
  store_testing::set_before_stage(nullptr);
  const EntryMap m = entries(id);
  std::int64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(m.at(c.rel).hash, sha256_hex(c.read));
    EXPECT_EQ(m.at(c.rel).size, static_cast<std::int64_t>(c.read.size()));
    total += static_cast<std::int64_t>(c.read.size());
  }
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT total_bytes FROM snapshots WHERE id = " + std::to_string(id)), total);
}

// Tools that save through a temporary file and then give it the old file's time leave a new file
// (a new inode) with the same size and time: its content is read again.
TEST_F(MomentTest, NewInodeWithTheSameSizeAndTimeIsReadAgain) {
  write_file(folder / "doc.txt", "version one");
  const std::int64_t first = take();
  struct stat old {};
  ASSERT_EQ(::stat((folder / "doc.txt").c_str(), &old), 0);
  write_file(folder / ".doc.txt.tmp", "version two");
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / ".doc.txt.tmp").c_str(), times, 0), 0);
  fs::rename(folder / ".doc.txt.tmp", folder / "doc.txt");

  const SnapshotEntry before = entries(first).at("doc.txt");
  const SnapshotEntry after = entries(take()).at("doc.txt");
  EXPECT_EQ(after.mtime, before.mtime);
  EXPECT_EQ(after.size, before.size);
  EXPECT_NE(after.inode, before.inode);
  EXPECT_EQ(after.hash, sha256_hex("version two"));
}

std::int64_t allocated(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_blocks) * 512 : -1;
}

// Bytes this process has read through read-like calls (mapped reads do not count).
std::optional<std::int64_t> bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// Sparse files are read by their data only (holes are hashed as zeros from memory, never read)
// and stored with their holes: one that is mostly holes costs about its data in the store.
TEST_F(MomentTest, SparseFilesAreReadByTheirDataAndStoredWithTheirHoles) {
  constexpr off_t kMiB = off_t{1} << 20;
  struct Case {
    const char* rel;
    off_t size;
    std::vector<std::pair<off_t, std::string>> chunks;
  } cases[] = {
      {"mostly-holes.img", 64 * kMiB, {{0, noise(4096, 1)}, {20 * kMiB + 3, "middle"}, {64 * kMiB - 5, "tail!"}}},
      {"half-data.img", 12 * kMiB, {{0, noise(4 * kMiB, 2)}, {8 * kMiB, noise(4 * kMiB, 3)}}},
      {"only-a-hole.img", 32 * kMiB, {}},
  };
  for (const Case& c : cases) write_sparse(folder / c.rel, c.size, c.chunks);
  if (allocated(folder / "mostly-holes.img") > kMiB) GTEST_SKIP() << "this file system makes no holes";
  const auto read_before = bytes_read();
  const std::int64_t id = take();
  const auto read_after = bytes_read();

  const EntryMap m = entries(id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string bytes = sparse_bytes(c.size, c.chunks);
    const SnapshotEntry& e = m.at(c.rel);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.hash, sha256_hex(bytes));
    const fs::path blob = *blob_path(t.dirs.store, *e.hash);
    EXPECT_EQ(static_cast<off_t>(fs::file_size(blob)), c.size);
    EXPECT_LE(allocated(blob), allocated(folder / c.rel) + 64 * 1024) << "the blob keeps the holes";
    EXPECT_EQ(sha256_hex(read_file(blob)), *e.hash);
  }
  // The data is 8 MiB (read twice, as its file is not mostly holes) and a few KB; the holes are
  // 100 MiB.
  if (read_before && read_after) {
    EXPECT_LT(*read_after - *read_before, 24 * kMiB);
  }
}

// A 4 GiB file holding 8 KB of data costs 8 KB of reading and of store; its holes still have to be
// hashed (about 3 s of SHA-256 on a current core), once.
TEST_F(MomentTest, FourGibSparseFileCostsItsDataOnly) {
  const off_t size = off_t{4} << 30;
  write_sparse(folder / "sparse.img", size, {{0, noise(4096, 4)}, {(off_t{2} << 30) + 12345, noise(4096, 5)}});
  if (allocated(folder / "sparse.img") > (off_t{1} << 20)) GTEST_SKIP() << "this file system makes no holes";
  const auto read_before = bytes_read();
  const std::int64_t id = take();
  const auto read_after = bytes_read();
  const SnapshotEntry e = entries(id).at("sparse.img");
  EXPECT_EQ(e.size, size);
  const fs::path blob = *blob_path(t.dirs.store, *e.hash);
  EXPECT_EQ(static_cast<off_t>(fs::file_size(blob)), size);
  EXPECT_LE(allocated(blob), 1 << 20);
  if (read_before && read_after) {
    EXPECT_LT(*read_after - *read_before, 1 << 20);
  }
  EXPECT_TRUE(fs::is_empty(t.dirs.store / "tmp"));
}

// Deeper than the descriptor limit, and paths longer than the kernel takes in one call: every file
// is in the moment with its content.
TEST_F(MomentTest, DeepTreesAndLongPathsAreRecordedWhole) {
  constexpr int kDepth = 1100;
  const std::string long_name(200, 'L');
  ASSERT_TRUE(testing::make_deep_chain(folder, kDepth, "d", [](int level) {
    return std::vector<std::pair<std::string, std::string>>{{"f", "level " + std::to_string(level)}};
  }));
  testing::DeepChainGuard deep{folder, "d"};
  ASSERT_TRUE(testing::make_deep_chain(folder, 30, long_name, [](int level) {
    return level % 10 == 0 ? std::vector<std::pair<std::string, std::string>>{{"x.txt", "long " + std::to_string(level)}}
                           : std::vector<std::pair<std::string, std::string>>{};
  }));
  testing::DeepChainGuard wide{folder, long_name};

  std::int64_t id = 0;
  std::int64_t again = 0;
  {
    testing::DescriptorLimit limit(testing::limit_leaving(400));  // fewer than the tree is deep
    id = take();
    again = take("auto");
  }
  EXPECT_EQ(again, id) << "nothing changed";
  const EntryMap m = entries(id);
  std::string dir;
  for (int level = 1; level <= kDepth; ++level) {
    dir += (level == 1 ? "" : "/") + std::string("d");
    ASSERT_EQ(m.count(dir), 1u) << level;
    ASSERT_EQ(m.count(dir + "/f"), 1u) << level;
    EXPECT_EQ(m.at(dir + "/f").hash, sha256_hex("level " + std::to_string(level))) << level;
  }
  dir.clear();
  for (int level = 1; level <= 30; ++level) {
    dir += (level == 1 ? "" : "/") + long_name;
    ASSERT_EQ(m.count(dir), 1u) << level;
    if (level % 10 == 0) {
      EXPECT_EQ(m.at(dir + "/x.txt").hash, sha256_hex("long " + std::to_string(level))) << level;
    }
  }
  EXPECT_GT(dir.size(), 4096u);
  EXPECT_EQ(m.size(), static_cast<std::size_t>(2 * kDepth + 30 + 3));
}

// Running out of descriptors is not an unreadable folder: the moment fails, rather than leave out
// whatever it could not open.
TEST_F(MomentTest, RunningOutOfDescriptorsFailsTheMoment) {
  ASSERT_TRUE(testing::make_deep_chain(folder, 10, "d", [](int level) {
    return std::vector<std::pair<std::string, std::string>>{{"f", std::to_string(level)}};
  }));
  Result<std::int64_t> r = Error("not taken");
  {
    testing::DescriptorLimit limit(testing::limit_leaving(3));
    r = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Too many open files (os error 24)");
  EXPECT_EQ(moments(), 0);
}

// A data disk that fills up while a moment stores: the moment fails with the system's text and
// records nothing. The disk is a 1 MiB tmpfs mounted over the store, in a mount namespace of a
// child process of its own (skipped where mounting is not allowed).
TEST_F(MomentTest, FullDataDiskFailsTheMoment) {
  write_file(folder / "small.txt", "fits");
  take();
  for (int i = 0; i < 3; ++i) write_file(folder / ("big" + std::to_string(i)), noise(600 * 1024, 10 + i));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", t.dirs.store.c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(77);
    }
    fs::create_directories(t.dirs.store / "tmp");
    auto db = open_index_database(t.dirs.data);
    if (!db.ok()) ::_exit(3);
    auto r = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, "manual", std::nullopt, {});
    if (r.ok()) ::_exit(1);
    ::_exit(r.error().message() == "No space left on device (os error 28)" ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the moment was recorded; 2: another error";
  EXPECT_EQ(moments(), 1);
}

}  // namespace
}  // namespace morrowen
