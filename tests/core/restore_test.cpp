/*
 * Checks the put-back of one file and the go-back of a whole folder on real files, after unit
 * tests of the path check, the removal list and the sorts under them. A test records a moment,
 * changes the folder on the disk, runs a restore job, then compares both the disk and the moments
 * with a higher id. A job that goes through is expected to leave two, "pre-restore" and then
 * "rewind"; a refused one leaves none. The jobs run on the state held by the test's own
 * environment, while the helpers read the database through handles of their own.
 */
#include "core/restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/snapshot.h"
#include "core/store.h"
#include "support/home_env.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;

// Compared as whole strings, so any change of wording, even of the curly apostrophe, has to be
// made here too.
constexpr const char* kNotInside = "that isn’t a file inside this folder";
constexpr const char* kFolderGone = "the folder isn’t there any more — was it moved or renamed?";

// A protected folder "F" under the test's home, with helpers to take and inspect its moments.
struct Protected {
  // Has to stay above `dir`: members are initialised in the order they are declared, and `dir` is
  // built from `env.home`.
  HomeEnv env;
  fs::path dir = env.home / "F";
  std::int64_t id = 0;

  // Registers the folder straight in the table. An ASSERT can't be used in a constructor, so a
  // failed insert aborts instead of leaving `id` at 0. The id is read from the handle that did the
  // insert, since the last row id belongs to a connection.
  Protected() {
    fs::create_directories(dir);
    auto db = env.db();
    auto st = db->prepare("INSERT INTO folders(path, mode, created_at) VALUES(?, 'manual', 0)");
    st->bind(1, dir.string());
    if (!st->run().ok()) std::abort();
    id = db->last_insert_rowid();
  }

  // Returns 0 after a failure, which is reported but does not stop the test. No ASSERT here,
  // because the function returns a value.
  std::int64_t moment() {
    auto m = take_snapshot(env.app, id, "manual", std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : 0;
  }

  // The defaulted comparison lets a test match a whole row at once. A label that is NULL in the
  // table becomes nullopt, which is not equal to an empty string.
  struct Row {
    std::int64_t id;
    std::string kind;
    std::optional<std::string> label;
    bool operator==(const Row&) const = default;
  };
  // Rows come in the order of their ids, so after one finished job [0] is the safety moment and
  // [1] the "rewind". Passing 0 gives every moment. There is no filter by folder; a test here has
  // just one.
  std::vector<Row> moments_after(std::int64_t id_after) {
    auto db = env.db();
    auto st = db->prepare("SELECT id, kind, label FROM snapshots WHERE id > ? ORDER BY id");
    st->bind(1, id_after);
    std::vector<Row> out;
    while (*st->step()) out.push_back(Row{*st->col_int(0), *st->col_text(1), *st->col_opt_text(2)});
    return out;
  }
  std::vector<std::string> kinds_after(std::int64_t id_after) {
    std::vector<std::string> out;
    for (auto& r : moments_after(id_after)) out.push_back(r.kind);
    return out;
  }
  // An entry without a hash gives "". A path the moment does not hold makes at() throw, which
  // fails the test.
  std::string hash_in(std::int64_t moment_id, const std::string& path) {
    auto db = env.db();
    auto entries = load_entries(*db, moment_id);
    return entries->at(path).hash.value_or("");
  }
  // Deletes the stored content but leaves the moment's entry, so the moment still lists a version
  // whose bytes are gone. Removing the same hash twice fails the ASSERT, so files whose blobs are
  // dropped in one test need different contents.
  void drop_blob(const std::string& hash) {
    auto p = blob_path(env.dirs.store, hash);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(fs::remove(*p));
  }
};

// Refused are the empty path, absolute paths, a leading ".", any ".." component and a NUL byte. A
// "." further in and doubled or trailing slashes pass, as do names that merely begin with dots,
// such as "..foo". The NUL case gives its length, 3, because a plain literal would end at the NUL
// and test "a" instead.
TEST(RestorePath, OnlyPlainRelativeNamesPass) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"", false},          {"/etc/passwd", false}, {".", false},          {"./x", false},
      {"a/../../x", false}, {"a/./../b", false},    {"..", false},         {"a/..", false},
      {"../a", false},      {"a/b/../c", false},    {std::string("a\0b", 3), false},
      {".hidden", true},    {"a/b", true},          {"a/b/", true},        {"a//b", true},
      {"a/./b", true},      {"..foo", true},        {"a/.b/c", true},      {"a/...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_path_inside_folder(c.path), c.ok) << "path " << c.path;
}

