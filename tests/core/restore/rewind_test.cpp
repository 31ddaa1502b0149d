// Go-back and the folders it works in: folders the safety moment could not look into, and folders
// that leave their place while the go-back writes or deletes in them.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/index.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/restore.h"
#include "core/store/blob_restore.h"
#include "core/moments/snapshot.h"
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

// A protected folder "F" in the test's home.
using Protected = testing::ProtectedFolder;

// The files below `dir` and their contents, hidden names left out (a restore's temporaries).
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().native()[0] == '.' || !e.is_regular_file()) continue;
    out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

void chmod_or_fail(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// Folders the safety moment could not list keep what is in them, and the go-back says so. Run as an
// ordinary user: root lists every folder.
TEST(GoBackUnseen, FoldersThatCouldNotBeListedAreReported) {
  testing::as_ordinary_user([] {
    Protected p;
    write_file(p.dir / "top.txt", "top, first");
    fs::create_directories(p.dir / "locked");
    write_file(p.dir / "f", "f was a file");
    const std::int64_t m1 = p.moment();

    write_file(p.dir / "top.txt", "top, changed");
    // In the moment, now holding what the moment lacks, and not listable.
    write_file(p.dir / "locked" / "new.txt", "only here");
    // Not in the moment, not empty, not listable: it cannot go.
    write_file(p.dir / "gone" / "x.txt", "x");
    // Not in the moment, empty, not listable: it goes.
    fs::create_directories(p.dir / "empty");
    // Listable but not searchable: its items are seen by name only.
    write_file(p.dir / "listonly" / "y.txt", "y");
    // Where the moment has a file, a folder that cannot be listed: the write reports it, once.
    fs::remove(p.dir / "f");
    write_file(p.dir / "f" / "z.txt", "z");
    // Kept by what moments never record: stays without a word, as always.
    write_file(p.dir / "kept" / ".DS_Store", "finder state");
    write_file(p.dir / "node_modules" / "m.js", "m");
    for (const char* d : {"locked", "gone", "empty", "f", "node_modules"}) chmod_or_fail(p.dir / d, 0300);
    chmod_or_fail(p.dir / "listonly", 0600);

    auto out = rewind_to_snapshot(*p.env.state, m1);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->failed, (std::vector<std::string>{"f", "gone", "listonly/y.txt", "locked"}));
    EXPECT_EQ(read_file(p.dir / "top.txt"), "top, first");
    EXPECT_FALSE(fs::exists(p.dir / "empty"));
    EXPECT_TRUE(fs::exists(p.dir / "kept" / ".DS_Store"));
    for (const char* d : {"locked", "gone", "f", "node_modules", "listonly"}) chmod_or_fail(p.dir / d, 0700);
    EXPECT_EQ(read_file(p.dir / "locked" / "new.txt"), "only here");
    EXPECT_EQ(read_file(p.dir / "gone" / "x.txt"), "x");
    EXPECT_EQ(read_file(p.dir / "listonly" / "y.txt"), "y");
    EXPECT_EQ(read_file(p.dir / "f" / "z.txt"), "z");
  });
}

// When the folder itself cannot be listed, the safety moment holds nothing of it: nothing changes.
TEST(GoBackUnseen, AFolderThatCannotBeListedIsLeftAsItIs) {
  testing::as_ordinary_user([] {
    Protected p;
    write_file(p.dir / "a.txt", "first");
    const std::int64_t m1 = p.moment();
    write_file(p.dir / "a.txt", "second");
    write_file(p.dir / "new.txt", "new");
    chmod_or_fail(p.dir, 0300);

    auto out = rewind_to_snapshot(*p.env.state, m1);
    chmod_or_fail(p.dir, 0700);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(),
              "the current version couldn’t be saved first, so nothing was changed: Permission denied (os error 13)");
    EXPECT_EQ(p.kinds_after(m1), (std::vector<std::string>{"pre-restore"}));
    EXPECT_EQ(files_below(p.dir), (std::map<std::string, std::string>{{"a.txt", "second"}, {"new.txt", "new"}}));
  });
}

// What the seam does to "sub" while the go-back runs.
enum class Away { kRenamed, kRenamedAndLinked };

