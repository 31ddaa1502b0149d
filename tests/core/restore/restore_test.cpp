#include "core/restore/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_text.h"
#include "core/store/blob_restore.h"
#include "core/base/beneath.h"
#include "core/jobs/restore_jobs.h"
#include "core/moments/retention.h"
#include "core/store/restore_leftovers.h"
#include "core/settings.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "core/moments/walk.h"
#include "support/moments.h"
#include "support/as_user.h"
#include "support/blob_helpers.h"
#include "support/deep_tree.h"
#include "support/home_env.h"
#include "support/staged_files.h"
#include "support/temp_dir.h"
#include "support/timestamps.h"
#include "support/protected_folder.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;

constexpr const char* kNotInside = "that isn’t a file inside this folder";
constexpr const char* kFolderGone = "the folder isn’t there any more — was it moved or renamed?";
constexpr const char* kNotSavedFirstText =
    "the current version of this file couldn’t be saved first, so it was left as it is";

// Files with these names cannot be read while it is set (root reads past permission bits, so they
// are refused here, where the moment opens them): the moment keeps their previous entry, or leaves
// a new one out.
std::vector<std::string> g_refused_names;
Status refuse_named(const fs::path& source) {
  for (const auto& name : g_refused_names)
    if (source.filename() == name) return Error::from_errno(EACCES, "open " + quoted_text(source.native()));
  return {};
}
struct RefuseToStore {
  explicit RefuseToStore(std::vector<std::string> names) {
    g_refused_names = std::move(names);
    store_testing::set_before_stage(refuse_named);
  }
  ~RefuseToStore() {
    store_testing::set_before_stage(nullptr);
    g_refused_names.clear();
  }
  RefuseToStore(const RefuseToStore&) = delete;
  RefuseToStore& operator=(const RefuseToStore&) = delete;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A protected folder "F" under the test's home, with helpers to take and inspect its moments.
struct Protected : testing::ProtectedFolder {
  std::string hash_in(std::int64_t moment_id, const std::string& path) {
    auto db = env.db();
    auto entries = load_entries(*db, moment_id);
    return entries->at(path).hash.value_or("");
  }
  void drop_blob(const std::string& hash) {
    auto p = blob_path(env.dirs.store, hash);
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(fs::remove(*p));
  }
  void exclude(std::vector<std::string> exclusions) {
    Settings s;
    s.exclusions = std::move(exclusions);
    ASSERT_TRUE(save_settings(env.app, s).ok());
  }
  // Records a moment with exactly these entries, as a moment of another time could have them.
  std::int64_t fabricate(const std::vector<SnapshotEntry>& entries) {
    auto db = env.db();
    std::vector<SnapshotEntry> plain;
    for (const auto& e : entries) {
      SnapshotEntry p;
      p.path = e.path;
      p.hash = e.hash;
      p.size = e.size;
      p.kind = e.kind;
      plain.push_back(std::move(p));
    }
    return testing::write_moment(*db, id, now_ms(), plain, "manual");
  }
  // Stores bytes in the blob store and answers their hash.
  std::string store(const std::string& bytes) {
    const fs::path src = env.root.path() / "blob-source";
    write_file(src, bytes);
    auto stored = store_file(src, env.dirs.store, env.dirs.thumbs);
    EXPECT_TRUE(stored.ok());
    fs::remove(src);
    return stored.ok() ? stored->hash : "";
  }
};

TEST(RemovalList, PicksWhatTheTargetLacksOrHasOfAnotherKind) {
  auto entry = [](std::string path, std::string kind) {
    SnapshotEntry e;
    e.path = path;
    e.kind = kind;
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
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(collect(current, target), (std::vector<std::string>{"d/x", "gone", "swap"}));
  EXPECT_EQ(collect(current, EntryMap{}), (std::vector<std::string>{"d", "d/x", "gone", "keep", "swap"}));
  EXPECT_TRUE(collect(EntryMap{}, target).empty());
}

TEST(Sorting, ByteOrderAndLongestFirst) {
  std::vector<std::string> paths{"b", "é", "a/b", "a", "B", "ab", "a b", "z"};
  sort_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"B", "a", "a b", "a/b", "ab", "b", "z", "é"}));

  std::vector<RemovalItem> items{{"a", "dir"}, {"a/bb", "file"}, {"a/b", "dir"}, {"c/d", "file"}, {"x", "file"}};
  sort_longest_path_first(items);
  std::vector<std::string_view> order;
  for (auto& i : items) order.push_back(i.path);
  EXPECT_EQ(order, (std::vector<std::string_view>{"a/bb", "a/b", "c/d", "a", "x"}));
}

TEST(PutBack, RestoresContentAndCreatesMissingParents) {
  Protected p;
  write_file(p.dir / "docs" / "deep" / "a.txt", "first version");
  const std::int64_t m1 = p.moment();
  fs::remove_all(p.dir / "docs");

  auto out = restore_one_file(*p.env.state, m1, "docs/deep/a.txt");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->path, (p.dir / "docs/deep/a.txt").string());
  EXPECT_FALSE(out->overwritten);
  EXPECT_TRUE(out->failed.empty());
  EXPECT_EQ(read_file(p.dir / "docs" / "deep" / "a.txt"), "first version");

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
  write_file(p.dir / "a.txt", "new and longer");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "a.txt").ok());
  EXPECT_EQ(read_file(p.dir / "a.txt"), "old");
}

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
  fs::rename(p.dir, p.env.home / "moved");
  auto gone = restore_one_file(*p.env.state, m1, "a.txt");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), kFolderGone);
  EXPECT_TRUE(p.moments_after(m1).empty());
}

TEST(PutBack, MissingBlobFailsAfterThePreRestoreMoment) {
  Protected p;
  write_file(p.dir / "a.txt", "content that will vanish from the store");
  const std::int64_t m1 = p.moment();
  p.drop_blob(p.hash_in(m1, "a.txt"));
  fs::remove(p.dir / "a.txt");
  auto out = restore_one_file(*p.env.state, m1, "a.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Morrowen’s copy of this version is missing");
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

  for (const char* path : {"sub/x", "sub/y", "sub//x"}) {
    auto out = restore_one_file(*p.env.state, m1, path);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().message(), kNotInside) << path;
  }
  EXPECT_EQ(read_file(outside / "x"), "outside file");
  EXPECT_EQ(read_file(outside / "y"), "outside file too");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  EXPECT_TRUE(p.moments_after(m1).empty());
}

