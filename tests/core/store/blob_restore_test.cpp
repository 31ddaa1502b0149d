#include "core/store/blob_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/moments/retention.h"
#include "core/base/beneath.h"
#include "core/store/store.h"
#include "support/as_user.h"
#include "support/blob_helpers.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::write_file;
using testing::noise;
using testing::sparse_bytes;
using testing::write_sparse;

// A store root laid out as the data folder makes it: "store" with "tmp", beside "thumbs".
struct BlobFixture : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "data" / "store";
  fs::path thumbs = dir / "data" / "thumbs";
  BlobFixture() {
    fs::create_directories(root / "tmp");
    fs::create_directories(thumbs);
  }
  std::string store(const std::string& bytes) {
    write_file(dir / "source", bytes);
    auto stored = store_file(dir / "source", root, thumbs);
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? stored->hash : "";
  }
};

// A blob whose bytes no longer match its name never reaches the target. It is set aside, never
// deleted: beside itself in its shard folder, so its name is free for the content to be stored
// again, under a name of its own each time the content is found damaged.
TEST_F(BlobFixture, DamagedBlobNeverReachesTheTarget) {
  struct Damage {
    const char* name;
    std::string (*apply)(const std::string&);
  } damages[] = {
      {"one flipped bit", [](const std::string& b) { std::string d = b; d[d.size() / 2] ^= 0x10; return d; }},
      {"truncated", [](const std::string& b) { return b.substr(0, b.size() / 2); }},
      {"emptied", [](const std::string&) { return std::string(); }},
      {"a byte too many", [](const std::string& b) { return b + "\n"; }},
  };
  // Small blobs are hashed beside the copy, large ones on a helper thread.
  for (std::size_t size : {std::size_t{1000}, std::size_t{9} << 20}) {
    std::size_t found = 0;  // times this content was found damaged
    for (const auto& d : damages) {
      const std::string bytes = noise(size, static_cast<std::uint32_t>(size));
      const std::string h = store(bytes);
      const fs::path blob = *blob_path(root, h);
      write_file(blob, d.apply(bytes));
      write_file(dir / "out" / "target.bin", "the current version");

      auto s = write_blob_to(root, h, dir / "out" / "target.bin");
      ASSERT_FALSE(s.ok()) << d.name << " " << size;
      EXPECT_EQ(s.error().message(), "Morrowen’s copy of this version is damaged") << d.name << " " << size;
      EXPECT_EQ(read_file(dir / "out" / "target.bin"), "the current version") << d.name;
      EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"target.bin"}) << d.name << ": no temporary";
      EXPECT_FALSE(blob_exists(root, h)) << d.name;
      const auto aside = set_aside_copies(root, h).value();
      ASSERT_EQ(aside.size(), ++found) << d.name;
      for (const fs::path& a : aside) EXPECT_EQ(a.parent_path(), blob.parent_path()) << d.name;
      EXPECT_EQ(std::count_if(aside.begin(), aside.end(), [&](const fs::path& a) { return read_file(a) == d.apply(bytes); }),
                1)
          << d.name;

      // Stored anew, whole: the write goes through.
      EXPECT_EQ(store(bytes), h);
      ASSERT_TRUE(write_blob_to(root, h, dir / "out" / "target.bin").ok()) << d.name;
      EXPECT_EQ(read_file(dir / "out" / "target.bin"), bytes) << d.name;
    }
  }
  // A sweep that keeps nothing removes every blob and none of the copies set aside.
  ReferencedHashes none;
  none.index_created_at_ns = 0;
  auto swept = sweep_blobs(root, none);
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(*swept, 2);
  std::size_t left = 0;
  auto shards = list_shards(root);
  ASSERT_TRUE(shards.ok());
  for (const auto& shard : *shards) {
    for (const auto& f : fs::directory_iterator(shard)) {
      EXPECT_TRUE(is_set_aside_name(f.path().filename().string())) << f.path();
      ++left;
    }
  }
  EXPECT_EQ(left, 8u);
}