// Of the current entries, "keep" and "d" have the same kind in the target and stay; "gone" and
// "d/x" are absent there, and "swap" is a folder where the target has a file. "new" is in the
// target alone, so there is nothing to remove for it.
TEST(RemovalList, PicksWhatTheTargetLacksOrHasOfAnotherKind) {
  auto entry = [](std::string path, std::string kind) {
    SnapshotEntry e;
    e.path = path;
    e.kind = kind;
    // Files all get the same hash, so this test says nothing about changed contents; it is about
    // presence and kind.
    if (kind == "file") e.hash = std::string(64, 'a');
    return std::pair<const std::string, SnapshotEntry>(path, e);
  };
  const EntryMap current{entry("keep", "file"), entry("gone", "file"), entry("swap", "dir"), entry("d", "dir"),
                         entry("d/x", "file")};
  const EntryMap target{entry("keep", "file"), entry("swap", "file"), entry("d", "dir"), entry("new", "file")};
  auto collect = [](const EntryMap& cur, const EntryMap& tgt) {
    std::vector<std::string> out;
    RemovalCursor c(cur, tgt);
    while (auto item = next_entry_to_remove(c)) out.emplace_back(item->path);
    // Sorted so that the check does not depend on the order in which the cursor hands out entries.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(collect(current, target), (std::vector<std::string>{"d/x", "gone", "swap"}));
  EXPECT_EQ(collect(current, EntryMap{}), (std::vector<std::string>{"d", "d/x", "gone", "keep", "swap"}));
  EXPECT_TRUE(collect(EntryMap{}, target).empty());
}

// Bytes, not letters, decide: "B" (0x42) comes before "a" (0x61), and "a b", "a/b", "ab" follow
// from space 0x20, slash 0x2F and b 0x62. "é" starts with 0xC3 in UTF-8, so it lands after "z" as
// long as bytes compare as unsigned.
TEST(Sorting, ByteOrderAndLongestFirst) {
  std::vector<std::string> paths{"b", "é", "a/b", "a", "B", "ab", "a b", "z"};
  sort_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a b", "a/b", "ab", "b", "z", "é"}));

  std::vector<RemovalItem> items{{"a", "dir"}, {"a/bb", "file"}, {"a/b", "dir"}, {"c/d", "file"}, {"x", "file"}};
  // The lengths become 4, 3, 3, 1, 1. What lies in a folder has a longer path than the folder
  // itself, so this order empties "a" before its own turn comes.
  sort_longest_path_first(items);
  std::vector<std::string_view> order;
  for (auto& i : items) order.push_back(i.path);
  EXPECT_EQ(order, (std::vector<std::string_view>{"a/bb", "a/b", "c/d", "a", "x"}));
}

TEST(PutBack, RestoresContentAndCreatesMissingParents) {
  Protected p;
  write_file(p.dir / "docs" / "deep" / "a.txt", "first version");
  const std::int64_t m1 = p.moment();
  // Takes both parent folders away with the file, so the put-back has to make "docs" and
  // "docs/deep" again before it can write.
  fs::remove_all(p.dir / "docs");

  auto out = restore_one_file(*p.env.state, m1, "docs/deep/a.txt");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->path, (p.dir / "docs/deep/a.txt").string());
  EXPECT_FALSE(out->overwritten);
  EXPECT_TRUE(out->failed.empty());
  EXPECT_EQ(read_file(p.dir / "docs" / "deep" / "a.txt"), "first version");

  // The safety moment carries no label; the "rewind" one is labelled with the relative path that
  // was put back.
  auto rows = p.moments_after(m1);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].kind, "pre-restore");
  EXPECT_EQ(rows[0].label, std::nullopt);
  EXPECT_EQ(rows[1].kind, "rewind");
  EXPECT_EQ(rows[1].label, "docs/deep/a.txt");
  // No hidden temporary is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.dir / "docs" / "deep"), fs::directory_iterator()), 1);
}

TEST(PutBack, OverwritesTheCurrentFile) {
  Protected p;
  write_file(p.dir / "a.txt", "old");
  const std::int64_t m1 = p.moment();
  // Longer than the old text on purpose: writing over it without cutting the file would leave "old
  // and longer".
  write_file(p.dir / "a.txt", "new and longer");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "a.txt").ok());
  EXPECT_EQ(read_file(p.dir / "a.txt"), "old");
}