// Items no moment ever records (a link, a named pipe, a socket, a device) cannot be brought back
// by any moment. A put-back or go-back used to replace such an item where the moment has a file,
// and a put-back to delete a link where the moment has nothing, answering success. They stay now:
// a go-back lists their paths, a put-back fails with its sentence. The link points at a file
// outside the folder, which is never touched either.
enum class Unrecorded { kLink, kPipe, kSocket, kDevice };
const char* name_of(Unrecorded u) {
  switch (u) {
    case Unrecorded::kLink: return "link";
    case Unrecorded::kPipe: return "named pipe";
    case Unrecorded::kSocket: return "socket";
    case Unrecorded::kDevice: return "device";
  }
  return "";
}
// Makes the item at `at`; false when this system refuses it (a device, without the privilege).
bool make_unrecorded(Unrecorded u, const fs::path& at, const fs::path& outside) {
  switch (u) {
    case Unrecorded::kLink:
      fs::create_symlink(outside, at);
      return true;
    case Unrecorded::kPipe:
      return ::mkfifo(at.c_str(), 0644) == 0;
    case Unrecorded::kSocket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      if (fd < 0 || at.native().size() >= sizeof addr.sun_path) return false;
      std::memcpy(addr.sun_path, at.c_str(), at.native().size() + 1);
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return bound;
    }
    case Unrecorded::kDevice:
      return ::mknod(at.c_str(), S_IFCHR | 0644, ::makedev(1, 3)) == 0;
  }
  return false;
}
mode_t type_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(PutBackAndGoBack, ItemsNoMomentRecordsStayAndAreReported) {
  for (const Unrecorded u : {Unrecorded::kLink, Unrecorded::kPipe, Unrecorded::kSocket, Unrecorded::kDevice}) {
    SCOPED_TRACE(name_of(u));
    Protected p;
    write_file(p.dir / "a.txt", "the moment's a.txt");
    write_file(p.dir / "b.txt", "the moment's b.txt");
    const std::int64_t m1 = p.moment();
    const fs::path outside = p.env.root.path() / "outside.txt";
    write_file(outside, "outside the folder");
    fs::remove(p.dir / "a.txt");
    write_file(p.dir / "b.txt", "b.txt, edited");
    // "a.txt" where the moment has a file, "new" where it has nothing.
    if (!make_unrecorded(u, p.dir / "a.txt", outside)) {
      std::cout << "skipped: cannot make a " << name_of(u) << " here\n";
      continue;
    }
    ASSERT_TRUE(make_unrecorded(u, p.dir / "new", outside));
    const mode_t type = type_of(p.dir / "a.txt");

    for (const char* path : {"a.txt", "new"}) {
      const std::int64_t before = p.moments_after(0).back().id;
      auto out = restore_one_file(*p.env.state, m1, path);
      ASSERT_FALSE(out.ok()) << path;
      EXPECT_EQ(out.error().message(), kNotSavedFirstText) << path;
      EXPECT_EQ(type_of(p.dir / path), type) << path;
      EXPECT_EQ(p.kinds_after(before), std::vector<std::string>{"pre-restore"}) << path;
    }
    auto back = rewind_to_snapshot(*p.env.state, m1);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->failed, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(type_of(p.dir / "a.txt"), type);
    EXPECT_EQ(type_of(p.dir / "new"), type);  // the moment has nothing there: left, as always
    EXPECT_EQ(read_file(p.dir / "b.txt"), "the moment's b.txt");
    EXPECT_EQ(read_file(outside), "outside the folder");
  }
}

// A file in place with the moment's content, swapped for a link to a file of that content after
// the safety moment, used to count as already in place: the go-back left the link and listed
// nothing.
TEST(GoBack, AFileSwappedForALinkIsNotInPlace) {
  Protected p;
  write_file(p.dir / "a.txt", "same in both");
  write_file(p.dir / "b.txt", "b, first");
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "b.txt", "b, second");
  const fs::path moved = p.env.root.path() / "a.txt";
  p.env.state->services.after_safety_moment = [&] {
    fs::rename(p.dir / "a.txt", moved);
    fs::create_symlink(moved, p.dir / "a.txt");
  };
  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->failed, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(fs::is_symlink(p.dir / "a.txt"));
  EXPECT_EQ(read_file(moved), "same in both");
  EXPECT_EQ(read_file(p.dir / "b.txt"), "b, first");
}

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
  auto missing = rewind_to_snapshot(*p.env.state, m1 + 50);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "that moment no longer exists");
}


// The safety moment keeps a file's previous entry when the store cannot take its newest content
// (or leaves the file out altogether): writing over such a file, or deleting it, would lose the edit
// for good, since Undo brings back only what the safety moment holds.
TEST(PutBack, LeavesAFileItsSafetyMomentDoesNotHold) {
  struct Case {
    const char* name;
    const char* path;
    bool in_moment;   // the moment put back has the path (overwrite) or not (delete)
    bool refuse;      // the store cannot take the newest content
    bool excluded;    // an exclusion added after the moment leaves the file out
  } cases[] = {
      {"newest edit the store could not take", "a.txt", true, true, false},
      {"new file the store could not take", "a.txt", false, true, false},
      {"left out by an exclusion", "a.log", true, false, true},
      {"new file left out by an exclusion", "a.log", false, false, true},
  };
  for (const auto& c : cases) {
    Protected p;
    if (c.in_moment) write_file(p.dir / c.path, "the version in the moment");
    const std::int64_t m1 = p.moment();
    if (c.excluded) p.exclude({"*.log"});
    write_file(p.dir / c.path, "the newest edit, longer than before");
    {
      std::optional<RefuseToStore> refuse;
      if (c.refuse) refuse.emplace(std::vector<std::string>{c.path});
      auto out = restore_one_file(*p.env.state, m1, c.path);
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), kNotSavedFirstText) << c.name;
    }
    EXPECT_EQ(read_file(p.dir / c.path), "the newest edit, longer than before") << c.name;
    EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore"})) << c.name;
    if (c.refuse) {
      // Once the store takes it, the put-back goes through and its safety moment holds the edit.
      const std::int64_t before = p.moments_after(0).back().id;
      ASSERT_TRUE(restore_one_file(*p.env.state, m1, c.path).ok()) << c.name;
      EXPECT_EQ(fs::exists(p.dir / c.path), c.in_moment) << c.name;
      const std::int64_t pre = p.moments_after(before).front().id;
      EXPECT_EQ(p.hash_in(pre, c.path), testing::sha256_hex("the newest edit, longer than before")) << c.name;
    }
  }
}

TEST(GoBack, LeavesFilesItsSafetyMomentDoesNotHoldAndListsThem) {
  Protected p;
  for (const char* f : {"a.txt", "c.txt", "x.log", "sub/s.txt"}) write_file(p.dir / f, std::string("first ") + f);
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "later.txt", "added after the moment");
  p.moment();
  p.exclude({"*.log"});
  for (const char* f : {"a.txt", "c.txt", "x.log", "sub/s.txt", "d.txt", "e.txt", "sub/t.txt", "later.txt"})
    write_file(p.dir / f, std::string("newest ") + f);

  Result<RewindOutcome> out = Error("not run");
  {
    RefuseToStore refuse({"a.txt", "d.txt", "s.txt", "later.txt"});
    out = rewind_to_snapshot(*p.env.state, m1);
  }
  ASSERT_TRUE(out.ok()) << out.error().message();
  // later.txt would have been removed, a.txt and sub/s.txt overwritten, x.log (left out) overwritten.
  // d.txt could not be read and is in neither moment: the folder still differs from the moment there.
  EXPECT_EQ(out->failed, (std::vector<std::string>{"a.txt", "d.txt", "later.txt", "sub/s.txt", "x.log"}));
  for (const char* f : {"a.txt", "d.txt", "x.log", "sub/s.txt", "later.txt"})
    EXPECT_EQ(read_file(p.dir / f), std::string("newest ") + f) << f;
  EXPECT_EQ(read_file(p.dir / "c.txt"), "first c.txt");
  EXPECT_FALSE(fs::exists(p.dir / "e.txt"));
  EXPECT_FALSE(fs::exists(p.dir / "sub" / "t.txt"));
}

// A file the safety moment could neither read nor knew before is in no moment: the go-back leaves
// it, and says so once, whatever the moment has at its path.
TEST(GoBack, ListsEachFileItsSafetyMomentCouldNotReadOnce) {
  Protected p;
  SnapshotEntry file{"f.txt", p.store("the moment's f.txt"), 18, 0, 0, "file", std::nullopt};
  SnapshotEntry dir{"d", std::nullopt, 0, 0, 0, "dir", std::nullopt};
  const std::int64_t target = p.fabricate({file, dir});
  write_file(p.dir / "keep.txt", "known");
  p.moment();
  const std::vector<std::string> unread{"n.txt", "f.txt", "d", "gone/g.txt"};
  for (const std::string& rel : unread) write_file(p.dir / rel, "unreadable " + rel);

  Result<RewindOutcome> out = Error("not run");
  {
    RefuseToStore refuse({"n.txt", "f.txt", "d", "g.txt"});
    out = rewind_to_snapshot(*p.env.state, target);
  }
  ASSERT_TRUE(out.ok()) << out.error().message();
  // n.txt and gone/g.txt would have gone, f.txt been replaced, d become a folder.
  EXPECT_EQ(out->failed, (std::vector<std::string>{"d", "f.txt", "gone/g.txt", "n.txt"}));
  for (const std::string& rel : unread) EXPECT_EQ(read_file(p.dir / rel), "unreadable " + rel) << rel;
  EXPECT_FALSE(fs::exists(p.dir / "keep.txt"));
}