TEST(SetAsideName, Shape) {
  const std::string h(64, 'a');
  struct Case {
    std::string name;
    bool set_aside;
  } cases[] = {
      {h + ".damaged", true},        {h + ".damaged-2", true},   {h + ".damaged-1000", true},
      {h, false},                    {h + ".damaged-", false},   {h + ".damaged-x", false},
      {h + ".damagedx", false},      {h + ".damaged-2-3", false}, {std::string(63, 'a') + ".damaged", false},
      {std::string(64, 'A') + ".damaged", false},                {h + ".damaged-12345678901", false},
      {"ab.damaged", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_set_aside_name(c.name), c.set_aside) << c.name;
}

// Holes of a sparse blob stay holes in the file written, and still count as the zeros they read as.
TEST_F(BlobFixture, SparseBlobIsWrittenSparse) {
  constexpr off_t kSize = off_t{64} << 20;
  struct Case {
    const char* name;
    std::vector<off_t> data_at;  // 8 KiB of data at each offset
  } cases[] = {
      {"data in the middle", {off_t{32} << 20}},
      {"leading and trailing holes", {off_t{1} << 20, kSize - (off_t{8} << 10)}},
      {"data at the start only", {0}},
      {"nothing but a hole", {}},
  };
  for (const auto& c : cases) {
    // The blob is laid out as a sparse store would keep it, under the digest of all its bytes.
    testing::SparseChunks chunks;
    for (off_t at : c.data_at) chunks.emplace_back(at, noise(8192, static_cast<std::uint32_t>(at)));
    const std::string bytes = sparse_bytes(kSize, chunks);
    const std::string h = sha256_hex(bytes);
    const fs::path blob = *blob_path(root, h);
    fs::create_directories(blob.parent_path());
    write_sparse(blob, kSize, chunks);

    const fs::path target = dir / "out" / "sparse.img";
    fs::create_directories(target.parent_path());
    auto s = write_blob_to(root, h, target);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize) << c.name;
    EXPECT_LE(static_cast<off_t>(st.st_blocks) * 512, off_t{1} << 20) << c.name << ": written out in full";
    EXPECT_EQ(read_file(target) == bytes, true) << c.name;
    fs::remove(blob);
  }
}

// A hole in the blob that should hold data is damage like any other.
TEST_F(BlobFixture, SparseBlobMissingItsDataIsDamaged) {
  const std::string bytes = std::string(1 << 20, '\0') + noise(8192, 7) + std::string(1 << 20, '\0');
  const std::string h = store(bytes);
  const fs::path blob = *blob_path(root, h);
  write_sparse(blob, static_cast<off_t>(bytes.size()), {});  // all hole now
  fs::create_directories(dir / "out");
  auto s = write_blob_to(root, h, dir / "out" / "x");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Morrowen’s copy of this version is damaged");
  EXPECT_TRUE(names_in(dir / "out").empty());
}


// Sets how temporaries are made for the scope: anonymous until named, or named from the start.
struct TemporariesNamed {
  explicit TemporariesNamed(bool named) { blob_restore_testing::set_named_temporaries(named); }
  ~TemporariesNamed() { blob_restore_testing::set_named_temporaries(false); }
  TemporariesNamed(const TemporariesNamed&) = delete;
  TemporariesNamed& operator=(const TemporariesNamed&) = delete;
};

// A file written where none stands gets exactly the bits it is given, whatever the umask, never a
// set-user-ID or set-group-ID bit, and has them already when its temporary takes the target's
// place: it is never more open than the file it becomes.
mode_t g_bits_at_rename = 0;
void note_bits_at_rename(int dir_fd, const std::string& tmp) {
  struct stat st {};
  g_bits_at_rename = ::fstatat(dir_fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & 07777 : 07777;
}
TEST_F(BlobFixture, AFileWrittenWhereNoneStandsHasExactlyTheBitsGiven) {
  const std::string h = store("restored content");
  struct Case {
    mode_t given;
    mode_t bits;
  } cases[] = {{0600, 0600}, {0755, 0755}, {0666, 0666}, {0444, 0444}, {0000, 0000},
               {04755, 0755}, {02750, 0750}, {01777, 0777}};
  blob_restore_testing::set_before_rename(note_bits_at_rename);
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    const mode_t old_mask = ::umask(mask);
    for (const bool named : {false, true}) {
      TemporariesNamed how(named);
      const fs::path out = dir / (std::to_string(mask) + (named ? "named" : "anonymous"));
      fs::create_directories(out);
      const UniqueFd dir_fd(::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      for (const Case& c : cases) {
        const std::string name = std::to_string(c.given);
        SCOPED_TRACE(name + (named ? " named" : " anonymous") + " umask " + std::to_string(mask));
        BlobWriteOptions options;
        options.mode = c.given;
        g_bits_at_rename = 07777;
        const Status s = write_blob_at(root, h, dir_fd.get(), name, options);
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(g_bits_at_rename, c.bits);
        struct stat st {};
        ASSERT_EQ(::lstat((out / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.bits);
      }
    }
    ::umask(old_mask);
  }
  blob_restore_testing::set_before_rename(nullptr);
}

// Names this process's counter gives next may be taken, by a leftover of an earlier process (whose
// counter gave the same numbers) or by a user's file: each is passed over, never removed, opened or
// written through (it may be a hard link to another file).
TEST_F(BlobFixture, TakenTemporaryNamesArePassedOverAndKept) {
  const std::string h = store("restored content");
  write_file(dir / "elsewhere", "another file, not to be touched");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "anonymous");
    TemporariesNamed how(named);
    const fs::path out = dir / (named ? "named" : "anonymous");
    fs::create_directories(out);
    const std::uint64_t next = temp_name_counter.load();
    const std::string link = temporary_sibling_name("doc.txt", next);
    const std::string users = temporary_sibling_name("doc.txt", next + 1);
    const std::string folder = temporary_sibling_name("doc.txt", next + 2);
    fs::create_hard_link(dir / "elsewhere", out / link);
    write_file(out / users, "a user's file");
    fs::create_directories(out / folder);

    ASSERT_TRUE(write_blob_to(root, h, out / "doc.txt").ok());
    EXPECT_EQ(read_file(out / "doc.txt"), "restored content");
    EXPECT_EQ(read_file(dir / "elsewhere"), "another file, not to be touched");
    EXPECT_EQ(read_file(out / link), "another file, not to be touched");
    EXPECT_EQ(read_file(out / users), "a user's file");
    EXPECT_TRUE(fs::is_directory(out / folder));
    std::vector<std::string> expected = {"doc.txt", link, users, folder};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(out), expected);
  }
}

