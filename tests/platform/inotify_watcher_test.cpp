/*
 * Runs the inotify watcher against real temporary folders and checks what it reports when files
 * and folders change, move, vanish or return. A test starts a watcher with a Recorder's handler,
 * lets set-up events drain, changes the disk and waits for a count with a time bound. The Recorder
 * is the meeting point between the watcher's thread and the test's, so its mutex guards the
 * counts. The last two tests look at what a stopped or failed watcher leaves behind, the final one
 * in a forked child.
 */
#include "platform/inotify_watcher.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "support/proc_counts.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Counts what the watcher reports, per kind, and lets a test wait for a count with a bound.
class Recorder {
 public:
  // The handler holds a bare pointer to this Recorder, so the Recorder must outlive the watcher.
  // The tests declare it first, and reverse destruction order then ends the watcher before it.
  FsEventHandler handler() {
    return [this](FsEventKind k) {
      std::lock_guard<std::mutex> l(m_);
      ++counts_[static_cast<std::size_t>(k)];
      cv_.notify_all();
    };
  }
  int count(FsEventKind k) {
    std::lock_guard<std::mutex> l(m_);
    return counts_[static_cast<std::size_t>(k)];
  }
  // Locks once per kind, so the sum is a consistent total only when events have stopped arriving.
  int changes() { return count(FsEventKind::create) + count(FsEventKind::modify) + count(FsEventKind::remove); }
  void reset() {
    std::lock_guard<std::mutex> l(m_);
    counts_.fill(0);
  }
  // True when `k` was reported at least `n` times within the bound.
  bool wait_for(FsEventKind k, int n = 1, std::chrono::milliseconds bound = 5s) {
    std::unique_lock<std::mutex> l(m_);
    // The predicate is checked before sleeping, so an event that arrived before this call counts
    // too. That is why the counts have to be reset before the action under test, not after it.
    return cv_.wait_for(l, bound, [&] { return counts_[static_cast<std::size_t>(k)] >= n; });
  }
  bool wait_for_change(std::chrono::milliseconds bound = 5s) {
    std::unique_lock<std::mutex> l(m_);
    // Reads slots 0 to 2 directly, so it depends on the numeric order of FsEventKind.
    return cv_.wait_for(l, bound, [&] { return counts_[0] + counts_[1] + counts_[2] > 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Indexed by the numeric value of the kind, which must stay below 6.
  std::array<int, 6> counts_{};
};

// Returns null after recording the failure. ADD_FAILURE does not end the test, so callers assert
// on the result before going on.
std::unique_ptr<FsWatcher> start(const fs::path& root, Recorder& rec) {
  auto w = inotify_watcher_factory().watch(root, rec.handler());
  if (!w.ok()) {
    ADD_FAILURE() << w.error().message();
    return nullptr;
  }
  return std::move(w).value();
}

// Lets the watcher thread drain what the set-up produced, then forgets it.
void settle(Recorder& rec) {
  // A fixed pause, not a handshake: an event arriving after the reset would be counted towards the
  // next wait.
  std::this_thread::sleep_for(50ms);
  rec.reset();
}

TEST(InotifyWatcher, RefusesWhatIsNotAnExistingFolder) {
  TempDir t;
  testing::write_file(t.path() / "file.txt", "x");
  struct Case {
    const char* name;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"missing", t.path() / "nope", "No such file or directory (os error 2)"},
      {"a file", t.path() / "file.txt", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    auto w = inotify_watcher_factory().watch(c.path, rec.handler());
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().message(), "cannot watch " + c.path.string() + ": " + c.reason) << c.name;
  }
}

TEST(InotifyWatcher, ReportsEachKindOfChange) {
  TempDir t;
  fs::create_directories(t.path() / "sub");
  testing::write_file(t.path() / "sub" / "old.txt", "old");
  testing::write_file(t.path() / "keep.txt", "keep");
  Recorder rec;
  auto w = start(t.path(), rec);
  ASSERT_TRUE(w);
  settle(rec);

  struct Case {
    const char* name;
    std::function<void()> act;
    FsEventKind expect;
  } cases[] = {
      {"create a file", [&] { testing::write_file(t.path() / "new.txt", "n"); }, FsEventKind::create},
      {"write into a file in a subfolder",
       [&] {
         std::ofstream f(t.path() / "sub" / "old.txt", std::ios::app);
         f << "more";
       },
       FsEventKind::modify},
      {"change permissions", [&] { fs::permissions(t.path() / "keep.txt", fs::perms::owner_read | fs::perms::owner_write); },
       FsEventKind::modify},
      {"remove a file", [&] { fs::remove(t.path() / "sub" / "old.txt"); }, FsEventKind::remove},
      {"rename a file (gone)", [&] { fs::rename(t.path() / "keep.txt", t.path() / "kept.txt"); }, FsEventKind::remove},
      {"rename a file (appears)", [&] { fs::rename(t.path() / "kept.txt", t.path() / "keep.txt"); },
       FsEventKind::create},
      {"an excluded name still counts", [&] { testing::write_file(t.path() / ".DS_Store", "x"); }, FsEventKind::create},
  };
  for (const auto& c : cases) {
    rec.reset();
    c.act();
    EXPECT_TRUE(rec.wait_for(c.expect)) << c.name;
  }
}

TEST(InotifyWatcher, WatchesFoldersThatAppearLater) {
  TempDir t;
  Recorder rec;
  auto w = start(t.path(), rec);
  ASSERT_TRUE(w);

  fs::create_directories(t.path() / "a" / "b" / "c");
  // Returns at the first create, perhaps for "a" alone; the pause in settle gives the watcher time
  // to get down to "c".
  ASSERT_TRUE(rec.wait_for(FsEventKind::create));
  settle(rec);
  testing::write_file(t.path() / "a" / "b" / "c" / "deep.txt", "d");
  EXPECT_TRUE(rec.wait_for(FsEventKind::create)) << "a file three new levels down";

  // A tree moved in from outside is watched, subfolders included.
  TempDir outside;
  fs::create_directories(outside.path() / "tree" / "inner");
  // The rename moves the whole tree in one step, with no separate event for "inner", so the
  // watcher has to walk the arriving folder to find it.
  fs::rename(outside.path() / "tree", t.path() / "tree");
  ASSERT_TRUE(rec.wait_for(FsEventKind::create));
  settle(rec);
  testing::write_file(t.path() / "tree" / "inner" / "f.txt", "f");
  EXPECT_TRUE(rec.wait_for(FsEventKind::create)) << "inside a folder that was moved in";
}

TEST(InotifyWatcher, ForgetsFoldersMovedOutAndDoesNotFollowLinks) {
  TempDir t, outside;
  fs::create_directories(t.path() / "leaving" / "inner");
  fs::create_directories(outside.path() / "target");
  fs::create_directory_symlink(outside.path() / "target", t.path() / "link");
  Recorder rec;
  auto w = start(t.path(), rec);
  ASSERT_TRUE(w);

  // An inotify watch follows the folder itself, not its path, so it would keep reporting from the
  // new place unless dropped.
  fs::rename(t.path() / "leaving", outside.path() / "left");
  ASSERT_TRUE(rec.wait_for(FsEventKind::remove));
  settle(rec);

  testing::write_file(outside.path() / "left" / "inner" / "x.txt", "x");
  testing::write_file(outside.path() / "target" / "y.txt", "y");
  // Absence cannot be waited for, so the test gives stray events 200 ms to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.changes(), 0) << "changes outside the folder were reported";
}

TEST(InotifyWatcher, ReportsTheFolderGoingAwayAndWatchesItAgainWhenItComesBack) {
  TempDir t;
  // The watched root sits one level below the temporary folder, so it can be deleted and recreated
  // while its parent stays.
  fs::path root = t.path() / "watched";
  fs::create_directories(root / "sub");
  Recorder rec;
  auto w = start(root, rec);
  ASSERT_TRUE(w);

  fs::remove_all(root);
  ASSERT_TRUE(rec.wait_for(FsEventKind::remove));
  settle(rec);

  fs::create_directories(root / "again");
  ASSERT_TRUE(rec.wait_for(FsEventKind::create, 1, 5s)) << "the folder came back";
  settle(rec);
  testing::write_file(root / "again" / "z.txt", "z");
  EXPECT_TRUE(rec.wait_for(FsEventKind::create)) << "changes in the new folder are reported";
}

TEST(InotifyWatcher, AFloodOfChangesIsReportedWithoutFallingBehind) {
  TempDir t;
  Recorder rec;
  auto w = start(t.path(), rec);
  ASSERT_TRUE(w);
  for (int d = 0; d < 20; ++d) {
    fs::path dir = t.path() / ("d" + std::to_string(d));
    fs::create_directory(dir);
    // 20 folders of 250 files make 5000 files.
    for (int i = 0; i < 250; ++i) testing::write_file(dir / ("f" + std::to_string(i)), "x");
  }
  ASSERT_TRUE(rec.wait_for_change());
  // The watcher keeps up (or reports an overflow); either way it still answers afterwards.
  settle(rec);
  // Uses the last folder created, the one whose watch is added latest.
  testing::write_file(t.path() / "d19" / "last", "x");
  EXPECT_TRUE(rec.wait_for(FsEventKind::create));
}

TEST(InotifyWatcher, StoppingLeavesNoDescriptorOrThreadBehind) {
  TempDir t;
  fs::create_directories(t.path() / "a" / "b");
  auto before = testing::proc_counts();
  // Each round destroys its watcher, so one leaked descriptor per round would add up to 50.
  for (int i = 0; i < 50; ++i) {
    Recorder rec;
    auto w = start(t.path(), rec);
    ASSERT_TRUE(w);
  }
  EXPECT_EQ(testing::proc_counts(), before);
}

// The kernel's watch limit, lowered inside a private user namespace so nothing else is affected:
// the start fails with the limit's text and gives back every watch it had already taken.
TEST(InotifyWatcher, WatchLimitFailsTheStartAndKeepsNothing) {
  TempDir t;
  // With the root, "small" and "one" this makes 16 + 3 = 19 folders, far above the limit of 4 set
  // below.
  for (int i = 0; i < 8; ++i) fs::create_directories(t.path() / ("d" + std::to_string(i)) / "inner");
  fs::create_directories(t.path() / "small" / "one");

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The child takes the namespace and the lowered limit with it when it exits, and sends its
  // verdict back as one letter.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipefd[0]);
    // Ends the child without running destructors, so its copy of the TempDir does not delete the
    // folder the parent still owns.
    auto report = [&](char code) {
      (void)!::write(pipefd[1], &code, 1);
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWUSER) != 0) report('s');
    {
      // The kernel refuses an unprivileged write to gid_map until setgroups is denied, so this
      // comes first.
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << ::getuid() << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << ::getgid() << " 1";
      std::ofstream limit("/proc/sys/user/max_inotify_watches");
      limit << "4";
      // The buffered text reaches the kernel only here, so a refusal shows in the stream state
      // after closing.
      limit.close();
      if (!limit) report('s');
    }
    auto before = testing::proc_counts();
    Recorder rec;
    auto w = inotify_watcher_factory().watch(t.path(), rec.handler());
    if (w.ok()) report('w');
    if (w.error().message() != kTooManyWatchesText) report('m');
    // The failed result is still alive here, so the counts match only if the failing start cleaned
    // up by itself.
    if (testing::proc_counts() != before) report('l');
    // The failed start gave its watches back: a small folder (2 watches) fits under the limit.
    auto small = inotify_watcher_factory().watch(t.path() / "small", rec.handler());
    if (!small.ok()) report('k');
    report('0');
  }
  ::close(pipefd[1]);
  // Stays '?' if the child dies before reporting: with the parent's write end closed, the read
  // meets end of file instead of blocking, and the last check fails.
  char code = '?';
  (void)!::read(pipefd[0], &code, 1);
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (code == 's') GTEST_SKIP() << "no private user namespace here";
  EXPECT_NE(code, 'w') << "the start succeeded above the limit";
  EXPECT_NE(code, 'm') << "wrong text";
  EXPECT_NE(code, 'l') << "a descriptor or thread stayed behind";
  EXPECT_NE(code, 'k') << "the failed start kept its watches";
  EXPECT_EQ(code, '0');
}

}  // namespace
}  // namespace morrowen