TEST(PutBack, DamagedBlobLeavesTheFileAndIsStoredAgainByTheNextMomentMeetingIt) {
  Protected p;
  write_file(p.dir / "a.txt", "version one");
  write_file(p.dir / "b.txt", "bee one");
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "a.txt", "version two, edited");
  write_file(p.dir / "b.txt", "bee two");
  const std::string h1 = p.hash_in(m1, "a.txt");
  const fs::path blob = *blob_path(p.env.dirs.store, h1);
  write_file(blob, "version One");  // one flipped bit

  auto out = restore_one_file(*p.env.state, m1, "a.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Morrowen’s copy of this version is damaged");
  EXPECT_EQ(read_file(p.dir / "a.txt"), "version two, edited");
  EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore"}));
  EXPECT_FALSE(blob_exists(p.env.dirs.store, h1));
  const auto aside = set_aside_copies(p.env.dirs.store, h1).value();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "version One");

  // A go-back meets the same damage through a file write: listed, the file left as it is.
  const std::string hb = p.hash_in(m1, "b.txt");
  write_file(*blob_path(p.env.dirs.store, hb), "bee");  // truncated
  auto back = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->failed, (std::vector<std::string>{"a.txt", "b.txt"}));  // a.txt's blob is gone by now
  EXPECT_EQ(read_file(p.dir / "b.txt"), "bee two");

  // The content turns up again: the next moment stores it anew rather than trusting the damaged copy.
  write_file(p.dir / "a.txt", "version one");
  write_file(p.dir / "b.txt", "bee one");
  p.moment();
  write_file(p.dir / "a.txt", "version three");
  write_file(p.dir / "b.txt", "bee three");
  auto healed = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(healed.ok());
  EXPECT_TRUE(healed->failed.empty());
  EXPECT_EQ(read_file(p.dir / "a.txt"), "version one");
  EXPECT_EQ(read_file(p.dir / "b.txt"), "bee one");
}

// A damaged blob is moved aside. A file that still holds its content and never changes keeps its
// size, time and inode, so moments would go on naming the missing blob, and once the user deleted
// the file its content would be lost although it sat intact in the folder all along. The next
// moment that meets the file reads it again instead, and from then on moments cost what they did.
TEST(DamagedBlob, AnUntouchedFileHoldingItsContentStoresItAgain) {
  enum class Finder { kCopy, kPutBack, kGoBack };
  struct Case {
    const char* name;
    Finder finder;
    bool healed_by_the_restore;  // the restore's own "rewind" moment meets the file
  } cases[] = {
      {"found by a copy", Finder::kCopy, false},
      {"found by a put-back", Finder::kPutBack, false},
      {"found by a go-back", Finder::kGoBack, true},
  };
  const std::string kept = "content nobody touches, " + std::string(200, 'k');
  testing::SettledTimestamps settled;  // what is read again here is read for its content alone
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protected p;
    write_file(p.dir / "c.txt", kept);
    write_file(p.dir / "same.txt", kept);  // a go-back finds the damage by writing this one
    write_file(p.dir / "x.txt", "x1");
    const std::int64_t m1 = p.moment();
    const std::string h = p.hash_in(m1, "c.txt");
    write_file(p.dir / "same.txt", "edited since");
    std::string damaged = kept;
    damaged[0] ^= 1;
    write_file(*blob_path(p.env.dirs.store, h), damaged);

    switch (c.finder) {
      case Finder::kCopy: {
        auto db = p.env.db();
        auto out = copy_snapshot_to_new_folder(*db, p.env.dirs.store, m1);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->failed, (std::vector<std::string>{"c.txt", "same.txt"}));
        break;
      }
      case Finder::kPutBack: {
        auto out = restore_one_file(*p.env.state, m1, "c.txt");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), "Morrowen’s copy of this version is damaged");
        break;
      }
      case Finder::kGoBack: {
        auto out = rewind_to_snapshot(*p.env.state, m1);
        ASSERT_TRUE(out.ok());
        EXPECT_EQ(out->failed, std::vector<std::string>{"same.txt"});
        break;
      }
    }
    EXPECT_EQ(read_file(p.dir / "c.txt"), kept);
    EXPECT_EQ(blob_exists(p.env.dirs.store, h), c.healed_by_the_restore);

    write_file(p.dir / "x.txt", "x2");
    const std::int64_t m2 = p.moment();
    EXPECT_EQ(p.hash_in(m2, "c.txt"), h);
    ASSERT_TRUE(blob_exists(p.env.dirs.store, h));
    EXPECT_EQ(read_file(*blob_path(p.env.dirs.store, h)), kept);
    {
      // Healed: the copy set aside goes, and nothing is read again any more.
      testing::StagedFiles reads;
      p.moment();
      EXPECT_EQ(reads.paths(), std::vector<std::string>{});
      EXPECT_TRUE(set_aside_copies(p.env.dirs.store, h).value().empty());
    }

    // The user deletes the file, then wants it back.
    fs::remove(p.dir / "c.txt");
    p.moment();
    auto back = restore_one_file(*p.env.state, m2, "c.txt");
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(read_file(p.dir / "c.txt"), kept);
  }
}

std::int64_t damaged_records(Protected& p) {
  auto db = p.env.db();
  return *db->query_int("SELECT COUNT(*) FROM damaged_blobs");
}

std::uint64_t stored_bytes(const App& app) {
  auto usage = compute_storage_usage(app);
  EXPECT_TRUE(usage.ok());
  return usage.ok() ? usage->blobs_bytes : 0;
}

// A damaged blob used to be deleted when it could not be moved into the data folder's quarantine
// (the store on another disk, no inode left; here a file holds the folder's name). The next moment
// then found nothing changed, and a go-back to an earlier moment deleted the only copy of a file
// that had been readable all along. It is set aside beside itself now, kept by clean-ups, counted
// by the storage report, and recorded, so the next moment reads the file again and stores its
// content whole; only then does the copy set aside go.
TEST(DamagedBlob, IsKeptUntilItsContentIsStoredAgainFromTheFolder) {
  Protected p;
  write_file(p.dir / "x.txt", "x");
  const std::int64_t m0 = p.moment();
  const std::string kept = "only the folder holds this whole, " + std::string(100, 'k');
  write_file(p.dir / "c.txt", kept);
  write_file(p.dir / "d.txt", kept);
  const std::int64_t m1 = p.moment();
  const std::string h = p.hash_in(m1, "c.txt");
  write_file(quarantine_folder(p.env.dirs.store), "a file where earlier builds made a folder");
  std::string damaged = kept;
  damaged[3] ^= 1;
  write_file(*blob_path(p.env.dirs.store, h), damaged);

  // A put-back meets the damage.
  write_file(p.dir / "d.txt", "edited");
  const std::uint64_t bytes = stored_bytes(p.env.app);
  auto out = restore_one_file(*p.env.state, m1, "d.txt");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "Morrowen’s copy of this version is damaged");
  EXPECT_EQ(read_file(p.dir / "d.txt"), "edited");
  EXPECT_FALSE(blob_exists(p.env.dirs.store, h));
  auto aside = set_aside_copies(p.env.dirs.store, h).value();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].parent_path(), blob_path(p.env.dirs.store, h)->parent_path());
  EXPECT_EQ(read_file(aside[0]), damaged);
  EXPECT_EQ(damaged_records(p), 1);
  ASSERT_TRUE(clean_up(p.env.app, 7, 90).ok());
  EXPECT_EQ(set_aside_copies(p.env.dirs.store, h).value(), aside);
  EXPECT_EQ(stored_bytes(p.env.app), bytes + std::string("edited").size());

  // The next moment reads c.txt again however unchanged it looks: the store holds its content
  // whole, and the copy set aside and the record go.
  p.moment();
  ASSERT_TRUE(blob_exists(p.env.dirs.store, h));
  EXPECT_EQ(read_file(*blob_path(p.env.dirs.store, h)), kept);
  EXPECT_TRUE(set_aside_copies(p.env.dirs.store, h).value().empty());
  EXPECT_EQ(damaged_records(p), 0);

  // Going back to the moment before c.txt removes it, and it can be put back.
  auto back = rewind_to_snapshot(*p.env.state, m0);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->failed.empty());
  EXPECT_FALSE(fs::exists(p.dir / "c.txt"));
  auto again = restore_one_file(*p.env.state, back->pre_id, "c.txt");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(read_file(p.dir / "c.txt"), kept);
}