// A write that fails once its temporary has a name removes that name only while it still leads to
// the file the write made: a file moved there meanwhile is someone else's.
std::string g_intruder;
void move_intruder_in(int dir_fd, const std::string& tmp) {
  ASSERT_EQ(::renameat(AT_FDCWD, g_intruder.c_str(), dir_fd, tmp.c_str()), 0);
}
TEST_F(BlobFixture, AFailedWriteRemovesOnlyItsOwnTemporary) {
  const std::string h = store("restored content");
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "anonymous");
    TemporariesNamed how(named);
    const fs::path out = dir / (named ? "named" : "anonymous");
    // The rename fails: a folder that is not empty holds the target's name.
    write_file(out / "doc.txt" / "inside", "x");
    write_file(dir / "intruder", "someone else's");
    g_intruder = (dir / "intruder").string();
    blob_restore_testing::set_before_rename(move_intruder_in);
    const Status s = write_blob_to(root, h, out / "doc.txt");
    blob_restore_testing::set_before_rename(nullptr);
    EXPECT_FALSE(s.ok());
    const auto names = names_in(out);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1], "doc.txt");
    EXPECT_EQ(read_file(out / names[0]), "someone else's");
  }
}

// The last look before a file is replaced, filled in or deleted, on a volume that can exchange two
// names and refuse to replace one, and on one that cannot (there the look is just before a plain
// rename or deletion): a file that changed since the caller checked it, or that appeared where
// nothing was, stays as it is, and nothing of the write is left beside it.
struct RenameFlagsRefused {
  explicit RenameFlagsRefused(bool refused) { blob_restore_testing::set_rename_flags_refused(refused); }
  ~RenameFlagsRefused() { blob_restore_testing::set_rename_flags_refused(false); }
  RenameFlagsRefused(const RenameFlagsRefused&) = delete;
  RenameFlagsRefused& operator=(const RenameFlagsRefused&) = delete;
};
void append_to(const fs::path& p, std::string_view bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

TEST_F(BlobFixture, WhatChangedSinceItWasCheckedStays) {
  enum class Op { kReplace, kFillIn, kDelete };
  struct Case {
    const char* name;
    Op op;
    bool changed;  // changed (or, for a fill-in, appeared) after the check
  } cases[] = {
      {"replace", Op::kReplace, false}, {"replace, changed", Op::kReplace, true},
      {"fill in", Op::kFillIn, false},  {"fill in, a file appeared", Op::kFillIn, true},
      {"delete", Op::kDelete, false},   {"delete, changed", Op::kDelete, true},
  };
  const std::string h = store("restored content");
  for (bool refused : {false, true}) {
    RenameFlagsRefused flags(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (refused ? ", without exchange" : ""));
      const fs::path out = dir / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      const fs::path f = out / "doc.txt";
      if (c.op != Op::kFillIn) write_file(f, "the user's");
      const UniqueFd dir_fd(::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      Status s;
      if (c.op == Op::kDelete) {
        struct stat checked {};
        ASSERT_EQ(::lstat(f.c_str(), &checked), 0);
        if (c.changed) append_to(f, ", appended");
        s = remove_checked(dir_fd.get(), "doc.txt", checked, nullptr);
      } else {
        BlobWriteOptions options;
        options.before_replace = [&](const struct stat* current, struct stat*) -> Status {
          EXPECT_EQ(current != nullptr, c.op == Op::kReplace);
          if (c.changed && current) append_to(f, ", appended");
          if (c.changed && !current) write_file(f, "the user's, new");
          return {};
        };
        s = write_blob_at(root, h, dir_fd.get(), "doc.txt", options);
      }
      if (c.changed) {
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().message(), kNotSavedFirst);
        EXPECT_EQ(read_file(f), c.op == Op::kFillIn ? "the user's, new" : "the user's, appended");
      } else {
        ASSERT_TRUE(s.ok()) << s.error().message();
        EXPECT_EQ(fs::exists(f), c.op != Op::kDelete);
        if (c.op != Op::kDelete) {
          EXPECT_EQ(read_file(f), "restored content");
        }
      }
      const auto names = names_in(out);
      EXPECT_EQ(names.size(), fs::exists(f) ? 1u : 0u);
    }
  }
}

