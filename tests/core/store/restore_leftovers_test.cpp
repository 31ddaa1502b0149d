#include "core/store/restore_leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/store/blob_restore.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/cut_off_restores.h"
#include "core/restore/restore.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "support/as_user.h"
#include "support/home_env.h"
#include "support/moments.h"
#include "support/temp_dir.h"
#include "support/protected_folder.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;

// Whether a restore's temporaries are anonymous until named just before the rename, or created
// under their names, as on a volume without anonymous files.
enum class Temporaries { kAnonymous, kNamed };
const char* name_of(Temporaries t) { return t == Temporaries::kAnonymous ? "anonymous" : "named"; }

// A protected folder, "F" under the test's home unless given.
struct Protected : testing::ProtectedFolder {
  using testing::ProtectedFolder::ProtectedFolder;
  std::vector<std::string> paths_in(std::int64_t moment_id) {
    auto entries = load_entries(*env.db(), moment_id);
    EXPECT_TRUE(entries.ok());
    std::vector<std::string> paths;
    if (entries.ok())
      for (const auto& [path, e] : *entries) paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  fs::path marker() const { return restore_markers_folder(env.dirs.data) / std::to_string(id); }
  // The names of the temporary shape directly in the folder, less `users`.
  std::vector<std::string> temporaries(const std::vector<std::string>& users = {}) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (is_restore_temporary_name(n) && std::find(users.begin(), users.end(), n) == users.end()) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs `restore` in a child process that ends, as a kill would end it, the moment its first
// temporary is about to be renamed over its target: the marker and that temporary stay behind.
void cut_off_before_rename(Temporaries how, const std::function<void()>& restore) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    blob_restore_testing::set_named_temporaries(how == Temporaries::kNamed);
    blob_restore_testing::set_before_rename([](int, const std::string&) { ::_exit(0); });
    restore();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the restore never came to a rename";
}

struct timespec ctime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ctim;
}
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Waits until the file system's clock has passed the change time of `p`, so that a change made
// next gives it another change time on any volume, however coarse its clock.
void wait_past_change_of(const fs::path& p, const fs::path& scratch) {
  const struct timespec t = ctime_of(p);
  const fs::path probe = scratch / "clock-probe";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    write_file(probe, "tick");
    const bool past = later(ctime_of(probe), t);
    fs::remove(probe);
    if (past) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < deadline);
  ADD_FAILURE() << "the clock of the file system never passed " << p;
}

// A put-back cut off just before its rename leaves its temporary, complete, and its marker. Until
// the next start the temporary is left out of moments; the start removes it. A file of the same
// name shape that a user made, before or after the crash, or a leftover the user has since written
// to, is theirs: recorded, and never removed.
TEST(Leftovers, TheStartRemovesOnlyWhatACutOffRestoreListed) {
  enum class After { kNothing, kRewrittenInPlace, kReplaced, kRecordCutOff };
  const struct {
    const char* name;
    After after;
    bool removed;
  } cases[] = {
      {"left as it was", After::kNothing, true},
      {"rewritten in place by the user", After::kRewrittenInPlace, false},
      {"replaced by a new file of the same name", After::kReplaced, false},
      {"its first record cut off by the kill", After::kRecordCutOff, false},
  };
  for (Temporaries how : {Temporaries::kAnonymous, Temporaries::kNamed}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name_of(how)) + ", " + c.name);
      Protected p;
      const std::string before = ".diary.txt.morrowen-1";  // the user's, from before the restore
      const std::string after = ".ideas.morrowen-2";       // the user's, written after the crash
      write_file(p.dir / "diary.txt", "first");
      write_file(p.dir / before, "the user's, before");
      const std::int64_t m1 = p.moment();
      write_file(p.dir / "diary.txt", "second");

      cut_off_before_rename(how, [&] { (void)restore_one_file(*p.env.state, m1, "diary.txt"); });
      const auto left = p.temporaries({before});
      ASSERT_EQ(left.size(), 1u);
      const fs::path leftover = p.dir / left[0];
      EXPECT_EQ(read_file(leftover), "first");
      EXPECT_EQ(read_file(p.dir / "diary.txt"), "second");

      // Between the crash and the next start.
      wait_past_change_of(leftover, p.env.root.path());
      switch (c.after) {
        case After::kNothing:
          break;
        case After::kRewrittenInPlace: {
          const int fd = ::open(leftover.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::write(fd, "the user's, rewritten", 21), 21);
          ::close(fd);
          break;
        }
        case After::kReplaced:
          write_file(p.env.root.path() / "saved", "the user's, rewritten");
          fs::rename(p.env.root.path() / "saved", leftover);
          break;
        case After::kRecordCutOff: {
          const std::string text = read_file(p.marker());
          const std::size_t record = text.find("\nt ");
          ASSERT_NE(record, std::string::npos);
          fs::resize_file(p.marker(), record + 6);
          break;
        }
      }
      write_file(p.dir / after, "the user's, new");

      std::vector<std::string> recorded = {before, after, "diary.txt"};
      if (!c.removed) recorded.push_back(left[0]);
      std::sort(recorded.begin(), recorded.end());
      EXPECT_EQ(p.paths_in(p.moment()), recorded);

      EXPECT_EQ(clean_after_cut_off_restores(p.env.dirs.data), c.removed ? 1u : 0u);
      EXPECT_EQ(fs::exists(leftover), !c.removed);
      if (c.after == After::kRewrittenInPlace || c.after == After::kReplaced) {
        EXPECT_EQ(read_file(leftover), "the user's, rewritten");
      }
      EXPECT_EQ(read_file(p.dir / before), "the user's, before");
      EXPECT_EQ(read_file(p.dir / after), "the user's, new");
      EXPECT_EQ(read_file(p.dir / "diary.txt"), "second");
      EXPECT_FALSE(fs::exists(p.marker()));
    }
  }
}