// Blobs that an earlier build moved into the data folder's quarantine count as damaged until their
// content is stored again: the safety moment reads a file holding one again, however unchanged it
// looks, and the quarantined copy goes once the store has the content back.
TEST(DamagedBlob, CopiesAnEarlierBuildQuarantinedStillCount) {
  testing::SettledTimestamps settled;
  Protected p;
  write_file(p.dir / "x.txt", "x");
  const std::int64_t m0 = p.moment();
  write_file(p.dir / "c.txt", "quarantined by an earlier build");
  const std::int64_t m1 = p.moment();
  const std::string h = p.hash_in(m1, "c.txt");
  const fs::path old_copy = quarantine_folder(p.env.dirs.store) / h;
  fs::create_directories(old_copy.parent_path());
  fs::rename(*blob_path(p.env.dirs.store, h), old_copy);

  Result<RewindOutcome> back = Error("not run");
  {
    testing::StagedFiles reads;
    back = rewind_to_snapshot(*p.env.state, m0);
    EXPECT_EQ(reads.names(), std::vector<std::string>{"c.txt"});
  }
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->failed.empty());
  EXPECT_FALSE(fs::exists(p.dir / "c.txt"));
  EXPECT_EQ(read_file(*blob_path(p.env.dirs.store, h)), "quarantined by an earlier build");
  EXPECT_FALSE(fs::exists(old_copy));
  ASSERT_TRUE(restore_one_file(*p.env.state, back->pre_id, "c.txt").ok());
  EXPECT_EQ(read_file(p.dir / "c.txt"), "quarantined by an earlier build");
}

// A file the safety moment cannot read counts as saved by no entry it keeps for it. (a) Its
// content was found damaged, then it became unreadable: the entry kept names the damaged content.
// (b) Another file of the same size and modification time took its place, as `cp -p`, tar and unzip
// install files, and cannot be read: the entry kept (the old content) used to take the new inode
// and so matched the new file. A go-back deleted either, and with it content no moment holds. Run as
// an ordinary user, whom a file without read permission refuses, and as if every file had been
// changed long before the moments read it.
TEST(UnreadableFile, IsNeverCountedAsSaved) {
  testing::as_ordinary_user([] {
    testing::SettledTimestamps settled;
    Protected p;
    write_file(p.dir / "x.txt", "x");
    const std::int64_t m0 = p.moment();
    const std::string content = "the content of damaged.txt";
    write_file(p.dir / "damaged.txt", content);
    write_file(p.dir / "twin.txt", content);
    write_file(p.dir / "replaced.txt", "version one");
    const std::int64_t m1 = p.moment();

    // (a) A put-back of twin.txt finds the content damaged; then damaged.txt becomes unreadable.
    const std::string h = p.hash_in(m1, "damaged.txt");
    write_file(*blob_path(p.env.dirs.store, h), "the content of Damaged.txt");
    write_file(p.dir / "twin.txt", "edited");
    ASSERT_FALSE(restore_one_file(*p.env.state, m1, "twin.txt").ok());
    ASSERT_EQ(::chmod((p.dir / "damaged.txt").c_str(), 0), 0);

    // (b) A new file of the same size and time, unreadable, renamed over replaced.txt.
    struct stat old {};
    ASSERT_EQ(::lstat((p.dir / "replaced.txt").c_str(), &old), 0);
    const fs::path tmp = p.dir / ".replaced.txt.part";
    write_file(tmp, "version two");
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 0), 0);
    ASSERT_EQ(::rename(tmp.c_str(), (p.dir / "replaced.txt").c_str()), 0);

    auto back = rewind_to_snapshot(*p.env.state, m0);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->failed, (std::vector<std::string>{"damaged.txt", "replaced.txt"}));
    auto put = restore_one_file(*p.env.state, m1, "replaced.txt");
    ASSERT_FALSE(put.ok());
    EXPECT_EQ(put.error().message(), kNotSavedFirstText);

    // The safety moment kept each one's previous entry as it was (the old inode included), with no
    // stamp, so no moment takes it for the file that is there.
    {
      auto db = p.env.db();
      const EntryMap pre = *load_entries(*db, back->pre_id);
      EXPECT_EQ(pre.at("damaged.txt").hash, h);
      EXPECT_FALSE(pre.at("damaged.txt").stamp);
      EXPECT_EQ(pre.at("replaced.txt").hash, testing::sha256_hex("version one"));
      EXPECT_EQ(pre.at("replaced.txt").inode, static_cast<std::int64_t>(old.st_ino));
      EXPECT_FALSE(pre.at("replaced.txt").stamp);
    }
    for (const char* f : {"damaged.txt", "replaced.txt"}) ASSERT_EQ(::chmod((p.dir / f).c_str(), 0600), 0);
    EXPECT_EQ(read_file(p.dir / "damaged.txt"), content);
    EXPECT_EQ(read_file(p.dir / "replaced.txt"), "version two");
  });
}

// The file a test saves again after a restore's safety moment, and the content it saves.
fs::path g_saved_again;
void save_again_in_place() {
  struct stat before {};
  ASSERT_EQ(::lstat(g_saved_again.c_str(), &before), 0);
  const int fd = ::open(g_saved_again.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string bytes = "version 3";
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  // Within the same second, as a volume with whole-second times would record it.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, g_saved_again.c_str(), times, 0), 0);
}

// On a volume whose times are coarser than the time between two saves, a save of the same length
// that lands after the safety moment read the file keeps its size, inode and stamp. The safety
// moment began too soon after the file's last change for its stamp to prove anything, so the
// restore reads the file again just before replacing it, finds other content, and leaves it.
TEST(TimestampsTooRecent, ASaveAfterTheSafetyMomentIsKept) {
  for (bool go_back : {false, true}) {
    SCOPED_TRACE(go_back ? "go-back" : "put-back");
    testing::FrozenTimestamps frozen;
    Protected p;
    write_file(p.dir / "a.txt", "version 1");
    write_file(p.dir / "b.txt", "b 1");
    const std::int64_t m1 = p.moment();
    write_file(p.dir / "a.txt", "version 2");
    write_file(p.dir / "b.txt", "b 2");
    g_saved_again = p.dir / "a.txt";
    p.env.state->services.after_safety_moment = save_again_in_place;
    Result<RewindOutcome> back = Error("not run");
    Result<RestoreOutcome> put = Error("not run");
    if (go_back) {
      back = rewind_to_snapshot(*p.env.state, m1);
    } else {
      put = restore_one_file(*p.env.state, m1, "a.txt");
    }
    if (go_back) {
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back->failed, std::vector<std::string>{"a.txt"});
      EXPECT_EQ(read_file(p.dir / "b.txt"), "b 1");  // read again too, and unchanged: replaced
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().message(), kNotSavedFirstText);
    }
    EXPECT_EQ(read_file(p.dir / "a.txt"), "version 3");
  }
}

