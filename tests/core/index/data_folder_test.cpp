// Preparing the data folder: "store/tmp" is emptied through descriptors, and whatever a link in it
// leads to is never entered or removed; the folders the start checks are the ones the store and
// the restores use. (The checks of whose items are used: start_data_folder_test.)

#include "core/index/data_folder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "core/store/blob_restore.h"
#include "core/store/restore_leftovers.h"
#include "core/store/store.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(DataFolderScratch, IsEmptiedWithoutFollowingALink) {
  TempDir place;
  const fs::path home = place / "home";
  const fs::path tmp = home / ".morrowen" / "store" / "tmp";
  const fs::path elsewhere = place / "elsewhere";
  write_file(elsewhere / "inside" / "kept.txt", "kept");
  write_file(elsewhere / "file.txt", "kept too");
  write_file(tmp / "123-0", "half a blob");
  write_file(tmp / "deep" / "deeper" / "x", "x");
  fs::create_directory_symlink(elsewhere / "inside", tmp / "to-a-folder");
  fs::create_directory_symlink(elsewhere, tmp / "deep" / "to-the-parent");
  fs::create_symlink(elsewhere / "file.txt", tmp / "to-a-file");
  fs::create_symlink(place / "nothing", tmp / "dangling");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);

  auto dirs = prepare_data_folder(home);
  ASSERT_TRUE(dirs.ok()) << dirs.error().message();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp)));
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_EQ(read_file(elsewhere / "inside" / "kept.txt"), "kept");
  EXPECT_EQ(read_file(elsewhere / "file.txt"), "kept too");
}

// What the start makes anew is private from the start: folders 0700, whatever the umask allows.
TEST(DataFolderScratch, WhatIsMadeIsPrivate) {
  TempDir place;
  const mode_t old_mask = ::umask(0);
  auto dirs = prepare_data_folder(place / "home");
  ::umask(old_mask);
  ASSERT_TRUE(dirs.ok()) << dirs.error().message();
  for (const fs::path& p : {dirs->data, dirs->store, dirs->store / "tmp", dirs->thumbs}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

// The start checks the data folder's items by the names data_folder.h gives them; the store and
// the restores reach the same items through their own functions. Should the two ever name different
// folders, the start would check one and the restores write into another, unchecked.
TEST(DataFolderNames, AreTheFoldersTheStoreAndTheRestoresUse) {
  TempDir place;
  auto dirs = prepare_data_folder(place / "home");
  ASSERT_TRUE(dirs.ok()) << dirs.error().message();
  EXPECT_EQ(dirs->store, dirs->data / kStoreFolderName);
  EXPECT_EQ(restore_markers_folder(dirs->data), dirs->data / kMarkersFolderName);
  EXPECT_EQ(quarantine_folder(dirs->store), dirs->data / kQuarantineFolderName);
  // The scratch folder is never taken for a shard.
  fs::create_directory(dirs->store / "ab");
  auto shards = list_shards(dirs->store);
  ASSERT_TRUE(shards.ok()) << shards.error().message();
  EXPECT_EQ(*shards, std::vector<fs::path>{dirs->store / "ab"});
  EXPECT_TRUE(fs::is_directory(dirs->store / kScratchFolderName));
}

}  // namespace
}  // namespace morrowen