struct Mover {
  fs::path folder;     // the protected folder
  fs::path moved;      // where "sub" goes
  std::string prefix;  // set off by the count-th change of a path that starts with it
  Away how = Away::kRenamed;
  int count = 1;
  bool done = false;
  std::map<std::string, std::string> at_move{};  // what "sub" held when it left
};
// The go-back's hook (Services::before_change): moves "sub" away at the chosen change.
void move_sub(Mover& m, std::string_view rel) {
  if (m.done || !rel.starts_with(m.prefix) || --m.count > 0) return;
  m.done = true;
  fs::rename(m.folder / "sub", m.moved);
  if (m.how == Away::kRenamedAndLinked) fs::create_directory_symlink(m.moved, m.folder / "sub");
  m.at_move = files_below(m.moved);
}

void move_sub_on(AppState& state, Mover& m) {
  state.services.before_change = [&m](std::string_view rel) { move_sub(m, rel); };
}

// A folder renamed out of the protected folder while the go-back writes into it gets nothing more:
// the file whose bytes were on their way is reported, and later files of that folder go to a folder
// made anew at its path, or, where a link now stands there, are reported.
TEST(GoBackPlacement, NothingIsWrittenIntoAFolderThatLeft) {
  for (const Away how : {Away::kRenamed, Away::kRenamedAndLinked}) {
    SCOPED_TRACE(how == Away::kRenamed ? "renamed" : "renamed, a link in its place");
    Protected p;
    // Five files: the go-back writes them on one thread, in path order.
    for (const char* f : {"sub/a", "sub/b", "sub/c", "sub/d", "top"}) write_file(p.dir / f, std::string("first ") + f);
    const std::int64_t m1 = p.moment();
    for (const char* f : {"sub/a", "sub/b", "sub/c", "sub/d", "top"}) write_file(p.dir / f, std::string("now ") + f);

    Mover mover{p.dir, p.env.root.path() / "moved", "sub/b", how};
    Result<RewindOutcome> out = Error("not run");
    move_sub_on(*p.env.state, mover);
    out = rewind_to_snapshot(*p.env.state, m1);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(mover.done) << "the folder was never moved";
    // sub/a was written before the folder left, and went with it.
    EXPECT_EQ(mover.at_move, (std::map<std::string, std::string>{
                                 {"a", "first sub/a"}, {"b", "now sub/b"}, {"c", "now sub/c"}, {"d", "now sub/d"}}));
    EXPECT_EQ(files_below(mover.moved), mover.at_move);
    EXPECT_EQ(read_file(p.dir / "top"), "first top");
    if (how == Away::kRenamed) {
      EXPECT_EQ(out->failed, (std::vector<std::string>{"sub/b"}));
      EXPECT_EQ(files_below(p.dir / "sub"),
                (std::map<std::string, std::string>{{"c", "first sub/c"}, {"d", "first sub/d"}}));
    } else {
      EXPECT_EQ(out->failed, (std::vector<std::string>{"sub/b", "sub/c", "sub/d"}));
      EXPECT_TRUE(fs::is_symlink(p.dir / "sub"));
    }
  }
}

// The same while the go-back deletes: what left the folder is out of its reach.
TEST(GoBackPlacement, NothingIsDeletedFromAFolderThatLeft) {
  for (const Away how : {Away::kRenamed, Away::kRenamedAndLinked}) {
    SCOPED_TRACE(how == Away::kRenamed ? "renamed" : "renamed, a link in its place");
    Protected p;
    write_file(p.dir / "top", "top");
    const std::int64_t m1 = p.moment();
    for (const char* f : {"sub/a", "sub/b", "sub/c", "sub/d"}) write_file(p.dir / f, std::string("now ") + f);

    // Set off by the second deletion in "sub", once the first one has opened the folder.
    Mover mover{p.dir, p.env.root.path() / "moved", "sub/", how, 2};
    Result<RewindOutcome> out = Error("not run");
    move_sub_on(*p.env.state, mover);
    out = rewind_to_snapshot(*p.env.state, m1);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(mover.done) << "the folder was never moved";
    EXPECT_EQ(mover.at_move.size(), 3u);
    EXPECT_EQ(files_below(mover.moved), mover.at_move);
    if (how == Away::kRenamed) {
      EXPECT_TRUE(out->failed.empty());
      EXPECT_FALSE(fs::exists(p.dir / "sub"));
    } else {
      // A link stands at the path: what is behind it cannot be looked at from here.
      std::vector<std::string> left;
      for (const auto& [name, bytes] : mover.at_move) left.push_back("sub/" + name);
      EXPECT_EQ(out->failed, left);
      EXPECT_TRUE(fs::is_symlink(p.dir / "sub"));
    }
    EXPECT_EQ(read_file(p.dir / "top"), "top");
  }
}