// A file read while its stamp was too recent is recorded without it, so the next moment reads it
// again rather than trust its size, inode and stamp; once read long enough after its last change,
// it is taken unread again.
TEST(TimestampsTooRecent, AFileReadTooSoonAfterItChangedIsReadAgainByTheNextMoment) {
  Protected p;
  write_file(p.dir / "a.txt", "just saved");
  auto stamp_in = [&](std::int64_t m) {
    auto db = p.env.db();
    return load_entries(*db, m)->at("a.txt").stamp;
  };
  auto read_by_a_moment = [&](std::int64_t* id) {
    testing::StagedFiles reads;
    *id = p.moment();
    return reads.names();
  };
  const std::vector<std::string> a{"a.txt"};
  std::int64_t m = 0;
  {
    testing::FrozenTimestamps frozen;
    EXPECT_EQ(read_by_a_moment(&m), a);
    EXPECT_FALSE(stamp_in(m));
    EXPECT_EQ(read_by_a_moment(&m), a);
  }
  testing::SettledTimestamps settled;
  EXPECT_EQ(read_by_a_moment(&m), a);
  EXPECT_TRUE(stamp_in(m));
  EXPECT_TRUE(read_by_a_moment(&m).empty());
}

// The check that the store holds the current content looked for its blob by name only. With the
// blob of a.txt's current content (and of new.txt's) damaged or gone, a go-back or put-back
// replaced a.txt and deleted new.txt, and their text was lost: the undo listed both. The file is
// read now, the blob compared with it, and the content stored again from the file when they differ.
TEST(DamagedBlob, OfTheCurrentContentIsStoredAgainBeforeTheFileIsReplaced) {
  enum class Damage { kFlippedByte, kEmptied, kGone };
  struct Case {
    const char* name;
    Damage damage;
    bool go_back;
  } cases[] = {
      {"go-back, a byte flipped", Damage::kFlippedByte, true},
      {"go-back, emptied", Damage::kEmptied, true},
      {"go-back, gone", Damage::kGone, true},
      {"put-back, a byte flipped", Damage::kFlippedByte, false},
      {"put-back, emptied", Damage::kEmptied, false},
      {"put-back, gone", Damage::kGone, false},
  };
  // The safety moment takes both files unread, by their stamps, as it does for files changed long
  // before it.
  testing::SettledTimestamps settled;
  const std::string a2 = "a.txt as the user left it, " + std::string(300, 'a');
  const std::string n2 = "new.txt, only in the folder";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protected p;
    write_file(p.dir / "a.txt", "a.txt, first");
    const std::int64_t m1 = p.moment();
    write_file(p.dir / "a.txt", a2);
    write_file(p.dir / "new.txt", n2);
    p.moment();
    for (const std::string& bytes : {a2, n2}) {
      const fs::path blob = *blob_path(p.env.dirs.store, testing::sha256_hex(bytes));
      std::string damaged = bytes;
      damaged[damaged.size() / 2] ^= 1;
      if (c.damage == Damage::kGone) fs::remove(blob);
      if (c.damage == Damage::kFlippedByte) write_file(blob, damaged);
      if (c.damage == Damage::kEmptied) write_file(blob, "");
    }

    std::int64_t pre = 0;
    if (c.go_back) {
      auto out = rewind_to_snapshot(*p.env.state, m1);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_TRUE(out->failed.empty());
      EXPECT_FALSE(fs::exists(p.dir / "new.txt"));
      pre = out->pre_id;
    } else {
      for (const char* path : {"a.txt", "new.txt"}) {
        auto out = restore_one_file(*p.env.state, m1, path);
        ASSERT_TRUE(out.ok()) << path << ": " << out.error().message();
        if (pre == 0) pre = p.moments_after(0).rbegin()[1].id;
      }
    }
    EXPECT_EQ(read_file(p.dir / "a.txt"), "a.txt, first");
    for (const std::string& bytes : {a2, n2})
      EXPECT_EQ(read_file(*blob_path(p.env.dirs.store, testing::sha256_hex(bytes))), bytes);

    // Undo: the text comes back.
    auto undo = rewind_to_snapshot(*p.env.state, pre);
    ASSERT_TRUE(undo.ok()) << undo.error().message();
    EXPECT_TRUE(undo->failed.empty());
    EXPECT_EQ(read_file(p.dir / "a.txt"), a2);
    EXPECT_EQ(read_file(p.dir / "new.txt"), n2);
  }
}

// A second store into a page already dirty in a shared mapping moves neither the file's times nor
// its size (databases and some editors write so). The safety moment took the file's previous entry
// by its unchanged stamp, and a go-back or put-back replaced it: its last content was in no blob.
// The restore reads the file before it replaces it, finds other bytes than the moment holds, and
// leaves it.
TEST(SharedMapping, AWriteThatMovesNoTimeIsNotReplaced) {
  for (bool go_back : {true, false}) {
    SCOPED_TRACE(go_back ? "go-back" : "put-back");
    testing::SettledTimestamps settled;  // stamps are trusted, as for a file changed long ago
    Protected p;
    const std::string first(8192, '1');
    write_file(p.dir / "db.bin", first);
    write_file(p.dir / "b.txt", "b, first");
    const std::int64_t m1 = p.moment();
    write_file(p.dir / "db.bin", std::string(8192, '2'));
    write_file(p.dir / "b.txt", "b, second");
    const int fd = ::open((p.dir / "db.bin").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* bytes = static_cast<char*>(map);
    bytes[0] = 'x';  // the page's first store: it becomes dirty, and the times move
    p.moment();
    // After the safety moment: a second store into the same page, which moves no time.
    p.env.state->services.after_safety_moment = [&] { bytes[1] = 'y'; };
    if (go_back) {
      auto out = rewind_to_snapshot(*p.env.state, m1);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(out->failed, std::vector<std::string>{"db.bin"});
      EXPECT_EQ(read_file(p.dir / "b.txt"), "b, first");
    } else {
      auto out = restore_one_file(*p.env.state, m1, "db.bin");
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().message(), kNotSavedFirstText);
    }
    EXPECT_EQ(read_file(p.dir / "db.bin").substr(0, 3), "xy2");
    ::munmap(map, 8192);
    ::close(fd);
  }
}

// What a program saves between the restore's last look at a file and the rename that replaces or
// deletes it: an editor's new file renamed over the old one, or an append. The rename used to
// destroy it and the restore answered success. The file is exchanged with its new content (or moved
// aside) in one step and looked at where it went; a save found there is put back.
enum class LastInstant { kSaveRenamedOver, kAppend };
struct LastInstantSave {
  fs::path file;
  LastInstant how = LastInstant::kAppend;
  bool done = false;
};
LastInstantSave g_last_instant;
void save_at_the_last_instant(int, const std::string&) {
  LastInstantSave& s = g_last_instant;
  if (s.done) return;
  s.done = true;
  if (s.how == LastInstant::kAppend) {
    const int fd = ::open(s.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " + appended", 11), 11);
    ::close(fd);
  } else {
    const fs::path part = s.file.parent_path() / "save.part";
    write_file(part, "saved at the last instant");
    ASSERT_EQ(::rename(part.c_str(), s.file.c_str()), 0);
  }
}
struct SaveAtTheLastInstant {
  SaveAtTheLastInstant(fs::path file, LastInstant how) {
    g_last_instant = {std::move(file), how, false};
    blob_restore_testing::set_before_rename(save_at_the_last_instant);
  }
  ~SaveAtTheLastInstant() { blob_restore_testing::set_before_rename(nullptr); }
  SaveAtTheLastInstant(const SaveAtTheLastInstant&) = delete;
  SaveAtTheLastInstant& operator=(const SaveAtTheLastInstant&) = delete;
};

