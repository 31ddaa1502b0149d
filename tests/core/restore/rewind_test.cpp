// Go-back and the folders it works in: folders the safety moment could not look into, and folders
// that leave their place while the go-back writes or deletes in them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index/index.h"
#include "core/restore/restore.h"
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

}  // namespace
}  // namespace morrowen
