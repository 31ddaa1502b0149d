// A protected folder inside a folder that other users may write to (a team folder writable by its
// group): another user may rename the folder away and leave a link in its place, or above it. No
// moment, put-back, go-back or copy follows such a link: the folder counts as gone, and nothing
// is read, written or deleted where the link points. Links of the user's own and of root lead on as
// before.
//
// The other user is kOrdinaryUser, in a child process (as_user.h); the tests need root to be two
// users at once and skip without it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/moments/snapshot.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/restore.h"
#include "support/as_user.h"
#include "support/protected_folder.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kGone = "the folder isn’t there any more — was it moved or renamed?";

// Everything below `dir` as it is on the disk, links not followed: kind and permission bits, the
// bytes of files, the targets of links.
std::map<std::string, std::string> state_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    std::string v = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) v += " " + read_file(e.path());
    if (S_ISLNK(st.st_mode)) v += " -> " + fs::read_symlink(e.path()).string();
    out[e.path().lexically_relative(dir).string()] = v;
  }
  return out;
}

void chmod_or_fail(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// A private folder of the owner's that another user would like to reach: ~/.ssh.
fs::path make_victim(const fs::path& home) {
  const fs::path ssh = home / ".ssh";
  write_file(ssh / "id_ed25519", "the owner's private key");
  write_file(ssh / "config", "Host *\n");
  chmod_or_fail(ssh, 0700);
  chmod_or_fail(ssh / "id_ed25519", 0600);
  return ssh;
}

// The owner's folder, as the engine sees it now.
bool listed_as_existing(testing::ProtectedFolder& p) {
  auto db = p.env.db();
  auto folders = load_folders(*db);
  EXPECT_TRUE(folders.ok());
  for (const Folder& f : *folders)
    if (f.id == p.id) return f.exists;
  ADD_FAILURE() << "the folder is not listed";
  return false;
}

Result<RestoreOutcome> copy_of(testing::ProtectedFolder& p, std::int64_t moment) {
  auto db = p.env.db();
  return copy_snapshot_to_new_folder(*db, p.env.dirs.store, moment);
}

// The error a job answered, or "" when it went through.
template <typename T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? std::string() : r.error().message();
}

// Every job that would read or change the folder answers that it is gone and records nothing, the
// folder is listed as missing, and the victim is as it was, byte for byte.
void expect_gone_for_every_job(testing::ProtectedFolder& p, std::int64_t moment, const fs::path& victim) {
  const auto before = state_below(victim);
  struct Job {
    const char* name;
    std::function<std::string()> run;
  } jobs[] = {
      {"go-back", [&] { return error_of(rewind_to_snapshot(*p.env.state, moment)); }},
      {"put-back", [&] { return error_of(restore_one_file(*p.env.state, moment, "authorized_keys")); }},
      {"moment", [&] { return error_of(take_snapshot(p.env.app, p.id, "manual", std::nullopt)); }},
  };
  for (const Job& job : jobs) {
    EXPECT_EQ(job.run(), kGone) << job.name;
    EXPECT_EQ(state_below(victim), before) << job.name << " reached the victim";
  }
  EXPECT_TRUE(p.moments_after(moment).empty()) << "a moment was recorded";
  EXPECT_FALSE(listed_as_existing(p));
}

// The review's case: a second member of the team puts a key into the owner's folder, the owner's
// moment records it; the member deletes it, renames the folder away and leaves a link to the
// owner's ~/.ssh. A go-back to that moment deleted the owner's private key and wrote the member's
// key into ~/.ssh; a put-back wrote the key too.
TEST(SharedFolder, AnotherUsersLinkInPlaceOfTheFolderLeadsNowhere) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir srv;
  testing::ProtectedFolder p(srv / "team" / "proj");
  chmod_or_fail(srv.path(), 0755);
  chmod_or_fail(srv / "team", 0777);  // the team's folder, writable by its members
  chmod_or_fail(p.dir, 0777);
  write_file(p.dir / "notes.txt", "the owner's notes");
  const fs::path victim = make_victim(p.env.home);
  testing::as_ordinary_user([&] { write_file(p.dir / "authorized_keys", "ssh-ed25519 AAAA the member's key"); });
  const std::int64_t m = p.moment();
  ASSERT_NE(m, 0);
  testing::as_ordinary_user([&] {
    fs::remove(p.dir / "authorized_keys");
    fs::rename(p.dir, srv / "team" / "proj.old");
    fs::create_directory_symlink(victim, p.dir);
  });

  expect_gone_for_every_job(p, m, victim);
  EXPECT_EQ(state_below(victim).count("authorized_keys"), 0u);

  // A copy comes from the store alone and goes beside the folder, into the team's folder.
  const auto before = state_below(victim);
  auto copy = copy_of(p, m);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(fs::path(copy->path).parent_path(), srv / "team");
  EXPECT_EQ(read_file(fs::path(copy->path) / "notes.txt"), "the owner's notes");
  EXPECT_EQ(state_below(victim), before);
}