TEST(PutBackAndGoBack, ASaveAtTheLastInstantIsKept) {
  struct Case {
    const char* name;
    bool go_back;
    bool replace;  // a.txt is replaced; else new.txt is deleted
    LastInstant how;
  } cases[] = {
      {"go-back replacing, a save", true, true, LastInstant::kSaveRenamedOver},
      {"go-back replacing, an append", true, true, LastInstant::kAppend},
      {"go-back deleting, a save", true, false, LastInstant::kSaveRenamedOver},
      {"go-back deleting, an append", true, false, LastInstant::kAppend},
      {"put-back replacing, a save", false, true, LastInstant::kSaveRenamedOver},
      {"put-back replacing, an append", false, true, LastInstant::kAppend},
      {"put-back deleting, a save", false, false, LastInstant::kSaveRenamedOver},
      {"put-back deleting, an append", false, false, LastInstant::kAppend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Protected p;
    write_file(p.dir / "a.txt", "a, first");
    const std::int64_t m1 = p.moment();
    const char* path = c.replace ? "a.txt" : "new.txt";
    const std::string current = c.replace ? "a, second" : "new, only in the folder";
    write_file(p.dir / path, current);
    const std::string saved =
        c.how == LastInstant::kAppend ? current + " + appended" : std::string("saved at the last instant");
    {
      SaveAtTheLastInstant save(p.dir / path, c.how);
      if (c.go_back) {
        auto out = rewind_to_snapshot(*p.env.state, m1);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_EQ(out->failed, std::vector<std::string>{path});
      } else {
        auto out = restore_one_file(*p.env.state, m1, path);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message(), kNotSavedFirstText);
      }
      ASSERT_TRUE(g_last_instant.done) << "no rename came";
    }
    EXPECT_EQ(read_file(p.dir / path), saved);
    // Nothing else is left beside it: the new content went, and no temporary stays.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    const std::vector<std::string> expected =
        c.replace ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{"a.txt", "new.txt"};
    EXPECT_EQ(names, expected);
  }
}

// A file that is replaced keeps its permission bits, whatever the moment recorded; one that is gone
// gets the bits it had in the moment.
TEST(PutBackAndGoBack, KeepThePermissionBitsOfTheFileTheyReplace) {
  Protected p;
  const mode_t modes[] = {0600, 0755, 0640, 0700, 0444};
  for (mode_t m : modes) {
    write_file(p.dir / ("put-" + std::to_string(m)), "old");
    write_file(p.dir / ("back-" + std::to_string(m)), "old");
  }
  write_file(p.dir / "gone", "old");
  ASSERT_EQ(::chmod((p.dir / "gone").c_str(), 0604), 0);
  const std::int64_t m1 = p.moment();
  for (mode_t m : modes) {
    for (const char* prefix : {"put-", "back-"}) {
      const fs::path f = p.dir / (prefix + std::to_string(m));
      ::chmod(f.c_str(), 0644);
      write_file(f, "new and different");
      ASSERT_EQ(::chmod(f.c_str(), m), 0);
    }
  }
  fs::remove(p.dir / "gone");

  for (mode_t m : modes) {
    const std::string name = "put-" + std::to_string(m);
    ASSERT_TRUE(restore_one_file(*p.env.state, m1, name).ok()) << name;
    EXPECT_EQ(read_file(p.dir / name), "old");
    EXPECT_EQ(mode_of(p.dir / name), m) << name;
  }
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "gone").ok());
  EXPECT_EQ(mode_of(p.dir / "gone"), 0604u);

  for (mode_t m : modes) ::chmod((p.dir / ("put-" + std::to_string(m))).c_str(), 0644);
  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->failed.empty());
  for (mode_t m : modes) {
    const std::string name = "back-" + std::to_string(m);
    EXPECT_EQ(read_file(p.dir / name), "old");
    EXPECT_EQ(mode_of(p.dir / name), m) << name;
  }
}

// Permission bits of what a restore brings back where nothing stands: each file and folder gets the
// bits it had in the moment. They used to get ordinary ones (0644 and 0755 under the usual umask),
// so private files came back readable by every user of the computer.

// How a test brings a moment back: file by file with put-backs, the whole folder with a go-back,
// or saved as a copy beside the folder.
enum class Way { kPutBack, kGoBack, kCopy };
const char* way_name(Way w) {
  return w == Way::kPutBack ? "put-back" : w == Way::kGoBack ? "go-back" : "copy";
}
constexpr Way kWays[] = {Way::kPutBack, Way::kGoBack, Way::kCopy};

// Brings `moment` back the chosen way (a put-back for each of `files`) and answers the folder that
// holds what came back; a failure fails the test.
fs::path bring_back(Protected& p, Way way, std::int64_t moment, const std::vector<std::string>& files) {
  switch (way) {
    case Way::kPutBack:
      for (const std::string& rel : files) {
        auto out = restore_one_file(*p.env.state, moment, rel);
        EXPECT_TRUE(out.ok()) << rel << ": " << out.error().message();
      }
      return p.dir;
    case Way::kGoBack: {
      auto out = rewind_to_snapshot(*p.env.state, moment);
      EXPECT_TRUE(out.ok()) << out.error().message();
      if (out.ok()) {
        EXPECT_EQ(out->failed, std::vector<std::string>{});
      }
      return p.dir;
    }
    case Way::kCopy: {
      auto db = p.env.db();
      auto out = copy_snapshot_to_new_folder(*db, p.env.dirs.store, moment);
      EXPECT_TRUE(out.ok()) << out.error().message();
      if (!out.ok()) return {};
      EXPECT_EQ(out->failed, std::vector<std::string>{});
      return out->path;
    }
  }
  return {};
}

// An item below a folder: its permission bits and, for a file, its bytes.
struct Item {
  mode_t bits;
  std::string bytes;
  bool operator==(const Item&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << std::oct << "0" << i.bits << std::dec << (i.bytes.empty() ? "" : " \"" + i.bytes + "\"");
}
// Everything below `dir` by relative path. Each folder's bits are read before it is opened to its
// owner (0700), so that an ordinary user can look into folders whose bits close them.
void items_below(const fs::path& dir, const std::string& prefix, std::map<std::string, Item>& out) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string rel = prefix + e.path().filename().string();
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    Item item{static_cast<mode_t>(st.st_mode & 07777), ""};
    if (S_ISDIR(st.st_mode)) {
      out[rel] = item;
      ASSERT_EQ(::chmod(e.path().c_str(), 0700), 0) << e.path();
      items_below(e.path(), rel + "/", out);
      continue;
    }
    if (!(st.st_mode & S_IRUSR)) ::chmod(e.path().c_str(), st.st_mode | S_IRUSR);
    item.bytes = read_file(e.path());
    out[rel] = item;
  }
}
std::map<std::string, Item> items_below(const fs::path& dir) {
  std::map<std::string, Item> out;
  items_below(dir, "", out);
  return out;
}

// The umask for the scope; 022 gives what restores used to give their files and folders.
struct ScopedUmask {
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  mode_t old;
};