// When the moment holds no file at the path, a put-back means deleting what is there now, provided
// it is a regular file. "was-a-folder" is a folder in the moment, yet the file now in its place is
// deleted and the folder is not made again. A present folder stays, and a path with nothing at it
// still counts as success.
TEST(PutBack, AbsentVersionDeletesOnlyARegularFile) {
  Protected p;
  fs::create_directories(p.dir / "was-a-folder");
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "new.txt", "not in the moment");
  fs::remove(p.dir / "was-a-folder");
  write_file(p.dir / "was-a-folder", "a file where the moment had a folder");
  fs::create_directories(p.dir / "folder-now");

  struct Case {
    const char* path;
    bool remains;
  } cases[] = {{"new.txt", false}, {"was-a-folder", false}, {"folder-now", true}, {"never-there", false}};
  for (const auto& c : cases) {
    // The newest id so far, so that each case sees just the two moments of its own job.
    const std::int64_t before = p.moments_after(0).back().id;
    auto out = restore_one_file(*p.env.state, m1, c.path);
    ASSERT_TRUE(out.ok()) << c.path << ": " << out.error().message();
    EXPECT_EQ(fs::exists(p.dir / c.path), c.remains) << c.path;
    EXPECT_EQ(p.kinds_after(before), (std::vector<std::string>{"pre-restore", "rewind"})) << c.path;
  }
}

TEST(PutBack, RefusalsRecordNothing) {
  Protected p;
  write_file(p.dir / "a.txt", "x");
  const std::int64_t m1 = p.moment();
  struct Case {
    std::int64_t moment;
    std::string path;
    std::string message;
  } cases[] = {
      {m1, "", kNotInside},   {m1, "/etc/passwd", kNotInside}, {m1, ".", kNotInside},
      {m1, "./a.txt", kNotInside}, {m1, "a/../../x", kNotInside}, {m1, "a/./../b", kNotInside},
      {m1 + 100, "a.txt", "that moment no longer exists"},
      // The path is refused before the moment is looked up.
      {m1 + 100, "../a.txt", kNotInside},
  };
  for (const auto& c : cases) {
    auto out = restore_one_file(*p.env.state, c.moment, c.path);
    ASSERT_FALSE(out.ok()) << c.path;
    EXPECT_EQ(out.error().message(), c.message) << c.path;
  }
  // From here on the path is valid and the moment exists, so the folder's absence is the one
  // reason left to refuse.
  fs::rename(p.dir, p.env.home / "moved");
  auto gone = restore_one_file(*p.env.state, m1, "a.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), kFolderGone);
  // Covers the loop and the moved folder together: m1 is still the newest moment.
  EXPECT_TRUE(p.moments_after(m1).empty());
}

TEST(PutBack, MissingBlobFailsAfterThePreRestoreMoment) {
  Protected p;
  write_file(p.dir / "a.txt", "content that will vanish from the store");
  const std::int64_t m1 = p.moment();
  p.drop_blob(p.hash_in(m1, "a.txt"));
  // The file goes too. If it stayed, the safety moment could store the same bytes again and the
  // put-back would find them.
  fs::remove(p.dir / "a.txt");
  auto out = restore_one_file(*p.env.state, m1, "a.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Morrowen’s copy of this version is missing");
  // The safety moment comes before the stored content is needed, so it remains after the failure,
  // with no "rewind" to follow it.
  EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore"}));
  EXPECT_FALSE(fs::exists(p.dir / "a.txt"));
}

// A folder of the moment that is now a link to somewhere outside must not receive the write, nor
// lose a file through it.
TEST(PutBack, NeverWritesOrDeletesThroughALinkedParent) {
  Protected p;
  write_file(p.dir / "sub" / "x", "inside version");
  const std::int64_t m1 = p.moment();
  const fs::path outside = p.env.root.path() / "outside";
  write_file(outside / "x", "outside file");
  write_file(outside / "y", "outside file too");
  fs::remove_all(p.dir / "sub");
  fs::create_directory_symlink(outside, p.dir / "sub");

  // "sub/x" is in the moment and would be written, "sub/y" is not and would be deleted. "sub//x"
  // passes the check on plain names, so the link has to be noticed with the doubled slash as well.
  for (const char* path : {"sub/x", "sub/y", "sub//x"}) {
    auto out = restore_one_file(*p.env.state, m1, path);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().message(), kNotInside) << path;
  }
  EXPECT_EQ(read_file(outside / "x"), "outside file");
  EXPECT_EQ(read_file(outside / "y"), "outside file too");
  // Still two items, so no temporary file was left on the far side of the link either.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_TRUE(p.moments_after(m1).empty());
}