// The same with the link above the folder: the member replaces the team's folder with a link to a
// folder of the owner's that holds a "proj" of its own.
TEST(SharedFolder, AnotherUsersLinkAboveTheFolderLeadsNowhere) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir srv;
  testing::ProtectedFolder p(srv / "team" / "proj");
  chmod_or_fail(srv.path(), 0777);  // where the team's folders are made
  write_file(p.dir / "authorized_keys", "ssh-ed25519 AAAA the member's key");
  write_file(p.dir / "notes.txt", "the owner's notes");
  const std::int64_t m = p.moment();
  ASSERT_NE(m, 0);
  const fs::path work = p.env.home / "work";
  write_file(work / "proj" / "thesis.txt", "the owner's private work");
  chmod_or_fail(work, 0700);
  testing::as_ordinary_user([&] {
    fs::rename(srv / "team", srv / "team.old");
    fs::create_directory_symlink(work, srv / "team");
  });

  expect_gone_for_every_job(p, m, work);

  // The folder's parent is reached only through the link: the copy goes to the Desktop.
  const auto before = state_below(work);
  auto copy = copy_of(p, m);
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(fs::path(copy->path).parent_path(), p.env.home / "Desktop");
  EXPECT_EQ(read_file(fs::path(copy->path) / "notes.txt"), "the owner's notes");
  EXPECT_EQ(state_below(work), before);
}

FolderIdentity identity_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// A go-back to `moment`, or a put-back of "secret.txt" from it; the error, or "".
std::string restore_job(testing::ProtectedFolder& p, bool go_back, std::int64_t moment) {
  if (go_back) {
    auto r = rewind_to_snapshot(*p.env.state, moment);
    EXPECT_TRUE(!r.ok() || r->failed.empty()) << ::testing::PrintToString(r->failed);
    return error_of(r);
  }
  return error_of(restore_one_file(*p.env.state, moment, "secret.txt"));
}

// A member of the team renames the owner's folder away and makes a folder of their own at its
// path: no link anywhere, so only the folder's identity and owner tell it from the owner's. A
// go-back or put-back to a moment of the owner's folder answers that the folder is gone, records no
// moment, and leaves the member's folder as it was: the owner's secret never lands where the member
// can read it. A folder of the owner's own made anew at the path (deleted and made again, brought
// back from a backup) is restored into as before, and so is any folder when the moment was
// recorded before identities were kept.
TEST(SharedFolder, AnotherUsersFolderInPlaceOfTheFolderCountsAsGone) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  enum class Now { kMembersFolder, kOwnFolderMadeAnew, kMembersFolderOldMoment };
  const struct {
    const char* name;
    Now now;
    bool gone;
  } cases[] = {
      {"the member's folder", Now::kMembersFolder, true},
      {"the owner's own folder made anew", Now::kOwnFolderMadeAnew, false},
      {"the member's folder, the moment from before identities were kept", Now::kMembersFolderOldMoment, false},
  };
  for (bool go_back : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(go_back ? "go-back, " : "put-back, ") + c.name);
      TempDir srv;
      testing::ProtectedFolder p(srv / "team" / "proj");
      chmod_or_fail(srv.path(), 0755);
      chmod_or_fail(srv / "team", 0777);  // the team's folder, writable by its members
      write_file(p.dir / "secret.txt", "the owner's secret");
      chmod_or_fail(p.dir / "secret.txt", 0600);
      const std::int64_t m = p.moment();
      ASSERT_NE(m, 0);
      if (c.now == Now::kMembersFolderOldMoment) {
        auto db = p.env.db();
        ASSERT_TRUE(db->exec("UPDATE snapshots SET folder_dev = NULL, folder_ino = NULL").ok());
      }
      if (c.now == Now::kOwnFolderMadeAnew) {
        fs::remove_all(p.dir);
        write_file(p.dir / "new.txt", "the owner's, made since");
      } else {
        testing::as_ordinary_user([&] {
          fs::rename(p.dir, srv / "team" / "proj.old");
          write_file(p.dir / "theirs.txt", "the member's");
        });
      }
      const auto before = state_below(p.dir);

      const std::string error = restore_job(p, go_back, m);
      if (c.gone) {
        EXPECT_EQ(error, kGone);
        EXPECT_TRUE(p.moments_after(m).empty()) << "a moment was recorded";
        EXPECT_EQ(state_below(p.dir), before);
      } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(p.kinds_after(m), (std::vector<std::string>{"pre-restore", "rewind"}));
        EXPECT_EQ(read_file(p.dir / "secret.txt"), "the owner's secret");
      }
    }
  }
}