// Private files of a moment come back private after a put-back, a go-back and a copy, and a second
// user of the computer can read none of them, while the same user reads what was recorded open. An
// entry recorded before the bits were kept comes back owner-only: nothing tells who else may read it.
TEST(PermissionBits, WhatIsBroughtBackWhereNothingStandsHasTheBitsOfTheMoment) {
  ScopedUmask mask(022);
  struct Recorded {
    const char* name;
    bool before_bits_were_kept;
  } recordings[] = {{"recorded with its bits", false}, {"recorded before bits were kept", true}};
  const std::vector<std::pair<std::string, mode_t>> tree = {
      {"secret.txt", 0600}, {"keys", 0700}, {"keys/id", 0600}, {"run.sh", 0755},
      {"notes.txt", 0644},  {"team", 0750}, {"team/plan", 0640},
  };
  const std::vector<std::string> files = {"keys/id", "notes.txt", "run.sh", "secret.txt", "team/plan"};
  for (const Recorded& r : recordings) {
    for (const Way way : kWays) {
      SCOPED_TRACE(std::string(r.name) + ", " + way_name(way));
      Protected p;
      std::map<std::string, Item> expected;
      std::vector<SnapshotEntry> old_entries;  // the same tree, as a build before bits were kept recorded it
      for (const auto& [rel, bits] : tree) {
        const bool dir = std::find(files.begin(), files.end(), rel) == files.end();
        const std::string bytes = dir ? "" : "the bytes of " + rel;
        if (dir) {
          fs::create_directories(p.dir / rel);
        } else {
          write_file(p.dir / rel, bytes);
        }
        ASSERT_EQ(::chmod((p.dir / rel).c_str(), bits), 0);
        expected[rel] = Item{r.before_bits_were_kept ? (dir ? 0700u : 0600u) : bits, bytes};
        old_entries.push_back(dir ? testing::dir_entry(rel)
                                  : testing::file_entry(rel, p.store(bytes), static_cast<std::int64_t>(bytes.size())));
      }
      const std::int64_t m1 = r.before_bits_were_kept ? p.fabricate(old_entries) : p.moment();
      for (const char* top : {"secret.txt", "keys", "run.sh", "notes.txt", "team"}) fs::remove_all(p.dir / top);

      const fs::path back = bring_back(p, way, m1, files);
      ASSERT_FALSE(back.empty());
      if (testing::running_as_root()) {
        // Another user reaches the folder; the bits alone keep the private items from them.
        for (const fs::path& d : {p.env.root.path(), p.env.home, p.dir, back}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
        testing::as_ordinary_user([&] {
          for (const auto& [rel, item] : expected) {
            const bool others_read = (item.bits & S_IROTH) != 0;
            const auto slash = rel.find('/');
            const bool reachable = slash == std::string::npos || (expected.at(rel.substr(0, slash)).bits & S_IXOTH);
            const UniqueFd fd(::open((back / rel).c_str(), O_RDONLY | O_CLOEXEC));
            EXPECT_EQ(fd.valid(), others_read && reachable) << rel;
          }
        });
      }
      EXPECT_EQ(items_below(back), expected);
    }
  }
}

// Folders whose bits close them to their owner (no writing, or not even entering) come back whole:
// each is made open to its owner, filled, and given its bits once the restore is done with it,
// deepest first. A file's missing parent that the moment has no folder entry for is made private.
// Run as an ordinary user, whom the bits bind (root writes past them).
TEST(PermissionBits, FoldersClosedToTheirOwnerComeBackWholeWithTheirBits) {
  for (const Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    testing::as_ordinary_user([way] {
      Protected p;
      struct Recorded {
        const char* path;
        mode_t bits;
        const char* bytes;  // null for a folder
      } recorded[] = {
          {"ro", 0555, nullptr},        {"ro/a", 0444, "a"},         {"ro/sub", 0500, nullptr},
          {"ro/sub/b", 0640, "b"},      {"closed", 0000, nullptr},   {"closed/c", 0600, "c"},
          {"closed/inner", 0000, nullptr}, {"closed/inner/d", 0000, "d"}, {"loose/deep/f", 0604, "f"},
      };
      std::vector<SnapshotEntry> entries;
      std::map<std::string, Item> expected;
      for (const Recorded& r : recorded) {
        SnapshotEntry e = r.bytes ? testing::file_entry(r.path, p.store(r.bytes), 1) : testing::dir_entry(r.path);
        e.mode = r.bits;
        entries.push_back(std::move(e));
        expected[r.path] = Item{r.bits, r.bytes ? r.bytes : ""};
      }
      // No folder entries for these: a file's parents the moment does not describe.
      expected["loose"] = Item{0700, ""};
      expected["loose/deep"] = Item{0700, ""};
      std::int64_t m1 = 0;
      {
        auto db = p.env.db();
        m1 = testing::write_moment(*db, p.id, now_ms(), entries, "manual");
      }
      // A put-back writes into no folder that is there already: one file for each closed folder.
      std::vector<std::string> put_back = {"closed/inner/d", "loose/deep/f", "ro/sub/b"};
      if (way == Way::kPutBack) {
        expected.erase("ro/a");
        expected.erase("closed/c");
      }
      const fs::path back = bring_back(p, way, m1, put_back);
      ASSERT_FALSE(back.empty());
      EXPECT_EQ(items_below(back), expected);
    });
  }
}

// The hidden temporary of a 243–255-byte name used to pass the 255-byte limit of a name.
TEST(PutBackAndGoBack, NamesUpTo255Bytes) {
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "é";
  const std::string names[] = {std::string(243, 'n'), std::string(255, 'm'), accented + "x"};
  Protected p;
  for (const auto& n : names) write_file(p.dir / n, "first " + n.substr(0, 3));
  const std::int64_t m1 = p.moment();
  for (const auto& n : names) write_file(p.dir / n, "second");

  for (const auto& n : names) {
    auto out = restore_one_file(*p.env.state, m1, n);
    ASSERT_TRUE(out.ok()) << n.size() << ": " << out.error().message();
    EXPECT_EQ(read_file(p.dir / n), "first " + n.substr(0, 3));
    write_file(p.dir / n, "third");
  }
  auto out = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->failed.empty());
  for (const auto& n : names) EXPECT_EQ(read_file(p.dir / n), "first " + n.substr(0, 3));
  EXPECT_EQ(std::distance(fs::directory_iterator(p.dir), fs::directory_iterator()), 3);
}

// "sub//x" and "sub/./x" name sub/x on the disk but no entry of the moment: the lookup missed and
// the put-back deleted the very file the moment holds.
TEST(PutBack, DoubledSlashOrDotComponentIsRefusedBeforeAnyMoment) {
  Protected p;
  write_file(p.dir / "sub" / "x", "kept");
  const std::int64_t m1 = p.moment();
  for (const char* path : {"sub//x", "sub/./x", "sub/x/.", "./sub/x", "sub/x//"}) {
    auto out = restore_one_file(*p.env.state, m1, path);
    ASSERT_FALSE(out.ok()) << path;
    EXPECT_EQ(out.error().message(), kNotInside) << path;
  }
  EXPECT_TRUE(p.moments_after(m1).empty());
  // A trailing "/" passes, finds no file of that name, and deletes nothing.
  auto out = restore_one_file(*p.env.state, m1, "sub/x/");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(read_file(p.dir / "sub" / "x"), "kept");
  EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore", "rewind"}));
}