// A link at the last name is handled unlike one in a parent folder: the put-back succeeds and a
// regular file takes the link's place.
TEST(PutBack, ALinkAsTheFileItselfIsReplacedNotFollowed) {
  Protected p;
  write_file(p.dir / "a.txt", "inside version");
  const std::int64_t m1 = p.moment();
  const fs::path outside = p.env.root.path() / "outside.txt";
  write_file(outside, "outside file");
  fs::remove(p.dir / "a.txt");
  fs::create_symlink(outside, p.dir / "a.txt");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "a.txt").ok());
  // Reading a.txt would not be enough, as a write through the link would show the same text there.
  EXPECT_FALSE(fs::is_symlink(p.dir / "a.txt"));
  EXPECT_EQ(read_file(p.dir / "a.txt"), "inside version");
  EXPECT_EQ(read_file(outside), "outside file");
}

// The walk skips .DS_Store, so it is in no moment and is not up for removal. "kept" then can't be
// removed because it isn't empty, and that is not counted as a failure.
TEST(GoBack, ToAnEmptyMomentRemovesEverythingTheWalkSees) {
  Protected p;
  const std::int64_t empty = p.moment();
  write_file(p.dir / "a.txt", "a");
  write_file(p.dir / "d" / "b.txt", "b");
  write_file(p.dir / "d" / "e" / "c.txt", "c");
  write_file(p.dir / "kept" / ".DS_Store", "finder state");
  write_file(p.dir / "kept" / "gone.txt", "g");

  auto out = rewind_to_snapshot(*p.env.state, empty);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->failed.empty());
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(p.dir)) left.push_back(fs::relative(e.path(), p.dir).string());
  std::sort(left.begin(), left.end());
  // The excluded item keeps its folder, silently.
  EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept/.DS_Store"}));
  auto rows = p.moments_after(empty);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Protected::Row{out->pre_id, "pre-restore", std::nullopt}));
  EXPECT_EQ(rows[1].kind, "rewind");
  EXPECT_EQ(rows[1].label, std::nullopt);
}

TEST(GoBack, ToTheCurrentStateWritesNothing) {
  Protected p;
  write_file(p.dir / "a.txt", "a");
  write_file(p.dir / "d" / "b.txt", "b");
  const std::int64_t m1 = p.moment();
  // Contents would look the same after a needless rewrite. A file replaced by a new one would
  // normally show another inode number, and the modification time of a.txt would give away a write
  // in place.
  struct stat before_a {}, before_b {};
  ASSERT_EQ(::stat((p.dir / "a.txt").c_str(), &before_a), 0);
  ASSERT_EQ(::stat((p.dir / "d" / "b.txt").c_str(), &before_b), 0);

  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->failed.empty());
  struct stat after_a {}, after_b {};
  ASSERT_EQ(::stat((p.dir / "a.txt").c_str(), &after_a), 0);
  ASSERT_EQ(::stat((p.dir / "d" / "b.txt").c_str(), &after_b), 0);
  EXPECT_EQ(after_a.st_ino, before_a.st_ino);
  EXPECT_EQ(after_b.st_ino, before_b.st_ino);
  EXPECT_EQ(after_a.st_mtim.tv_nsec, before_a.st_mtim.tv_nsec);
  EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore", "rewind"}));
  EXPECT_EQ(p.moments_after(m1)[0].id, out->pre_id);
}

// Removals have to come before writes: the folder "x" must be emptied and removed before the file
// can return, and the file "y" must go before "y/z" has a folder to lie in.
TEST(GoBack, FileAndFolderSwapBothWays) {
  Protected p;
  write_file(p.dir / "x", "I was a file");
  write_file(p.dir / "y" / "z", "inside y");
  write_file(p.dir / "same.txt", "unchanged");
  const std::int64_t m1 = p.moment();
  fs::remove(p.dir / "x");
  write_file(p.dir / "x" / "in", "now x is a folder");
  fs::remove_all(p.dir / "y");
  write_file(p.dir / "y", "now y is a file");
  write_file(p.dir / "extra" / "deep" / "f", "added later");

  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->failed.empty());
  EXPECT_EQ(read_file(p.dir / "x"), "I was a file");
  EXPECT_EQ(read_file(p.dir / "y" / "z"), "inside y");
  EXPECT_EQ(read_file(p.dir / "same.txt"), "unchanged");
  EXPECT_FALSE(fs::exists(p.dir / "extra"));
  // The go-back can itself be undone by going back to its safety moment.
  auto undo = rewind_to_snapshot(*p.env.state, out->pre_id);
  // The safety moment holds the folder as it was just before the go-back, so the same swaps now
  // run the other way.
  ASSERT_TRUE(undo.ok());
  EXPECT_TRUE(undo->failed.empty());
  EXPECT_EQ(read_file(p.dir / "x" / "in"), "now x is a folder");
  EXPECT_EQ(read_file(p.dir / "y"), "now y is a file");
  EXPECT_EQ(read_file(p.dir / "extra" / "deep" / "f"), "added later");
}