// Without a start in between, the next restore into the folder removes what a cut-off one left,
// before it writes anything: its "pre-restore" walk leaves it out and reports it.
TEST(Leftovers, ARestoreRemovesWhatACutOffOneLeft) {
  for (Temporaries how : {Temporaries::kAnonymous, Temporaries::kNamed}) {
    for (bool go_back : {false, true}) {
      SCOPED_TRACE(std::string(name_of(how)) + (go_back ? ", go-back" : ", put-back"));
      Protected p;
      const std::string users = ".k.morrowen-3";
      write_file(p.dir / "f.txt", "one");
      write_file(p.dir / "sub" / "g.txt", "one");
      write_file(p.dir / users, "the user's");
      const std::int64_t m1 = p.moment();
      write_file(p.dir / "f.txt", "two");
      write_file(p.dir / "sub" / "g.txt", "two");
      cut_off_before_rename(how, [&] { (void)rewind_to_snapshot(*p.env.state, m1); });
      std::vector<std::string> left = p.temporaries({users});
      for (const auto& e : fs::directory_iterator(p.dir / "sub")) {
        const std::string n = e.path().filename().string();
        if (is_restore_temporary_name(n)) left.push_back("sub/" + n);
      }
      ASSERT_EQ(left.size(), 1u);

      std::int64_t pre = 0;
      if (go_back) {
        auto out = rewind_to_snapshot(*p.env.state, m1);
        ASSERT_TRUE(out.ok()) << out.error().message();
        EXPECT_TRUE(out->failed.empty());
        pre = out->pre_id;
      } else {
        ASSERT_TRUE(restore_one_file(*p.env.state, m1, "f.txt").ok());
        pre = *p.env.db()->query_int("SELECT MAX(id) FROM snapshots WHERE kind = 'pre-restore'");
      }
      EXPECT_FALSE(fs::exists(p.dir / left[0]));
      const auto in_pre = p.paths_in(pre);
      EXPECT_EQ(std::count(in_pre.begin(), in_pre.end(), left[0]), 0);
      EXPECT_EQ(read_file(p.dir / users), "the user's");
      EXPECT_EQ(read_file(p.dir / "f.txt"), "one");
      EXPECT_FALSE(fs::exists(p.marker()));
    }
  }
}

