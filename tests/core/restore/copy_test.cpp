#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "core/store/blob_restore.h"
#include "core/restore/restore.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "support/as_user.h"
#include "support/moments.h"
#include "support/deep_tree.h"
#include "support/home_env.h"
#include "support/temp_dir.h"
#include "support/protected_folder.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;

// Local time two hours ahead of UTC, without daylight saving, whatever zone data is installed.
class FixedZone {
 public:
  FixedZone() {
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "XXX-2", 1);
    ::tzset();
  }
  ~FixedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  FixedZone(const FixedZone&) = delete;
  FixedZone& operator=(const FixedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

std::int64_t utc_ms(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

TEST(CopyName, LocalTimeWithADotBetweenHourAndMinute) {
  FixedZone zone;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t taken_at;
    const char* name;
  } cases[] = {
      {utc_ms(2025, 5, 3, 12, 5), "Thesis (Morrowen copy, 2025-05-03 14.05)"},
      {utc_ms(2025, 5, 3, 12, 5) + 59'999, "Thesis (Morrowen copy, 2025-05-03 14.05)"},
      {utc_ms(2024, 12, 31, 23, 0), "Thesis (Morrowen copy, 2025-01-01 01.00)"},
      {-1, "Thesis (Morrowen copy, 1970-01-01 01.59)"},  // one ms before the epoch, rounded down
      {kMax, "Thesis (Morrowen copy, )"},
      {kMin, "Thesis (Morrowen copy, )"},
  };
  for (const auto& c : cases) EXPECT_EQ(copy_folder_name("Thesis", c.taken_at), c.name) << c.taken_at;
}

// A copy's name is a file name: at most 255 bytes, the number of a taken name included. A longer
// folder name is cut on a character boundary; one that fits is kept whole.
TEST(CopyName, LongFolderNamesAreCutToFitTheNameLimit) {
  FixedZone zone;
  const std::int64_t at = utc_ms(2025, 5, 3, 12, 5);
  const std::string tail = " (Morrowen copy, 2025-05-03 14.05)";
  std::string e_acute, emoji;
  for (int i = 0; i < 150; ++i) e_acute += "é";
  for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x93\x81";
  struct Case {
    const char* name;
    std::string folder;
    std::uint64_t number;
    std::string expected;
  } cases[] = {
      {"fits exactly", std::string(255 - tail.size(), 'a'), 1, std::string(255 - tail.size(), 'a') + tail},
      {"one byte over", std::string(256 - tail.size(), 'a'), 1, std::string(255 - tail.size(), 'a') + tail},
      {"numbered", std::string(255 - tail.size(), 'a'), 2, std::string(253 - tail.size(), 'a') + tail + " 2"},
      {"numbered high", std::string(300, 'a'), 12345, std::string(249 - tail.size(), 'a') + tail + " 12345"},
      {"two-byte characters", e_acute, 1, e_acute.substr(0, 220) + tail},
      {"four-byte characters", emoji, 3, emoji.substr(0, 216) + tail + " 3"},
      {"short, numbered", "Thesis", 2, "Thesis" + tail + " 2"},
  };
  for (const auto& c : cases) {
    const std::string got = copy_folder_name(c.folder, at, c.number);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), 255u) << c.name;
  }
  // Without a time text the name has more room.
  EXPECT_EQ(copy_folder_name(std::string(300, 'b'), std::numeric_limits<std::int64_t>::max()),
            std::string(255 - 18, 'b') + " (Morrowen copy, )");
}

struct CopyEnv : FixedZone, testing::ProtectedFolder {
  explicit CopyEnv(const fs::path& folder) : ProtectedFolder(folder, "A label") {}

  std::string expected_name(std::int64_t moment_id, const std::string& folder_name, std::uint64_t number = 1) {
    auto db = env.db();
    auto st = db->prepare("SELECT taken_at FROM snapshots WHERE id = ?");
    st->bind(1, moment_id);
    EXPECT_TRUE(*st->step());
    return copy_folder_name(folder_name, *st->col_int(0), number);
  }
  Result<RestoreOutcome> copy(std::int64_t moment_id) {
    auto db = env.db();
    return copy_snapshot_to_new_folder(*db, env.dirs.store, moment_id);
  }
  std::int64_t moment_count() {
    auto db = env.db();
    auto st = db->prepare("SELECT COUNT(*) FROM snapshots");
    EXPECT_TRUE(*st->step());
    return *st->col_int(0);
  }
};