// A folder that leaves its place at the last instant: "sub" is renamed out of the protected folder
// just before a file's new content takes its place in it, or just before a file in it is moved
// aside to be deleted. The file used to be written into the folder at its new place, or deleted
// from it, and nothing was listed. It is put back as it was there, and listed.
struct LastInstantMove {
  fs::path folder;
  fs::path moved;
  std::string name_prefix;  // of the temporary whose rename sets it off
  bool done = false;
};
LastInstantMove g_move;
void move_sub_before_rename(int, const std::string& tmp) {
  if (g_move.done || !tmp.starts_with(g_move.name_prefix)) return;
  g_move.done = true;
  fs::rename(g_move.folder / "sub", g_move.moved);
}

TEST(GoBackPlacement, AFileWhoseFolderLeftAtTheLastInstantIsPutBackAndListed) {
  for (const bool writing : {true, false}) {
    SCOPED_TRACE(writing ? "writing" : "deleting");
    Protected p;
    write_file(p.dir / "top", "first top");
    if (writing)
      for (const char* f : {"sub/a", "sub/b", "sub/c"}) write_file(p.dir / f, std::string("first ") + f);
    const std::int64_t m1 = p.moment();
    for (const char* f : {"sub/a", "sub/b", "sub/c", "top"}) write_file(p.dir / f, std::string("now ") + f);

    g_move = {p.dir, p.env.root.path() / "moved", ".b.morrowen-"};
    blob_restore_testing::set_before_rename(move_sub_before_rename);
    auto out = rewind_to_snapshot(*p.env.state, m1);
    blob_restore_testing::set_before_rename(nullptr);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(g_move.done) << "the folder was never moved";
    EXPECT_EQ(out->failed, std::vector<std::string>{"sub/b"});
    EXPECT_EQ(read_file(p.dir / "top"), "first top");
    const auto moved = files_below(g_move.moved);
    ASSERT_EQ(moved.count("b"), 1u);
    EXPECT_EQ(moved.at("b"), "now sub/b");
    // Nothing of the restore's is left in the folder that left, hidden or not.
    for (const auto& e : fs::directory_iterator(g_move.moved))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    if (writing) {
      // sub/a went before the folder left; sub/c went into the folder made anew at its path.
      EXPECT_EQ(moved, (std::map<std::string, std::string>{
                           {"a", "first sub/a"}, {"b", "now sub/b"}, {"c", "now sub/c"}}));
      EXPECT_EQ(files_below(p.dir / "sub"), (std::map<std::string, std::string>{{"c", "first sub/c"}}));
    }
  }
}