// A file that is replaced keeps its group where the writer may set it; where it may not, the group
// the file now has (the writer's) gets no more than the others' bits.
struct GroupCase {
  mode_t mode;
  mode_t narrowed;  // the bits where the group cannot be kept
};
constexpr GroupCase kGroupCases[] = {
    {0640, 0600}, {0660, 0600}, {0664, 0644}, {0604, 0604}, {0755, 0755}, {0670, 0600}, {0600, 0600},
};
constexpr gid_t kForeignGroup = 1600;

struct Owner {
  mode_t mode;
  gid_t gid;
};
Owner owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<mode_t>(st.st_mode & 07777), st.st_gid};
}

// Replaces out/<mode> in the folder `out` by the blob h, keeping the mode (and the group).
void replace_keeping_mode(const fs::path& root, const std::string& h, const fs::path& out, mode_t mode) {
  const UniqueFd dir_fd(::open(out.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
  BlobWriteOptions options;
  options.keep_mode = true;
  const Status s = write_blob_at(root, h, dir_fd.get(), std::to_string(mode), options);
  ASSERT_TRUE(s.ok()) << s.error().message();
}

TEST_F(BlobFixture, AReplacedFileKeepsItsGroup) {
  if (!testing::running_as_root()) GTEST_SKIP() << "only root can give a file a group it is not in";
  const std::string h = store("restored content");
  for (bool named : {false, true}) {
    TemporariesNamed how(named);
    const fs::path out = dir / (named ? "named" : "anonymous");
    for (const GroupCase& c : kGroupCases) {
      const fs::path f = out / std::to_string(c.mode);
      write_file(f, "current");
      ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
      ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
      replace_keeping_mode(root, h, out, c.mode);
      EXPECT_EQ(read_file(f), "restored content");
      const Owner now = owner_of(f);
      EXPECT_EQ(now.gid, kForeignGroup) << std::oct << c.mode << (named ? " named" : " anonymous");
      EXPECT_EQ(now.mode, c.mode) << std::oct << c.mode << (named ? " named" : " anonymous");
    }
  }
}

TEST_F(BlobFixture, AGroupThatCannotBeKeptGetsNoMoreThanOthers) {
  if (!testing::running_as_root()) GTEST_SKIP() << "only root can give a file a group its owner is not in";
  const std::string h = store("restored content");
  for (bool named : {false, true}) {
    const fs::path out = dir / (named ? "named" : "anonymous");
    for (const GroupCase& c : kGroupCases) write_file(out / std::to_string(c.mode), "current");
    testing::hand_to_ordinary_user(dir.path());
    for (const GroupCase& c : kGroupCases) {
      const fs::path f = out / std::to_string(c.mode);
      ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), kForeignGroup), 0);
      ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    }
    testing::as_ordinary_user([&] {
      TemporariesNamed how(named);
      for (const GroupCase& c : kGroupCases) {
        const fs::path f = out / std::to_string(c.mode);
        replace_keeping_mode(root, h, out, c.mode);
        EXPECT_EQ(read_file(f), "restored content");
        const Owner now = owner_of(f);
        EXPECT_EQ(now.gid, ::getegid()) << std::oct << c.mode;
        EXPECT_EQ(now.mode, c.narrowed) << std::oct << c.mode << (named ? " named" : " anonymous");
      }
    });
  }
}

}  // namespace
}  // namespace morrowen