TEST(Copy, BesideTheFolderNumberedWhileTaken) {
  testing::TempDir place;
  CopyEnv c(place.path() / "Thesis");
  write_file(c.dir / "a.txt", "alpha");
  write_file(c.dir / "d" / "e" / "b.txt", "beta");
  fs::create_directories(c.dir / "empty");
  const std::int64_t m = c.moment();
  write_file(c.dir / "a.txt", "changed since");
  const std::int64_t moments = c.moment_count();

  const std::string name = c.expected_name(m, "Thesis");
  EXPECT_NE(name.find("(Morrowen copy, 2"), std::string::npos) << name;
  for (const std::string& suffix : {std::string(), std::string(" 2"), std::string(" 3")}) {
    auto out = c.copy(m);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const fs::path expected = place.path() / (name + suffix);
    EXPECT_EQ(out->path, expected.string());
    EXPECT_FALSE(out->overwritten);
    EXPECT_TRUE(out->failed.empty());
    EXPECT_EQ(read_file(expected / "a.txt"), "alpha");
    EXPECT_EQ(read_file(expected / "d" / "e" / "b.txt"), "beta");
    EXPECT_TRUE(fs::is_directory(expected / "empty"));
  }
  // The protected folder is untouched and nothing is recorded.
  EXPECT_EQ(read_file(c.dir / "a.txt"), "changed since");
  EXPECT_EQ(c.moment_count(), moments);
}

// A folder named with 226 bytes or more could not be copied at all: its copy's name passed the
// 255-byte limit ("File name too long").
TEST(Copy, FolderWithALongNameIsCopiedUnderAShortenedName) {
  std::string accented;
  for (int i = 0; i < 113; ++i) accented += "é";
  for (const std::string& folder_name : {std::string(226, 'd'), std::string(255, 'd'), accented}) {
    testing::TempDir place;
    CopyEnv c(place.path() / folder_name);
    write_file(c.dir / "a.txt", "alpha");
    const std::int64_t m = c.moment();
    std::vector<std::string> names;
    for (std::uint64_t n : {1, 2, 3}) {
      auto out = c.copy(m);
      ASSERT_TRUE(out.ok()) << folder_name.size() << ": " << out.error().message();
      EXPECT_TRUE(out->failed.empty());
      EXPECT_EQ(read_file(fs::path(out->path) / "a.txt"), "alpha");
      const fs::path made = out->path;
      EXPECT_EQ(made.parent_path(), place.path());
      EXPECT_EQ(made.filename().string(), c.expected_name(m, folder_name, n));
      names.push_back(made.filename().string());
    }
    EXPECT_LE(names[0].size(), 255u);
    EXPECT_TRUE(names[2].ends_with(") 3")) << names[2];
  }
}

TEST(Copy, IntoDesktopWhenTheParentIsGone) {
  testing::TempDir place;
  CopyEnv c(place.path() / "gone" / "Notes");
  write_file(c.dir / "n.txt", "note");
  const std::int64_t m = c.moment();
  fs::remove_all(place.path() / "gone");
  ASSERT_FALSE(fs::exists(c.env.home / "Desktop"));

  auto out = c.copy(m);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const fs::path expected = c.env.home / "Desktop" / c.expected_name(m, "Notes");
  EXPECT_EQ(out->path, expected.string());
  EXPECT_EQ(read_file(expected / "n.txt"), "note");
}

TEST(Copy, EmptyMomentGivesAnEmptyFolder) {
  testing::TempDir place;
  CopyEnv c(place.path() / "Blank");
  const std::int64_t m = c.moment();
  auto out = c.copy(m);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->failed.empty());
  EXPECT_TRUE(fs::is_directory(out->path));
  EXPECT_TRUE(fs::is_empty(out->path));
}

TEST(Copy, MissingBlobsAreListedRelativeAndSorted) {
  testing::TempDir place;
  CopyEnv c(place.path() / "P");
  for (const char* f : {"z.txt", "B.txt", "sub/a.txt", "keep.txt"}) write_file(c.dir / f, std::string("bytes of ") + f);
  const std::int64_t m = c.moment();
  {
    auto db = c.env.db();
    auto entries = load_entries(*db, m);
    for (const char* f : {"z.txt", "B.txt", "sub/a.txt"}) fs::remove(*blob_path(c.env.dirs.store, *entries->at(f).hash));
  }
  auto out = c.copy(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->failed, (std::vector<std::string>{"B.txt", "sub/a.txt", "z.txt"}));
  EXPECT_EQ(read_file(fs::path(out->path) / "keep.txt"), "bytes of keep.txt");
  EXPECT_FALSE(fs::exists(fs::path(out->path) / "z.txt"));
}

