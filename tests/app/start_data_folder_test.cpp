// The start uses a data folder only when it and everything the start makes, opens or empties in it
// are the user's own folders and files, reached without following a link. Anything else ends the
// start with a sentence naming the item, before the lock file is made, "store/tmp" emptied, the
// index opened or the markers read: nothing in the data folder, or wherever a link there leads,
// changes. Where a second user of the machine is needed, the test acts as uid 65534 (as_user.h).

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/setup_core.h"
#include "core/base/runtime.h"
#include "core/index/index.h"
#include "support/as_user.h"
#include "support/home_env.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::kOrdinaryUser;
using testing::read_file;
using testing::running_as_root;
using testing::write_file;

// Everything at and below `p` as lstat sees it, links not followed: type, mode, owner, size,
// modification time, and a file's bytes or a link's target. Equal trees mean nothing was changed.
std::map<std::string, std::string> tree(const fs::path& p) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& item) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) != 0) return;
    std::string& line = out[item.lexically_relative(p).string()];
    line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) line += " " + read_file(item);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(item).string();
  };
  add(p);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    add(it->path());
  }
  return out;
}

std::string user_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : "";
}

std::string refusal(const fs::path& item, const std::string& why) {
  return "“" + item.string() + "” " + why + ". Morrowen didn’t start; move it out of the way, then start Morrowen again.";
}

std::string another_user() {
  const std::string name = user_name(kOrdinaryUser);
  return "belongs to another user" + (name.empty() ? std::string() : " (" + name + ")");
}

// The start-up steps without a GUI, over a temporary home.
struct StartDataFolder : ::testing::Test {
  testing::TempDir root;
  fs::path home = root.path() / "home";
  fs::path data = home / ".morrowen";
  testing::ScopedEnv home_var{"HOME", home.string()};
  testing::CountingWatcherFactory watchers;
  std::unique_ptr<AppState> state;
  Runtime runtime{Runtime::Options{.workers = 2}};
  App app;
  int handed_over = 0;

  StartDataFolder() {
    fs::create_directories(home);
    app.runtime = &runtime;
    app.fs_watchers = &watchers;
  }
  ~StartDataFolder() override {
    if (state) state->watchers.lock()->clear();
    runtime.shutdown();
  }
  Status start() {
    return setup_core(app, [this](std::unique_ptr<AppState> s) -> AppState& {
      ++handed_over;
      state = std::move(s);
      return *state;
    });
  }
  // The home as a team's shared machine may have it: the group of the second user may write into
  // it, and the second user may reach it.
  void share_home() {
    ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(home.c_str(), 0, kOrdinaryUser), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0770), 0);
  }
};

// Another member of the group made the data folder before the owner's first start, open to all, with
// "store" leading into the owner's project: the start empties nothing there and makes nothing in it.
TEST_F(StartDataFolder, AnotherUsersDataFolderIsRefusedAndNothingIsTouched) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  share_home();
  const fs::path project = root.path() / "project";
  write_file(project / "tmp" / "work.txt", "the owner's work");
  write_file(project / "plan.txt", "the owner's plan");
  testing::as_ordinary_user([&] {
    ASSERT_EQ(::mkdir(data.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
    fs::create_directory_symlink(project, data / "store");
  });
  const auto data_before = tree(data);
  const auto project_before = tree(project);

  const Status s = start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), refusal(data, another_user()));
  EXPECT_EQ(handed_over, 0);
  EXPECT_EQ(read_file(project / "tmp" / "work.txt"), "the owner's work");
  EXPECT_EQ(tree(project), project_before);
  EXPECT_EQ(tree(data), data_before) << "nothing is made in it, and its mode stays";
}

// The data folder's name leads into another user's data folder, which holds an index of theirs: the
// start neither opens nor changes it.
TEST_F(StartDataFolder, ADataFolderThatIsALinkIsRefusedAndWhatItLeadsToUntouched) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  share_home();
  const fs::path theirs = root.path() / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  testing::as_ordinary_user([&] {
    auto dirs = prepare_data_folder(theirs);
    ASSERT_TRUE(dirs.ok()) << dirs.error().message();
    {
      auto db = open_index_database(dirs->data);
      ASSERT_TRUE(db.ok()) << db.error().message();
      ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at) VALUES('/their/work', 1)").ok());
    }
    write_file(dirs->store / "tmp" / "in-flight", "their copy in flight");
    fs::create_directory_symlink(dirs->data, data);
  });
  const auto before = tree(theirs);

  const Status s = start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), refusal(data, "is a link, not a folder of yours"));
  EXPECT_EQ(handed_over, 0);
  EXPECT_EQ(tree(theirs), before);
}

