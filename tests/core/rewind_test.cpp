// Go-back and the folders it works in: folders the safety moment could not look into.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/index.h"
#include "core/restore.h"
#include "core/snapshot.h"
#include "support/as_user.h"
#include "support/home_env.h"
#include "support/moments.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;

// A protected folder "F" in the test's home.
struct Protected {
  HomeEnv env;
  fs::path dir = env.home / "F";
  std::int64_t id = 0;

  Protected() {
    fs::create_directories(dir);
    id = testing::insert_test_folder(*env.db(), dir.string());
  }
  std::int64_t moment() {
    auto m = take_snapshot(env.app, id, "manual", std::nullopt);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? *m : 0;
  }
  std::vector<std::string> kinds_after(std::int64_t after) {
    auto db = env.db();
    auto st = db->prepare("SELECT kind FROM snapshots WHERE id > ? ORDER BY id");
    st->bind(1, after);
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->col_text(0));
    return out;
  }
};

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

}  // namespace
}  // namespace morrowen