std::vector<std::string> paths_in(const Db& db, std::int64_t moment) {
  auto entries = load_entries(db, moment);
  EXPECT_TRUE(entries.ok());
  std::vector<std::string> paths;
  if (entries.ok())
    for (const auto& [path, e] : *entries) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Files of the user's named like a restore's temporaries used to be left out of every moment and
// deleted by any put-back or go-back into their folder, and by a start after a cut-off restore.
TEST(Leftovers, AUsersFilesOfTheTemporaryShapeAreRecordedAndKept) {
  const std::vector<std::string> names = {".x.morrowen-7", ".report.docx.morrowen-12", "sub/.é.morrowen-0"};
  Protected p;
  for (const auto& n : names) write_file(p.dir / n, "first " + n);
  write_file(p.dir / "a.txt", "one");
  const std::int64_t m1 = p.moment();
  const std::vector<std::string> all = {".report.docx.morrowen-12", ".x.morrowen-7", "a.txt", "sub",
                                        "sub/.é.morrowen-0"};
  EXPECT_EQ(paths_in(*p.env.db(), m1), all);
  auto latest = [&] { return p.moments_after(m1).back().id; };

  // Putting another file back leaves them, and its "rewind" moment records them.
  write_file(p.dir / "a.txt", "two");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "a.txt").ok());
  for (const auto& n : names) EXPECT_EQ(read_file(p.dir / n), "first " + n);
  EXPECT_EQ(paths_in(*p.env.db(), latest()), all);

  // Putting one of them back, or a go-back that writes one back, writes it while the restore's
  // marker exists: still the user's.
  write_file(p.dir / names[0], "second");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, names[0]).ok());
  EXPECT_EQ(read_file(p.dir / names[0]), "first " + names[0]);
  EXPECT_EQ(paths_in(*p.env.db(), latest()), all);
  write_file(p.dir / names[1], "second");
  write_file(p.dir / "a.txt", "three");
  auto back = rewind_to_snapshot(*p.env.state, m1);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->failed.empty());
  for (const auto& n : names) EXPECT_EQ(read_file(p.dir / n), "first " + n);
  EXPECT_EQ(paths_in(*p.env.db(), latest()), all);
  EXPECT_EQ(p.hash_in(latest(), names[1]), p.hash_in(m1, names[1]));
}

TEST(Leftovers, NameShape) {
  struct Case {
    std::string name;
    bool temporary;
  } cases[] = {
      {".a.txt.morrowen-0", true},
      {".a.morrowen-18446744073709551615", true},
      {".é.morrowen-3", true},
      {"." + std::string(230, 'n') + ".morrowen-7", true},
      {".a.morrowen-2.morrowen-3", true},
      {"a.morrowen-3", false},             // not hidden
      {".morrowen-3", false},              // no name
      {"..morrowen-3", false},
      {".a.morrowen-", false},             // no counter
      {".a.morrowen-3x", false},
      {".a.morrowen--3", false},
      {".a.morrowen-123456789012345678901", false},  // more digits than a counter has
      {".a.Morrowen-3", false},
      {".\xff.morrowen-3", false},         // its own temporaries are always UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(is_restore_temporary_name(c.name), c.temporary) << c.name;

  // Every name a restore gives its temporaries has the shape and fits a name's 255 bytes.
  std::string accented;
  for (int i = 0; i < 127; ++i) accented += "é";
  for (const std::string& name : {std::string("a"), std::string(255, 'n'), accented + "x", std::string(255, '\xff'),
                                  std::string(".hidden"), std::string(".x.morrowen-3")}) {
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{12345}, UINT64_MAX}) {
      const std::string tmp = temporary_sibling_name(name, n);
      EXPECT_LE(tmp.size(), 255u) << name.size() << " " << n;
      EXPECT_TRUE(is_restore_temporary_name(tmp)) << tmp;
      EXPECT_TRUE(tmp.ends_with(".morrowen-" + std::to_string(n))) << tmp;
    }
  }
}

TEST(Leftovers, NoMarkerOutlivesARestore) {
  Protected p;
  write_file(p.dir / "a", "one");
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "a", "two");
  ASSERT_TRUE(restore_one_file(*p.env.state, m1, "a").ok());
  write_file(p.dir / "a", "three");  // "one" is nowhere else to be stored from again
  p.drop_blob(p.hash_in(m1, "a"));
  ASSERT_FALSE(restore_one_file(*p.env.state, m1, "a").ok());
  ASSERT_TRUE(rewind_to_snapshot(*p.env.state, m1).ok());
  const fs::path markers = restore_markers_folder(p.env.dirs.data);
  EXPECT_TRUE(!fs::exists(markers) || fs::is_empty(markers));
}

// Every byte a restore writes is checked against the content's hash, so its "rewind" moment takes
// what it wrote without reading it again, and so does the next moment while the files stay so (and
// were written long enough before it began: see TimestampsTooRecent).
TEST(PutBackAndGoBack, NoMomentReadsAgainWhatTheRestoreWroteAndChecked) {
  testing::SettledTimestamps settled;
  Protected p;
  const std::vector<std::string> files{"a.txt", "sub/b.txt", "big.bin"};
  auto content = [](const std::string& rel, unsigned version) {
    return rel == "big.bin" ? testing::noise(3u << 20, version) : rel + " version " + std::to_string(version);
  };
  for (const auto& f : files) write_file(p.dir / f, content(f, 1));
  const std::int64_t m1 = p.moment();
  for (const auto& f : files) write_file(p.dir / f, content(f, 2));
  p.moment();

  {
    testing::StagedFiles reads;
    ASSERT_TRUE(restore_one_file(*p.env.state, m1, "big.bin").ok());
    EXPECT_EQ(reads.paths(), std::vector<std::string>{});
  }
  {
    const std::int64_t rewind = p.moments_after(m1).back().id;
    auto db = p.env.db();
    const SnapshotEntry e = load_entries(*db, rewind)->at("big.bin");
    struct stat st {};
    ASSERT_EQ(::stat((p.dir / "big.bin").c_str(), &st), 0);
    EXPECT_EQ(e.hash, testing::sha256_hex(content("big.bin", 1)));
    EXPECT_EQ(e.size, st.st_size);
    EXPECT_EQ(e.mtime, mtime_ms_of(st.st_mtim));
    EXPECT_EQ(e.inode, static_cast<std::int64_t>(st.st_ino));
  }
  {
    testing::StagedFiles reads;
    auto out = rewind_to_snapshot(*p.env.state, m1);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_TRUE(out->failed.empty());
    const std::int64_t after = p.moment();
    EXPECT_EQ(reads.paths(), std::vector<std::string>{});
    for (const auto& f : files) EXPECT_EQ(p.hash_in(after, f), testing::sha256_hex(content(f, 1))) << f;
  }
}

// Paths longer than a path may be (4,096 bytes) and trees deeper than the descriptors a process
// may hold: every step goes from folder to folder.
TEST(GoBack, RemovesATreeTooDeepForOnePath) {
  Protected p;
  const std::int64_t empty = p.moment();
  ASSERT_TRUE(testing::make_deep_chain(p.dir, 600, "dddddddd"));  // 5,399 bytes of path
  auto out = rewind_to_snapshot(*p.env.state, empty);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->failed.empty());
  EXPECT_TRUE(fs::is_empty(p.dir));
}

TEST(PutBackAndGoBack, WriteFilesBelowPathsLongerThanThePathLimit) {
  Protected p;
  const std::string folder = testing::chain_path(600, "dddddddd");
  const std::string file = folder + "/f.txt";
  SnapshotEntry dir_entry;
  dir_entry.path = folder;
  dir_entry.kind = "dir";
  SnapshotEntry file_entry;
  file_entry.path = file;
  file_entry.kind = "file";
  file_entry.hash = p.store("deep content");
  file_entry.size = 12;
  const std::int64_t m = p.fabricate({dir_entry, file_entry});

  auto put = restore_one_file(*p.env.state, m, file);
  ASSERT_TRUE(put.ok()) << put.error().message();
  EXPECT_EQ(testing::read_below(p.dir, file), "deep content");

  fs::remove_all(p.dir / "dddddddd");
  auto back = rewind_to_snapshot(*p.env.state, m);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(back->failed.empty());
  EXPECT_EQ(testing::read_below(p.dir, file), "deep content");
}

}  // namespace
}  // namespace morrowen