TEST(Copy, UnknownMoment) {
  testing::TempDir place;
  CopyEnv c(place.path() / "P");
  auto out = c.copy(777);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "that moment no longer exists");
}


TEST(Copy, DamagedBlobIsListedAndTheRestIsWritten) {
  testing::TempDir place;
  CopyEnv c(place.path() / "P");
  write_file(c.dir / "good.txt", "good");
  write_file(c.dir / "sub" / "bad.txt", "will be damaged");
  const std::int64_t m = c.moment();
  std::string bad_hash;
  {
    auto db = c.env.db();
    bad_hash = *load_entries(*db, m)->at("sub/bad.txt").hash;
  }
  write_file(*blob_path(c.env.dirs.store, bad_hash), "will be damagedX");
  auto out = c.copy(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->failed, (std::vector<std::string>{"sub/bad.txt"}));
  EXPECT_EQ(read_file(fs::path(out->path) / "good.txt"), "good");
  EXPECT_TRUE(fs::is_empty(fs::path(out->path) / "sub")) << "neither the damaged copy nor its temporary";
  EXPECT_FALSE(blob_exists(c.env.dirs.store, bad_hash));
  EXPECT_EQ(set_aside_copies(c.env.dirs.store, bad_hash).value().size(), 1u);
}

// A moment can name paths longer than a path may be: the copy is written folder by folder.
TEST(Copy, WritesPathsLongerThanThePathLimit) {
  testing::TempDir place;
  CopyEnv c(place.path() / "P");
  write_file(c.dir / "seed", "deep content");
  const std::int64_t seed = c.moment();
  const std::string deep = testing::chain_path(600, std::string(8, 'd'));
  std::int64_t m = 0;
  {
    auto db = c.env.db();
    const std::string hash = *load_entries(*db, seed)->at("seed").hash;
    m = testing::write_moment(*db, c.id, 5, {testing::file_entry(deep + "/f.txt", hash, 12, 0, 0)});
  }
  auto out = c.copy(m);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_TRUE(out->failed.empty());
  EXPECT_EQ(testing::read_below(out->path, deep + "/f.txt"), "deep content");
}

// Everything below `dir` as it is on the disk, links not followed: kind and permission bits, the
// bytes of files, the targets of links.
std::map<std::string, std::string> state_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) v += " " + read_file(e.path());
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(e.path()).string();
    out[e.path().lexically_relative(dir).string()] = v;
  }
  return out;
}

// Runs the copy's hook for the duration of a test.
struct FolderHook {
  explicit FolderHook(std::function<void(const fs::path&, bool)> hook) { copy_testing::set_folder_hook(std::move(hook)); }
  ~FolderHook() { copy_testing::set_folder_hook({}); }
  FolderHook(const FolderHook&) = delete;
  FolderHook& operator=(const FolderHook&) = delete;
};

// What appears at the copy's name, or in place of the folder it made there, in the last instant.
struct Intruder {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& place, CopyEnv& c)> put;
  bool needs_root = false;
};

const Intruder kIntruders[] = {
    {"another user's empty folder",
     [](const fs::path& at, const fs::path&, CopyEnv&) {
       fs::create_directory(at);
       testing::hand_to_ordinary_user(at);
     },
     true},
    {"a link to a folder of the user's",
     [](const fs::path& at, const fs::path& place, CopyEnv&) { fs::create_directory_symlink(place / "victim", at); }},
    {"a link to where nothing is yet",
     [](const fs::path& at, const fs::path& place, CopyEnv&) {
       fs::create_directory_symlink(place / "victim" / "new", at);
     }},
    {"the protected folder itself",
     [](const fs::path& at, const fs::path&, CopyEnv& c) { fs::rename(c.dir, at); }},
};

