#include "core/blob_restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/retention.h"
#include "core/store.h"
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
      const auto aside = set_aside_copies(root, h);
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


// A name taken by a leftover of an earlier process (whose counter gave the same numbers) is replaced,
// never written through: it may be a hard link to another file.
TEST_F(BlobFixture, ATemporaryNameTakenAlreadyIsNeverWrittenThrough) {
  const std::string h = store("restored content");
  write_file(dir / "elsewhere", "another file, not to be touched");
  fs::create_directories(dir / "out");
  const std::uint64_t next = temp_name_counter.load();
  fs::create_hard_link(dir / "elsewhere", dir / "out" / temporary_sibling_name("doc.txt", next));

  ASSERT_TRUE(write_blob_to(root, h, dir / "out" / "doc.txt").ok());
  EXPECT_EQ(read_file(dir / "out" / "doc.txt"), "restored content");
  EXPECT_EQ(read_file(dir / "elsewhere"), "another file, not to be touched");
  EXPECT_EQ(names_in(dir / "out"), std::vector<std::string>{"doc.txt"});
}

}  // namespace
}  // namespace morrowen