// The same for a put-back: its file's folder is renamed out of the protected folder just before the
// file's new content takes its place (over the file there, or where none stands), or just before the
// file is moved aside to be deleted. The put-back used to write into, or delete from, the folder at
// its new place and answer success. It fails now, and the folder that left holds what it held.
TEST(PutBackPlacement, AFileWhoseFolderLeftAtTheLastInstantIsLeftAsItWas) {
  enum class Op { kReplace, kWriteNew, kDelete };
  struct Case {
    const char* name;
    Op op;
  } cases[] = {{"replacing a file", Op::kReplace}, {"writing where none stands", Op::kWriteNew},
               {"deleting", Op::kDelete}};
  for (const bool named : {false, true}) {
    blob_restore_testing::set_named_temporaries(named);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (named ? ", named temporaries" : ""));
      Protected p;
      write_file(p.dir / "top", "top");
      if (c.op != Op::kDelete) write_file(p.dir / "sub" / "b", "first b");
      fs::create_directories(p.dir / "sub");
      const std::int64_t m1 = p.moment();
      write_file(p.dir / "sub" / "a", "now a");
      if (c.op == Op::kWriteNew) {
        fs::remove(p.dir / "sub" / "b");
      } else {
        write_file(p.dir / "sub" / "b", "now b");
      }
      const auto before = files_below(p.dir / "sub");

      g_move = {p.dir, p.env.root.path() / "moved", ".b.morrowen-"};
      blob_restore_testing::set_before_rename(move_sub_before_rename);
      auto out = restore_one_file(*p.env.state, m1, "sub/b");
      blob_restore_testing::set_before_rename(nullptr);
      EXPECT_TRUE(g_move.done) << "the folder was never moved";
      EXPECT_EQ(out.ok() ? "put back" : out.error().message(),
                "the file’s folder was moved while the file was put back, so nothing was changed");
      EXPECT_EQ(p.kinds_after(m1), std::vector<std::string>{"pre-restore"});
      EXPECT_EQ(files_below(g_move.moved), before);
      // Nothing of the put-back's is left where the folder went, hidden or not.
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(g_move.moved)) names.push_back(e.path().filename().string());
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (c.op == Op::kWriteNew ? std::vector<std::string>{"a"} : std::vector<std::string>{"a", "b"}));
      EXPECT_FALSE(fs::exists(p.dir / "sub"));
      EXPECT_EQ(read_file(p.dir / "top"), "top");
    }
  }
  blob_restore_testing::set_named_temporaries(false);
}

// A data disk that fills up after the safety moment: the go-back or put-back changes the folder,
// then its "rewind" moment cannot be recorded. It used to answer the database's error, no `preId`,
// for a folder it had changed. It answers what it did now; only a job that changed nothing fails.
// The data folder lies on a small tmpfs of its own, mounted in a mount namespace of a child
// process; the protected folder stays on the test's disk.
TEST(FullDataDisk, AChangedFolderIsAnsweredWhateverBecomesOfTheRewindMoment) {
  enum class Job { kGoBack, kPutBack, kGoBackChangingNothing };
  struct Case {
    const char* name;
    Job job;
  } cases[] = {
      {"go-back", Job::kGoBack},
      {"put-back", Job::kPutBack},
      {"go-back that changes nothing", Job::kGoBackChangingNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir work;
    const fs::path disk = work / "disk";
    fs::create_directories(disk);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=16m") != 0)
        ::_exit(77);
      // In a function of its own, so that a failed assertion ends it, never the child's test.
      [&] {
        testing::ScopedEnv tmpdir("TMPDIR", disk.string());  // the home and its data folder
        Protected p(work / "F");
        write_file(p.dir / "a.txt", "a, first");
        const std::int64_t m1 = p.moment();
        if (c.job != Job::kGoBackChangingNothing) {
          write_file(p.dir / "a.txt", "a, second");
          write_file(p.dir / "new.txt", "new");
        }
        const fs::path filler = p.env.dirs.data / "filler";
        p.env.state->services.after_safety_moment = [&] {
          const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
          const std::string block(1 << 16, 'f');
          while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
          }
          ::close(fd);
        };
        std::int64_t pre = 0;
        if (c.job == Job::kPutBack) {
          auto out = restore_one_file(*p.env.state, m1, "a.txt");
          ASSERT_TRUE(out.ok()) << out.error().message();
          EXPECT_EQ(out->path, (p.dir / "a.txt").string());
          EXPECT_EQ(read_file(p.dir / "new.txt"), "new");
          pre = p.moments_after(m1).at(0).id;
        } else {
          auto out = rewind_to_snapshot(*p.env.state, m1);
          if (c.job == Job::kGoBack) {
            ASSERT_TRUE(out.ok()) << out.error().message();
            EXPECT_TRUE(out->failed.empty());
            pre = out->pre_id;
            EXPECT_FALSE(fs::exists(p.dir / "new.txt"));
          } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().message(), "database or disk is full");
          }
        }
        EXPECT_EQ(read_file(p.dir / "a.txt"), "a, first");
        // The safety moment is there to undo the change; the "rewind" moment is not.
        EXPECT_EQ(p.kinds_after(m1), std::vector<std::string>{"pre-restore"});
        if (pre != 0) {
          EXPECT_EQ(pre, p.moments_after(m1).at(0).id);
        }
      }();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
  }
}

}  // namespace
}  // namespace morrowen