// Copies a moment of "Thesis" while `in` puts something at the copy's first name: just before the
// copy makes its folder there, or (`after_made`) in place of the folder just made, which goes
// elsewhere. The copy must go to the next number and leave everything else as it was then.
void copy_past(const Intruder& in, bool after_made) {
  SCOPED_TRACE(in.name);
  testing::TempDir place;
  CopyEnv c(place.path() / "Thesis");
  write_file(c.dir / "a.txt", "alpha");
  write_file(place / "victim" / "private.txt", "the user's own");
  const std::int64_t m = c.moment();
  write_file(c.dir / "a.txt", "the folder now");
  const fs::path first = place.path() / c.expected_name(m, "Thesis");
  const std::string second = c.expected_name(m, "Thesis", 2);
  std::map<std::string, std::string> then;
  {
    bool done = false;
    FolderHook hook([&](const fs::path& candidate, bool made) {
      if (made != after_made || candidate != first || done) return;
      done = true;
      if (made) fs::rename(candidate, place / "made away");
      in.put(candidate, place.path(), c);
      then = state_below(place.path());
    });
    auto out = c.copy(m);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->path, (place.path() / second).string());
    EXPECT_EQ(read_file(fs::path(out->path) / "a.txt"), "alpha");
  }
  auto now = state_below(place.path());
  std::erase_if(now, [&](const auto& kv) { return kv.first.starts_with(second); });
  EXPECT_EQ(now, then) << "something was written into what was put there";
}

// The name is taken by making the folder: a name that exists by then, whatever is there, gets the
// next number, and nothing is written into what is there. The copy used to look first and make the
// folder (or find one) afterwards, so what appeared in between got the copy.
TEST(Copy, WhatAppearsAtTheNameJustBeforeTheFolderIsMadeGetsNothing) {
  for (const Intruder& in : kIntruders) {
    if (!in.needs_root || testing::running_as_root()) copy_past(in, false);
  }
}

// The folder made is opened without following a link, and written into only while it is a folder
// of the user's with nothing in it: one renamed away and replaced by something else in the instant
// between is left as it is, and the copy goes to the next number.
TEST(Copy, WhatTakesThePlaceOfTheNewFolderGetsNothing) {
  for (const Intruder& in : kIntruders) {
    if (!in.needs_root || testing::running_as_root()) copy_past(in, true);
  }
}

// The copy's own folder takes the bits of the protected folder as it is now: the files in it were
// kept from other users by that folder, so the copy opens them to nobody the folder did not. One
// that cannot be reached any more gives a private copy. The copy's folder used to get ordinary bits
// (0755 under the usual umask). A read-only folder's copy is read-only with everything in it: run
// as an ordinary user, whom the bits bind.
TEST(Copy, ItsFolderTakesTheBitsOfTheProtectedFolder) {
  struct Case {
    const char* name;
    mode_t folder;
    bool moved_away;
    mode_t copy;
  } cases[] = {
      {"private", 0700, false, 0700},   {"shared with its group", 0750, false, 0750},
      {"read-only", 0555, false, 0555}, {"moved away", 0755, true, 0700},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::as_ordinary_user([&k] {
      const mode_t old_mask = ::umask(022);
      testing::TempDir place;
      CopyEnv c(place.path() / "Thesis");
      write_file(c.dir / "sub" / "a.txt", "alpha");
      ASSERT_EQ(::chmod(c.dir.c_str(), k.folder), 0);
      const std::int64_t m = c.moment();
      if (k.moved_away) fs::rename(c.dir, place / "Elsewhere");
      auto out = c.copy(m);
      ::umask(old_mask);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(fs::path(out->path).parent_path(), place.path());
      EXPECT_TRUE(out->failed.empty());
      struct stat st {};
      ASSERT_EQ(::lstat(out->path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, k.copy) << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(read_file(fs::path(out->path) / "sub" / "a.txt"), "alpha");
    });
  }
}

// Where the folder's parent is gone, the copy goes to the Desktop: never through a link that
// another user left there in its place.
TEST(Copy, NeverThroughAnotherUsersLinkAtTheDesktop) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to give a link to another user";
  testing::TempDir place;
  CopyEnv c(place.path() / "gone" / "Notes");
  write_file(c.dir / "n.txt", "note");
  const std::int64_t m = c.moment();
  fs::remove_all(place.path() / "gone");
  fs::create_directories(place / "victim");
  fs::create_directory_symlink(place / "victim", c.env.home / "Desktop");
  ASSERT_EQ(::lchown((c.env.home / "Desktop").c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser), 0);

  auto out = c.copy(m);
  EXPECT_FALSE(out.ok()) << out->path;
  EXPECT_TRUE(fs::is_empty(place / "victim"));
}

}  // namespace
}  // namespace morrowen