// Root ignores permission bits, so "a file that can't be written" is made with a folder that holds
// an item the walk does not record: it cannot be removed, and the file cannot replace it.
TEST(GoBack, AFolderKeptByAnExcludedItemBlocksTheFileAndIsReported) {
  Protected p;
  write_file(p.dir / "k", "k was a file");
  write_file(p.dir / "ok.txt", "fine");
  const std::int64_t m1 = p.moment();
  fs::remove(p.dir / "k");
  write_file(p.dir / "k" / ".DS_Store", "finder state");
  write_file(p.dir / "k" / "r.txt", "recorded");
  write_file(p.dir / "ok.txt", "changed");

  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  // One path that can't be restored does not stop the rest: "r.txt" is still removed from the
  // folder that stays, and "ok.txt" gets its old content back.
  EXPECT_EQ(out->failed, (std::vector<std::string>{"k"}));
  EXPECT_TRUE(fs::exists(p.dir / "k" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(p.dir / "k" / "r.txt"));
  EXPECT_EQ(read_file(p.dir / "ok.txt"), "fine");
  // The "rewind" moment records what happened: k is still a folder.
  const std::int64_t rewind_id = p.moments_after(m1).back().id;
  auto db = p.env.db();
  auto entries = load_entries(*db, rewind_id);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->at("k").kind, "dir");
  EXPECT_EQ(entries->at("ok.txt").hash, *load_entries(*db, m1)->at("ok.txt").hash);
}

TEST(GoBack, FailedPathsComeInByteOrder) {
  Protected p;
  // Each file has its own text, so each has its own blob to drop. "m" keeps its blob and shows
  // that the go-back carries on past the failures.
  for (const char* f : {"z", "B", "a/b", "m", "é"}) write_file(p.dir / f, std::string("content of ") + f);
  const std::int64_t m1 = p.moment();
  for (const char* f : {"z", "B", "a/b", "é"}) {
    p.drop_blob(p.hash_in(m1, f));
    fs::remove(p.dir / f);
  }
  fs::remove(p.dir / "m");
  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->failed, (std::vector<std::string>{"B", "a/b", "z", "é"}));
  EXPECT_EQ(read_file(p.dir / "m"), "content of m");
  // Just "a/b" was deleted above, so the folder "a" matches the moment and is not among the failed
  // paths.
  EXPECT_TRUE(fs::is_directory(p.dir / "a"));
}

TEST(GoBack, NeverWritesThroughALinkedFolder) {
  Protected p;
  write_file(p.dir / "sub" / "x", "inside version");
  write_file(p.dir / "top.txt", "top");
  const std::int64_t m1 = p.moment();
  const fs::path outside = p.env.root.path() / "outside";
  write_file(outside / "x", "outside file");
  fs::remove_all(p.dir / "sub");
  fs::create_directory_symlink(outside, p.dir / "sub");
  fs::remove(p.dir / "top.txt");

  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  // A put-back under a linked parent is refused outright; a go-back carries on and reports both
  // the folder it could not bring back and the file inside it.
  EXPECT_EQ(out->failed, (std::vector<std::string>{"sub", "sub/x"}));
  EXPECT_EQ(read_file(outside / "x"), "outside file");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(p.dir / "top.txt"), "top");
}

TEST(GoBack, MovedFolderFailsBeforeAnyMoment) {
  Protected p;
  write_file(p.dir / "a", "a");
  const std::int64_t m1 = p.moment();
  fs::rename(p.dir, p.env.home / "elsewhere");
  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), kFolderGone);
  EXPECT_TRUE(p.moments_after(m1).empty());
  // The folder is still away here, yet the answer is about the moment: the moment is looked up
  // before the folder is checked.
  auto missing = rewind_to_snapshot(*p.env.state, m1 + 50);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "that moment no longer exists");
}

}  // namespace
}  // namespace morrowen