// Markers that list nothing: that of an earlier build (the folder's path alone), and any that
// cannot be read as a marker. Files of the temporary shape written after them are the user's.
TEST(Leftovers, AMarkerThatListsNothingRemovesNothing) {
  const struct {
    const char* name;
    std::string (*text)(const fs::path& folder);
  } markers[] = {
      {"an earlier build's", [](const fs::path& f) { return f.string(); }},
      {"empty", [](const fs::path&) { return std::string(); }},
      {"the header alone", [](const fs::path&) { return std::string("morrowen restore marker 2\n"); }},
      {"not a marker", [](const fs::path&) { return std::string("t 14:.a.morrowen-1 1 2 3 4 5\n"); }},
  };
  for (const auto& m : markers) {
    SCOPED_TRACE(m.name);
    Protected p;
    write_file(p.dir / "a.txt", "the user's");
    fs::create_directories(p.marker().parent_path());
    write_file(p.marker(), m.text(p.dir));
    wait_past_change_of(p.marker(), p.env.root.path());
    const std::vector<std::string> names = {".a.morrowen-1", ".a.txt.morrowen-0", "sub/.b.morrowen-7"};
    for (const auto& n : names) write_file(p.dir / n, "the user's, written after the marker");

    EXPECT_EQ(p.paths_in(p.moment()), (std::vector<std::string>{".a.morrowen-1", ".a.txt.morrowen-0", "a.txt", "sub",
                                                               "sub/.b.morrowen-7"}));
    EXPECT_EQ(clean_after_cut_off_restores(p.env.dirs.data), 0u);
    for (const auto& n : names) EXPECT_EQ(read_file(p.dir / n), "the user's, written after the marker") << n;
    EXPECT_FALSE(fs::exists(p.marker()));
  }
}