// Inside a data folder of the user's from an earlier start: a link, another user's item, or an item
// of another kind at any place the start uses ends it before anything changes, there or where a
// link leads. Another user's items stand for what a second user left while the folder was open.
TEST_F(StartDataFolder, WhatIsNotTheUsersOwnEndsTheStartBeforeAnythingChanges) {
  struct Case {
    const char* name;
    const char* item;  // relative to the data folder
    const char* why;   // "" for another user's item
    void (*make)(const fs::path& item, const fs::path& decoy);
    bool needs_root = false;
  };
  auto folder_link = [](const fs::path& item, const fs::path& decoy) {
    fs::remove_all(item);
    fs::create_directory_symlink(decoy, item);
  };
  auto file_link = [](const fs::path& item, const fs::path& decoy) {
    fs::remove_all(item);
    fs::create_symlink(decoy / "notes.txt", item);
  };
  auto foreign_folder = [](const fs::path& item, const fs::path&) {
    fs::create_directories(item);
    ASSERT_EQ(::chown(item.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  };
  auto foreign_file = [](const fs::path& item, const fs::path&) {
    if (!fs::exists(item)) write_file(item, "");
    ASSERT_EQ(::chown(item.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    ASSERT_EQ(::chmod(item.c_str(), 0666), 0);
  };
  const Case cases[] = {
      {"store is a link", "store", "is a link, not a folder of yours", folder_link},
      {"store/tmp is a link", "store/tmp", "is a link, not a folder of yours", folder_link},
      {"thumbs is a link", "thumbs", "is a link, not a folder of yours", folder_link},
      {"the markers' folder is a link", "restoring", "is a link, not a folder of yours", folder_link},
      {"quarantine is a link", "quarantine", "is a link, not a folder of yours", folder_link},
      {"run is a link", "run", "is a link, not a folder of yours", folder_link},
      {"index.db is a link", "index.db", "is a link, not a file of yours", file_link},
      {"index.db-wal is a link", "index.db-wal", "is a link, not a file of yours", file_link},
      {"index.db-shm is a link", "index.db-shm", "is a link, not a file of yours", file_link},
      {"the lock file is a link", "lock", "is a link, not a file of yours", file_link},
      {"a marker is a link", "restoring/1", "is a link, not a file of yours", file_link},
      {"another user's store/tmp", "store/tmp", "", foreign_folder, true},
      {"another user's thumbs", "thumbs", "", foreign_folder, true},
      {"another user's index.db-wal", "index.db-wal", "", foreign_file, true},
      {"another user's index.db-journal", "index.db-journal", "", foreign_file, true},
      {"another user's marker", "restoring/1", "", foreign_file, true},
      {"another user's lock file", "lock", "", foreign_file, true},
      {"thumbs is a file", "thumbs", "is a file, not a folder",
       [](const fs::path& item, const fs::path&) {
         fs::remove_all(item);
         write_file(item, "x");
       }},
      {"index.db is a folder", "index.db", "is a folder, not a file",
       [](const fs::path& item, const fs::path&) {
         fs::remove_all(item);
         fs::create_directory(item);
       }},
      {"index.db-shm is a named pipe", "index.db-shm", "is a named pipe, not a file",
       [](const fs::path& item, const fs::path&) { ASSERT_EQ(::mkfifo(item.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !running_as_root()) continue;  // only root can give an item to another user
    SCOPED_TRACE(c.name);
    testing::TempDir place;
    const fs::path home_here = place / "home";
    const fs::path data_here = home_here / ".morrowen";
    const fs::path decoy = place / "decoy";
    write_file(decoy / "notes.txt", "someone's notes");
    write_file(decoy / "tmp" / "work.txt", "someone's work");
    {
      // The earlier start, and a copy it had in flight when it ended.
      auto dirs = prepare_data_folder(home_here);
      ASSERT_TRUE(dirs.ok()) << dirs.error().message();
      ASSERT_TRUE(open_index_database(dirs->data).ok());
      write_file(dirs->store / "tmp" / "in-flight", "half a blob");
    }
    fs::create_directories((data_here / c.item).parent_path());
    c.make(data_here / c.item, decoy);
    const auto data_before = tree(data_here);
    const auto decoy_before = tree(decoy);

    testing::ScopedEnv home_here_var("HOME", home_here.string());
    const int handed_before = handed_over;
    const Status s = start();
    EXPECT_FALSE(s.ok());
    const std::string why = *c.why ? c.why : another_user();
    if (!s.ok()) {
      EXPECT_EQ(s.error().message(), refusal(data_here / c.item, why));
    }
    EXPECT_EQ(handed_over, handed_before);
    EXPECT_EQ(tree(data_here), data_before);
    EXPECT_EQ(tree(decoy), decoy_before);
  }
}

// The user's own data folder, made open to others by an earlier release, is used and closed again:
// what others may no longer do is enter it.
TEST_F(StartDataFolder, TheUsersOwnDataFolderIsUsedAndClosedToOthers) {
  {
    auto dirs = prepare_data_folder(home);
    ASSERT_TRUE(dirs.ok());
    ASSERT_TRUE(open_index_database(dirs->data).ok());
  }
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  write_file(data / "restoring" / "7", "not a marker any start can read");
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(handed_over, 1);
  struct stat st {};
  ASSERT_EQ(::lstat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(data / "restoring" / "7")) << "the user's own marker is read and removed";
  ASSERT_EQ(::lstat((data / "lock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
}

}  // namespace
}  // namespace morrowen