// The folder is reached once. A folder of another user's swapped in at the path afterwards, before
// the "pre-restore" moment or after it, is neither walked nor changed: both safety moments record
// the folder the job reached, and the job changes that folder, wherever it has been moved.
TEST(SharedFolder, AFolderSwappedInAfterTheFolderWasReachedIsNeverWalked) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to act as a second user";
  for (bool go_back : {true, false}) {
    for (bool before_safety_moment : {true, false}) {
      SCOPED_TRACE(std::string(go_back ? "go-back" : "put-back") +
                   (before_safety_moment ? ", swapped before the safety moment" : ", swapped after it"));
      TempDir srv;
      testing::ProtectedFolder p(srv / "team" / "proj");
      chmod_or_fail(srv.path(), 0755);
      chmod_or_fail(srv / "team", 0777);
      write_file(p.dir / "secret.txt", "one");
      const std::int64_t m = p.moment();
      ASSERT_NE(m, 0);
      write_file(p.dir / "secret.txt", "two");
      write_file(p.dir / "added.txt", "added");
      const fs::path moved = srv / "team" / "proj.old";
      const FolderIdentity reached = identity_of(p.dir);
      std::function<void()> swap = [&] {
        testing::as_ordinary_user([&] {
          fs::rename(p.dir, moved);
          write_file(p.dir / "theirs.txt", "the member's");
        });
      };
      (before_safety_moment ? p.env.state->services.before_safety_moment
                            : p.env.state->services.after_safety_moment) = swap;

      EXPECT_EQ(restore_job(p, go_back, m), "");
      EXPECT_EQ(read_file(moved / "secret.txt"), "one");
      EXPECT_EQ(fs::exists(moved / "added.txt"), !go_back);
      EXPECT_EQ(state_below(p.dir).size(), 1u) << "the member's folder was changed";
      EXPECT_EQ(read_file(p.dir / "theirs.txt"), "the member's");

      const auto after = p.moments_after(m);
      ASSERT_EQ(after.size(), 2u);
      auto db = p.env.db();
      const EntryMap pre = *load_entries(*db, after[0].id), rewind = *load_entries(*db, after[1].id);
      EXPECT_TRUE(pre.count("added.txt") && pre.count("secret.txt") && !pre.count("theirs.txt"));
      EXPECT_EQ(rewind.count("secret.txt"), 1u);
      EXPECT_EQ(rewind.count("added.txt"), go_back ? 0u : 1u);
      EXPECT_EQ(rewind.count("theirs.txt"), 0u);
      for (const auto& moment : after) EXPECT_EQ(*moment_folder_identity(*db, moment.id), reached) << moment.kind;
    }
  }
}

// Links of the user's own and of root, at the folder's name or above it, lead to the folder as
// before: every job works there. Run as an ordinary user, whose links are not root's.
TEST(SharedFolder, TheUsersOwnLinksAndRootsLeadOn) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to own links for an ordinary user";
  TempDir srv;
  chmod_or_fail(srv.path(), 0777);
  struct Case {
    const char* name;
    bool roots;  // the link is root's, else the user's
    bool above;  // the link stands for the folder's parent, else for the folder
  } cases[] = {
      {"own link to the folder", false, false},
      {"own link above", false, true},
      {"root's link to the folder", true, false},
      {"root's link above", true, true},
  };
  // What the links stand for: srv/<n>.real, made by the user; the links are srv/<n>.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].roots) fs::create_directory_symlink(srv / (std::to_string(i) + ".real"), srv / std::to_string(i));
  }
  testing::as_ordinary_user([&] {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      const fs::path link = srv / std::to_string(i);
      const fs::path real = srv / (std::to_string(i) + ".real");
      fs::create_directories(c.above ? real / "proj" : real);
      if (!c.roots) fs::create_directory_symlink(real, link);
      const fs::path folder = c.above ? link / "proj" : link;
      const fs::path real_folder = c.above ? real / "proj" : real;

      testing::ProtectedFolder p(folder);
      write_file(real_folder / "a.txt", "one");
      const std::int64_t m = p.moment();
      ASSERT_NE(m, 0);
      EXPECT_TRUE(listed_as_existing(p));
      write_file(real_folder / "a.txt", "two");
      write_file(real_folder / "b.txt", "added");

      auto put = restore_one_file(*p.env.state, m, "a.txt");
      ASSERT_TRUE(put.ok()) << put.error().message();
      EXPECT_EQ(read_file(real_folder / "a.txt"), "one");
      auto back = rewind_to_snapshot(*p.env.state, m);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_TRUE(back->failed.empty());
      EXPECT_FALSE(fs::exists(real_folder / "b.txt"));
      auto copy = copy_of(p, m);
      ASSERT_TRUE(copy.ok()) << copy.error().message();
      EXPECT_EQ(fs::path(copy->path).parent_path(), folder.parent_path());
      EXPECT_EQ(read_file(fs::path(copy->path) / "a.txt"), "one");
    }
  });
}

}  // namespace
}  // namespace morrowen