// A go-back killed at any point: after the next start no temporary that it listed is left, every
// file holds either its old or its new content, and the markers are gone.
TEST(Leftovers, AKilledGoBackLeavesNothingListedAfterTheNextStart) {
  const char* files[] = {"one.bin", "two.bin", "three.bin", "four.bin"};
  for (Temporaries how : {Temporaries::kAnonymous, Temporaries::kNamed}) {
    SCOPED_TRACE(name_of(how));
    Protected p;
    const std::string big(12 << 20, 'a');
    for (const char* f : files) write_file(p.dir / f, big + f);
    const std::int64_t m1 = p.moment();
    for (const char* f : files) write_file(p.dir / f, std::string("small ") + f);
    p.moment();

    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      blob_restore_testing::set_named_temporaries(how == Temporaries::kNamed);
      auto out = rewind_to_snapshot(*p.env.state, m1);
      ::_exit(out.ok() ? 0 : 1);
    }
    // Killed once the marker lists a temporary: while the next file is written, most often.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      listed = fs::exists(p.marker(), ec) && read_file(p.marker()).find("\nt ") != std::string::npos;
      int status = 0;
      if (!listed && ::waitpid(child, &status, WNOHANG) == child) break;
      if (!listed) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    if (!listed) GTEST_SKIP() << "the go-back ended before it listed a temporary";

    const auto marked = restore_marker_temporaries(p.env.dirs.data, p.id);
    ASSERT_TRUE(marked.has_value());
    const UniqueFd dir_fd(::open(p.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> ours, unlisted;
    for (const auto& t : p.temporaries())
      (is_restore_leftover(dir_fd.get(), t, *marked) ? ours : unlisted).push_back(t);

    EXPECT_EQ(clean_after_cut_off_restores(p.env.dirs.data), ours.size());
    EXPECT_EQ(p.temporaries(), unlisted);
    EXPECT_TRUE(fs::is_empty(restore_markers_folder(p.env.dirs.data)));
    for (const char* f : files) {
      const std::string now = read_file(p.dir / f);
      EXPECT_TRUE(now == big + f || now == std::string("small ") + f) << f << " holds " << now.size() << " bytes";
    }
  }
}

// The temporaries of shape anywhere below `dir`, by relative path.
std::vector<std::string> temporaries_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (is_restore_temporary_name(e.path().filename().string())) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A go-back of a few hundred files killed at many points, each time from inside it: its own hook
// kills the process on one of its threads while the other threads are wherever they are (between
// naming a temporary and listing it, between an exchange and a deletion, ...). An anonymous
// temporary used to be listed only once it had its name, and the threads queue on the marker in
// between: most kills left temporaries that no marker listed, which no start removed and the next
// moment recorded as added. Now after the next start no temporary is left, the next moment records
// none, and every file holds one of its versions.
TEST(Leftovers, AGoBackKilledAnywhereLeavesNoTemporaryAfterTheNextStart) {
  Protected p;
  constexpr int kFolders = 10;
  constexpr int kPerFolder = 30;
  auto rel_of = [](int f, int i) { return "d" + std::to_string(f) + "/f" + std::to_string(i) + ".bin"; };
  auto content = [](const std::string& rel, int version) {
    return "version " + std::to_string(version) + " of " + rel + "\n" + testing::noise(1024, version);
  };
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kPerFolder; ++i) write_file(p.dir / rel_of(f, i), content(rel_of(f, i), 1));
  const std::int64_t m1 = p.moment();

  constexpr int kRounds = 12;
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int version = round + 2;
    for (int f = 0; f < kFolders; ++f)
      for (int i = 0; i < kPerFolder; ++i) write_file(p.dir / rel_of(f, i), content(rel_of(f, i), version));
    for (int i = 0; i < 20; ++i) write_file(p.dir / "extra" / ("x" + std::to_string(i)), "extra");
    p.moment();

    // Killed at the kill_at-th change: a removal early on, a file write later.
    const int kill_at = 1 + (round * 29) % (kFolders * kPerFolder);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::atomic<int> changes{0};
      p.env.state->services.before_change = [&](std::string_view) {
        if (++changes == kill_at) ::kill(::getpid(), SIGKILL);
      };
      (void)rewind_to_snapshot(*p.env.state, m1);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ++kills;

    clean_after_cut_off_restores(p.env.dirs.data);
    EXPECT_EQ(temporaries_below(p.dir), std::vector<std::string>{});
    for (const std::string& path : p.paths_in(p.moment())) EXPECT_FALSE(path.find(".morrowen-") != std::string::npos) << path;
    for (int f = 0; f < kFolders; ++f) {
      for (int i = 0; i < kPerFolder; ++i) {
        const std::string rel = rel_of(f, i);
        const std::string now = read_file(p.dir / rel);
        EXPECT_TRUE(now == content(rel, 1) || now == content(rel, version)) << rel;
      }
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(kills, kRounds - 1) << "the go-backs ended before their kills";
}

// What a kill leaves right after a file was moved out of its place (exchanged with its new content,
// or moved aside to be deleted), before its deletion: the file at the temporary name, which the
// marker lists with the file's own identity, so the next start removes it. And a file moved aside
// that cannot go back because something new took its name: both stay, the marker's record of it
// cancelled, so no start removes it.
TEST(Leftovers, WhatIsMovedOutOfItsPlaceIsListedBeforeTheMove) {
  enum class Step { kReplacedThenKilled, kDeletedThenKilled, kNameTakenMeanwhile };
  const struct {
    const char* name;
    Step step;
  } cases[] = {
      {"exchanged with the new content, then killed", Step::kReplacedThenKilled},
      {"moved aside to be deleted, then killed", Step::kDeletedThenKilled},
      {"moved aside, and a new file took its name", Step::kNameTakenMeanwhile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Protected p;
    write_file(p.dir / "a.txt", "the user's a.txt");
    write_file(p.env.root.path() / "source", "the moment's a.txt");
    const std::string h =
        store_file(p.env.root.path() / "source", p.env.dirs.store, p.env.dirs.thumbs).value().hash;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RestoreMarker marker(p.env.dirs.data, p.id);
      marker.begin(p.dir);
      const UniqueFd dir_fd(::open(p.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat checked {};
      if (::fstatat(dir_fd.get(), "a.txt", &checked, AT_SYMLINK_NOFOLLOW) != 0) ::_exit(3);
      const auto killed = [] { ::kill(::getpid(), SIGKILL); return Status{}; };
      if (c.step == Step::kReplacedThenKilled) {
        BlobWriteOptions options;
        options.marker = &marker;
        options.after_replace = killed;
        (void)write_blob_at(p.env.dirs.store, h, dir_fd.get(), "a.txt", options);
      } else if (c.step == Step::kDeletedThenKilled) {
        (void)remove_checked(dir_fd.get(), "a.txt", checked, &marker, killed);
      } else {
        const Status s = remove_checked(dir_fd.get(), "a.txt", checked, &marker, [&] {
          write_file(p.dir / "a.txt", "a new a.txt");
          return Status(Error("refused"));
        });
        ::_exit(s.ok() ? 4 : 0);  // the marker stays, as after a kill
      }
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool killed = c.step != Step::kNameTakenMeanwhile;
    ASSERT_TRUE(killed ? WIFSIGNALED(status) : WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto left = p.temporaries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(read_file(p.dir / left[0]), "the user's a.txt");

    EXPECT_EQ(clean_after_cut_off_restores(p.env.dirs.data), killed ? 1u : 0u);
    EXPECT_EQ(p.temporaries().size(), killed ? 0u : 1u);
    switch (c.step) {
      case Step::kReplacedThenKilled:
        EXPECT_EQ(read_file(p.dir / "a.txt"), "the moment's a.txt");
        break;
      case Step::kDeletedThenKilled:
        EXPECT_FALSE(fs::exists(p.dir / "a.txt"));
        break;
      case Step::kNameTakenMeanwhile:
        EXPECT_EQ(read_file(p.dir / "a.txt"), "a new a.txt");
        EXPECT_EQ(read_file(p.dir / left[0]), "the user's a.txt");
        break;
    }
  }
}

// The start reaches a cut-off restore's folder once and walks and cleans it from there. Another
// user who swaps a link to a folder of the owner's in at its path meanwhile has that folder neither
// walked nor changed; the leftover in the folder reached goes, wherever that folder was moved.
TEST(Leftovers, TheStartCleansTheFolderItReached) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  testing::TempDir srv;
  ASSERT_EQ(::chmod(srv.path().c_str(), 0777), 0);  // a team's folder, writable by its members
  Protected p(srv / "proj");
  write_file(p.dir / "sub" / "diary.txt", "first");
  const std::int64_t m1 = p.moment();
  write_file(p.dir / "sub" / "diary.txt", "second");
  cut_off_before_rename(Temporaries::kAnonymous, [&] { (void)restore_one_file(*p.env.state, m1, "sub/diary.txt"); });
  const auto left = temporaries_below(p.dir);
  ASSERT_EQ(left.size(), 1u);

  const fs::path work = p.env.home / "work";
  write_file(work / "sub" / "notes.txt", "the owner's notes");
  const fs::path moved = srv / "proj.old";
  leftovers_testing::set_folder_reached_hook([&](const fs::path& folder) {
    EXPECT_EQ(folder, p.dir);
    testing::as_ordinary_user([&] {
      fs::rename(p.dir, moved);
      fs::create_directory_symlink(work, p.dir);
    });
  });
  const std::size_t removed = clean_after_cut_off_restores(p.env.dirs.data);
  leftovers_testing::set_folder_reached_hook(nullptr);
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(temporaries_below(moved), std::vector<std::string>{});
  EXPECT_EQ(read_file(moved / "sub" / "diary.txt"), "second");
  EXPECT_EQ(temporaries_below(work), std::vector<std::string>{});
  EXPECT_EQ(read_file(work / "sub" / "notes.txt"), "the owner's notes");
  EXPECT_FALSE(fs::exists(p.marker()));
}

// Records of a marker: one name may hold the records of two files (a temporary and the file it
// replaced); a later record of the same file replaces its earlier one; a cancel forgets the name,
// and a record after it lists it again.
TEST(Leftovers, MarkerRecordsOfOneName) {
  Protected p;
  write_file(p.dir / "one", "1");
  write_file(p.dir / "two", "2");
  const UniqueFd one(::open((p.dir / "one").c_str(), O_RDONLY | O_CLOEXEC));
  const UniqueFd two(::open((p.dir / "two").c_str(), O_RDONLY | O_CLOEXEC));
  const auto proof_one = proof_of(one.get(), false);
  if (!proof_one) GTEST_SKIP() << "this volume keeps no birth times";
  const std::string tmp = ".x.morrowen-1";
  {
    RestoreMarker marker(p.env.dirs.data, p.id);
    marker.begin(p.dir);
    marker.list(tmp, proof_one);
    marker.list(tmp, proof_of(two.get(), false));
    marker.list(tmp, proof_of(one.get(), true));  // replaces the first
    marker.list(".y.morrowen-2", proof_one);
    marker.cancel(".y.morrowen-2");
    marker.list(".z.morrowen-3", proof_one);
    marker.cancel(".z.morrowen-3");
    marker.list(".z.morrowen-3", proof_of(two.get(), false));
    // Read back while the restore runs, as the next restore would read a cut-off one's.
    const auto listed = restore_marker_temporaries(p.env.dirs.data, p.id);
    ASSERT_TRUE(listed.has_value());
    ASSERT_NE(listed->find(tmp), nullptr);
    EXPECT_EQ(*listed->find(tmp), (std::vector<TemporaryProof>{*proof_of(one.get(), true), *proof_of(two.get(), false)}));
    EXPECT_EQ(listed->find(".y.morrowen-2"), nullptr);
    ASSERT_NE(listed->find(".z.morrowen-3"), nullptr);
    EXPECT_EQ(*listed->find(".z.morrowen-3"), std::vector<TemporaryProof>{*proof_of(two.get(), false)});
  }
}

}  // namespace
}  // namespace morrowen
