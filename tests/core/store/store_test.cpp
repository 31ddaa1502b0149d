/*
 * Exercises a content-addressed file store: the bytes of a file are kept once, under their SHA-256
 * digest, in a shard folder named after the digest's first two hex digits. Most tests start from a
 * fresh root in a temporary folder, send files through store_file and then inspect the blob, the
 * shard and the scratch folder "tmp" with plain file calls. Others go the opposite way and let
 * write_blob_to put a stored blob at a target path. The failure tests pin the exact message and
 * check that neither a blob nor a temporary stays behind. The temporary-name counter and the
 * hash-pass hook belong to the whole process, so a test that uses them has to read or reset them
 * around its own call.
 */
#include "core/store/store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_text.h"
#include "core/index/index.h"
#include "support/blob_helpers.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The SHA-256 of zero bytes. It is well formed, so tests can use it both as a hash that was never
// stored and, once an empty file went in, as one that is present.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using testing::names_in;
using testing::sha256_hex;

// A store root laid out as the data folder makes it: "store" with an empty "tmp".
struct StoreFixture : ::testing::Test {
  // Members are built in the order they are declared, so dir has to come before the two paths
  // derived from it; the constructor body then finds all three ready.
  TempDir dir;
  fs::path root = dir / "store";
  fs::path thumbs = dir / "thumbs";
  StoreFixture() { fs::create_directories(root / "tmp"); }
};

TEST(HexLower, WritesHighNibbleFirstInLowerCase) {
  Sha256Digest d{};
  // Steps of 8 from 0x0f give 0f, 17, 1f, 27 at the start. At the end i = 30 gives 0xff and i = 31
  // gives 263, which wraps to 07, so the leading zero of a small byte is checked at both ends.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 8 + 0x0f);
  const std::string h = hex_lower(d);
  EXPECT_EQ(h.substr(0, 8), "0f171f27");
  EXPECT_EQ(h.substr(56), "eff7ff07");
  EXPECT_EQ(h.size(), 64u);
  // A published test value, which anchors the sha256_hex helper that the tests below use for their
  // expected hashes.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(BlobPath, AcceptsOnlyLowercaseSixtyFourHexDigits) {
  const fs::path root = "/data/store";
  const std::string good(64, 'a');
  // Apart from the three length cases, counting the empty text, each entry still has 64
  // characters, so the character check has to refuse it: "../" plus the remaining 61 letters is 64
  // again.
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"uppercase digit", "A" + good.substr(1)},
      {"63 characters", good.substr(1)},
      {"65 characters", good + "a"},
      {"empty", ""},
      {"not hex", "g" + good.substr(1)},
      {"parent folder", "../" + good.substr(3)},
      {"slash inside", good.substr(0, 2) + "/" + good.substr(3)},
      {"absolute", "/" + good.substr(1)},
  };
  for (const auto& c : bad) {
    auto p = blob_path(root, c.text);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error().message(), "not a content hash: \"" + c.text + "\"") << c.name;
    // A malformed hash is an error for blob_path but a plain "no" for blob_exists.
    EXPECT_FALSE(blob_exists(root, c.text)) << c.name;
  }
  auto p = blob_path(root, kEmptyHash);
  ASSERT_TRUE(p.ok());
  // The file name is the whole hash; the two shard digits are repeated in it, not cut off.
  EXPECT_EQ(*p, root / "e3" / kEmptyHash);
}

TEST(BlobPath, QuotesTheRefusedTextWithEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  } cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"latin1 \xe9", R"("latin1 \xe9")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blob_path("/s", c.text).error().message(), "not a content hash: " + c.quoted) << c.quoted;
  }
}

TEST(TempNameCounter, GivesEveryTemporaryItsOwnNumber) {
  const std::uint64_t a = next_temp_name_number();
  const std::uint64_t b = next_temp_name_number();
  // Exactly one apart, which holds because nothing else in the process takes a number between the
  // two calls.
  EXPECT_EQ(b, a + 1);
}

TEST_F(StoreFixture, StoresContentUnderItsDigest) {
  write_file(dir / "f.txt", "hello store");
  auto r = store_file(dir / "f.txt", root, thumbs);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->hash, sha256_hex("hello store"));
  EXPECT_FALSE(r->thumb.has_value());
  EXPECT_EQ(read_file(root / r->hash.substr(0, 2) / r->hash), "hello store");
  EXPECT_TRUE(blob_exists(root, r->hash));
  // The temporary must be gone from the scratch folder once the blob is in place.
  EXPECT_TRUE(names_in(root / "tmp").empty());
}

TEST_F(StoreFixture, EmptyFileIsTheDigestOfEmptyInput) {
  write_file(dir / "empty", "");
  auto r = store_file(dir / "empty", root, thumbs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hash, kEmptyHash);
  // An empty file gets a real blob of length 0; it is not skipped as having nothing to store.
  EXPECT_EQ(fs::file_size(root / "e3" / kEmptyHash), 0u);
}

TEST_F(StoreFixture, LargeFileSpanningManyReads) {
  // The 17 bytes past 3 MiB leave a short tail, so a copy that handles whole buffers only would
  // lose the end.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The values drift against the position and repeat only after 32768 bytes, where the shifted
  // product has grown by 256 * 131. Zeroed or slightly displaced stretches therefore change the
  // content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  write_file(dir / "big.bin", big);
  auto r = store_file(dir / "big.bin", root, thumbs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hash, sha256_hex(big));
  EXPECT_EQ(read_file(*blob_path(root, r->hash)), big);
}

TEST_F(StoreFixture, FileLargeEnoughForTheHelperThread) {
  // Again an uneven size, 9 MiB and 5 bytes. Only the outcome can be observed from here: the
  // digest and the stored bytes must be right however the work is divided.
  std::string big(9 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  write_file(dir / "big.bin", big);
  auto r = store_file(dir / "big.bin", root, thumbs);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hash, sha256_hex(big));
  EXPECT_EQ(read_file(*blob_path(root, r->hash)), big);
}

// The hash pass reads large files through a mapping; a file cut short meanwhile must not bring
// the process down, and the digest answered is that of one of the two contents.
TEST_F(StoreFixture, FileTruncatedDuringTheHashPass) {
  std::string big(48 * 1024 * 1024, 'q');
  const std::string full = sha256_hex(big);
  const std::string cut = sha256_hex(std::string_view(big).substr(0, 4096));
  for (int round = 0; round < 4; ++round) {
    // Written afresh in each round, because the round before left the file at 4096 bytes.
    write_file(dir / "shrinking.bin", big);
    const UniqueFd fd(::open((dir / "shrinking.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    std::thread cutter([&] {
      // The rounds wait 0, 3, 6 and 9 milliseconds, so that the cut has a chance to fall at
      // different points of the pass.
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
      ::truncate((dir / "shrinking.bin").c_str(), 4096);
    });
    auto d = hash_file(fd.get());
    // Joined before the first ASSERT_, which returns from the test on failure: destroying a thread
    // that is still joinable ends the process.
    cutter.join();
    ASSERT_TRUE(d.ok()) << round;
    const std::string h = hex_lower(d->digest);
    EXPECT_TRUE(h == full || h == cut) << round;
  }
}

TEST_F(StoreFixture, SameContentTwiceWritesNothingTheSecondTime) {
  write_file(dir / "a.txt", "same bytes");
  write_file(dir / "other/b.txt", "same bytes");
  auto first = store_file(dir / "a.txt", root, thumbs);
  ASSERT_TRUE(first.ok());
  const fs::path blob = *blob_path(root, first->hash);
  struct stat before {};
  ASSERT_EQ(::stat(blob.c_str(), &before), 0);

  // Read after the first store and compared after the second. An empty "tmp" alone would not prove
  // the point, since a temporary that was made and removed again leaves it empty too.
  const std::uint64_t counter = temp_name_counter.load();
  auto second = store_file(dir / "other/b.txt", root, thumbs);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->hash, first->hash);
  EXPECT_EQ(temp_name_counter.load(), counter) << "no temporary was made";
  struct stat after {};
  ASSERT_EQ(::stat(blob.c_str(), &after), 0);
  // A second copy renamed over the blob would have the same bytes but another inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(names_in(root), (std::vector<std::string>{first->hash.substr(0, 2), "tmp"}));
  EXPECT_EQ(names_in(root / first->hash.substr(0, 2)), std::vector<std::string>{first->hash});
  EXPECT_TRUE(names_in(root / "tmp").empty());
}

// The hook is set as a plain function, which cannot capture the test's folder, so the path reaches
// it through this variable.
fs::path g_rewrite_target;
void rewrite_between_passes(const fs::path& source) {
  if (source == g_rewrite_target) write_file(source, "content written between the passes");
}

TEST_F(StoreFixture, FileChangedBetweenPassesIsStoredAsCopied) {
  write_file(dir / "moving.txt", "content seen by the hash pass");
  g_rewrite_target = dir / "moving.txt";
  // The target is set before the hook is armed, and the hook is taken away right after the store
  // call, ahead of any ASSERT_ that could leave the test with it still set for later ones.
  store_testing::set_after_hash_pass(rewrite_between_passes);
  auto r = store_file(dir / "moving.txt", root, thumbs);
  store_testing::set_after_hash_pass(nullptr);
  ASSERT_TRUE(r.ok());
  // The name has to come from the bytes that were copied. Filing them under the digest of the
  // first pass would leave a blob whose content does not match its hash.
  EXPECT_EQ(r->hash, sha256_hex("content written between the passes"));
  EXPECT_EQ(read_file(*blob_path(root, r->hash)), "content written between the passes");
  EXPECT_FALSE(blob_exists(root, sha256_hex("content seen by the hash pass")));
  EXPECT_TRUE(names_in(root / "tmp").empty());
}

TEST_F(StoreFixture, MissingSourceFailsWithOpenAndTheSystemError) {
  auto r = store_file(dir / "gone \"x\".txt", root, thumbs);
  ASSERT_FALSE(r.ok());
  // The expected path spells its quotes with backslashes because the message quotes the path; the
  // system's own error is kept apart as the single cause.
  EXPECT_EQ(r.error().message(), "open \"" + (dir / "gone \\\"x\\\".txt").string() + "\"");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], "No such file or directory (os error 2)");
}

TEST_F(StoreFixture, FailureAfterTheCopyLeavesNoTemporaryAndNoBlob) {
  write_file(dir / "f.txt", "blocked shard");
  const std::string h = sha256_hex("blocked shard");
  // The shard name is taken by a plain file, so the folder cannot be made. The digest is still
  // computed normally, which places the failure after the reading.
  write_file(root / h.substr(0, 2), "a plain file where the shard folder should be");
  auto r = store_file(dir / "f.txt", root, thumbs);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(names_in(root / "tmp").empty());
  EXPECT_FALSE(blob_exists(root, h));
}

TEST_F(StoreFixture, MissingScratchFolderFailsWithoutABlob) {
  fs::remove(root / "tmp");
  write_file(dir / "f.txt", "no scratch");
  auto r = store_file(dir / "f.txt", root, thumbs);
  ASSERT_FALSE(r.ok());
  // Here the system error is the message itself, without the "open" and path that a missing source
  // gets.
  EXPECT_EQ(r.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(blob_exists(root, sha256_hex("no scratch")));
}

TEST_F(StoreFixture, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto r = store_file(fifo, root, thumbs);  // would block for ever if the pipe were opened for reading
  ASSERT_FALSE(r.ok());
  // The pipe exists, yet it is refused with the same "open" message as a source that cannot be
  // opened.
  EXPECT_EQ(r.error().message(), "open " + quoted_text(fifo.native()));
}

TEST_F(StoreFixture, ShardSyncRecordsEachTouchedFolderOnce) {
  ShardSync sync;
  write_file(dir / "a", "first");
  write_file(dir / "b", "second");
  auto a = store_file(dir / "a", root, thumbs, &sync);
  ASSERT_TRUE(a.ok());
  // A new shard: its own folder and the store root that gained its name.
  EXPECT_EQ(sync.size(), 2u);
  auto again = store_file(dir / "a", root, thumbs, &sync);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sync.size(), 2u) << "content already stored touches no folder";
  auto b = store_file(dir / "b", root, thumbs, &sync);
  ASSERT_TRUE(b.ok());
  // The root is already recorded, so the second file can add only its shard. If both digests
  // happen to begin with the same two digits, that shard is known as well and the count stays at
  // 2.
  EXPECT_EQ(sync.size(), a->hash.substr(0, 2) == b->hash.substr(0, 2) ? 2u : 3u);
  EXPECT_TRUE(sync.flush().ok());
  EXPECT_TRUE(sync.empty());
}

TEST_F(StoreFixture, ShardSyncKeepsFoldersItCouldNotSync) {
  ShardSync sync;
  sync.record(dir / "no such folder");
  sync.record(root);
  auto s = sync.flush();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
  // One of the two is left: the root was synced and dropped, while the folder that failed stays
  // recorded, so a later flush can try it again.
  EXPECT_EQ(sync.size(), 1u);
}

TEST_F(StoreFixture, WriteBlobReplacesTheTargetInOneStep) {
  write_file(dir / "src.txt", "new content");
  auto stored = store_file(dir / "src.txt", root, thumbs);
  ASSERT_TRUE(stored.ok());
  const fs::path folder = dir / "folder";
  write_file(folder / "doc.txt", "old content");
  ::chmod((folder / "doc.txt").c_str(), 0600);
  // A second name for the old file: a write in place would change it too.
  fs::create_hard_link(folder / "doc.txt", dir / "old-link");

  ASSERT_TRUE(write_blob_to(root, stored->hash, folder / "doc.txt").ok());
  EXPECT_EQ(read_file(folder / "doc.txt"), "new content");
  EXPECT_EQ(read_file(dir / "old-link"), "old content");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"doc.txt"}) << "no hidden temporary remains";
  struct stat blob_st {}, target_st {};
  ::stat(blob_path(root, stored->hash)->c_str(), &blob_st);
  ::stat((folder / "doc.txt").c_str(), &target_st);
  // The mode is the blob's, not the 0600 that the old target had; the mask keeps the permission
  // bits and leaves out the file type.
  EXPECT_EQ(target_st.st_mode & 07777, blob_st.st_mode & 07777);
  // The target must be a copy and not a second link to the blob, or an edit of the document would
  // change the stored version.
  EXPECT_NE(target_st.st_ino, blob_st.st_ino);
}

TEST_F(StoreFixture, WriteBlobCreatesANewFile) {
  write_file(dir / "src.bin", std::string(300000, 'z'));
  auto stored = store_file(dir / "src.bin", root, thumbs);
  ASSERT_TRUE(stored.ok());
  fs::create_directories(dir / "out");
  // The byte 0xff is not valid UTF-8, so this name works only if the path goes to the system as
  // raw bytes.
  ASSERT_TRUE(write_blob_to(root, stored->hash, dir / "out" / "copy \xff.bin").ok());
  EXPECT_EQ(read_file(dir / "out" / "copy \xff.bin"), std::string(300000, 'z'));
  EXPECT_EQ(names_in(dir / "out").size(), 1u);
}

TEST_F(StoreFixture, WriteBlobRefusals) {
  write_file(dir / "folder/doc.txt", "keep me");
  const fs::path target = dir / "folder/doc.txt";
  {
    auto s = write_blob_to(root, kEmptyHash, target);  // never stored
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "Morrowen’s copy of this version is missing");
  }
  {
    auto s = write_blob_to(root, "ABC", target);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "not a content hash: \"ABC\"");
  }
  // Puts the empty blob into the store, so that the refusals below are due to the target path and
  // not to a missing blob.
  write_file(dir / "e", "");
  ASSERT_TRUE(store_file(dir / "e", root, thumbs).ok());
  // None of these ends in a name that a file could take: "/" has no last component, and ".." and
  // "." stand for folders.
  for (const fs::path& bad : {fs::path("/"), dir / "folder/..", dir / "folder/."}) {
    auto s = write_blob_to(root, kEmptyHash, bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(), "bad path " + quoted_text(bad.native())) << bad;
  }
  EXPECT_EQ(read_file(target), "keep me");
  EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string>{"doc.txt"});
}

TEST_F(StoreFixture, WriteBlobFailureLeavesTargetAndNoTemporary) {
  write_file(dir / "e", "payload");
  auto stored = store_file(dir / "e", root, thumbs);
  ASSERT_TRUE(stored.ok());
  // The target is a non-empty folder: the copy succeeds, the rename cannot replace it.
  write_file(dir / "folder/target/inside.txt", "x");
  auto s = write_blob_to(root, stored->hash, dir / "folder/target");
  ASSERT_FALSE(s.ok());
  // A temporary left beside the target would show up in this listing.
  EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string>{"target"});
  EXPECT_EQ(read_file(dir / "folder/target/inside.txt"), "x");
  // No parent folder: nothing can be written.
  auto s2 = write_blob_to(root, stored->hash, dir / "missing/file.txt");
  ASSERT_FALSE(s2.ok());
  EXPECT_EQ(s2.error().message(), "No such file or directory (os error 2)");
}

TEST_F(StoreFixture, ListShardsSkipsScratchAndPlainFilesAndFollowsLinks) {
  fs::create_directories(root / "ab");
  // The listing does not insist on two hex digits, so this folder is expected in the result.
  fs::create_directories(root / "not-a-shard-name");
  write_file(root / "cd", "plain file");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "ef");
  // A link that leads nowhere has no folder behind it and is left out, unlike "ef" above.
  fs::create_symlink(dir / "nothing here", root / "01");
  auto shards = list_shards(root);
  ASSERT_TRUE(shards.ok());
  std::set<fs::path> got(shards->begin(), shards->end());
  EXPECT_EQ(got, (std::set<fs::path>{root / "ab", root / "not-a-shard-name", root / "ef"}));
  // The set would hide a folder that was listed twice; the plain count does not.
  EXPECT_EQ(shards->size(), 3u);

  // A root that does not exist is an error, not an empty list.
  auto missing = list_shards(dir / "no store");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(StorageUsage, CountsShardContentsOnlyAndTheTwoTables) {
  testing::TestApp t;
  const fs::path root = t.dirs.store;
  write_file(t.home / "a", std::string(10, 'a'));
  write_file(t.home / "b", std::string(20, 'b'));
  ASSERT_TRUE(store_file(t.home / "a", root, t.dirs.thumbs).ok());
  auto b = store_file(t.home / "b", root, t.dirs.thumbs);
  ASSERT_TRUE(b.ok());
  // Neither the scratch folder nor the thumbnails count; a folder inside a shard adds its own entry.
  write_file(root / "tmp" / "123-4", std::string(1000, 't'));
  write_file(t.dirs.thumbs / (b->hash + ".png"), std::string(500, 'p'));
  const fs::path sub = root / b->hash.substr(0, 2) / "sub";
  // These 5000 bytes lie one level too deep and must not be counted; only the entry of "sub"
  // itself is.
  write_file(sub / "deep", std::string(5000, 'd'));
  // The size of a folder's own entry depends on the file system, so it is asked for here and not
  // written as a number.
  struct stat sub_st {};
  ASSERT_EQ(::lstat(sub.c_str(), &sub_st), 0);

  {
    // The inner scope lets go of the database handle before the usage is computed through the app.
    auto db = t.db();
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at) VALUES('/x', 1)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at) VALUES('/y', 2)").ok());
    // The folder ids 1 and 2 rely on a new database numbering its rows from 1 in insertion order.
    ASSERT_TRUE(db->exec("INSERT INTO snapshots(folder_id, taken_at) VALUES(1, 5)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO snapshots(folder_id, taken_at) VALUES(1, 6)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO snapshots(folder_id, taken_at) VALUES(2, 7)").ok());
  }
  auto u = compute_storage_usage(t.app);
  ASSERT_TRUE(u.ok()) << u.error().full();
  // The two blobs give 10 + 20 = 30 bytes, plus the entry of "sub". The 1000 scratch bytes and the
  // 500 thumbnail bytes would show at once if they were added.
  EXPECT_EQ(u->blobs_bytes, 30u + static_cast<std::uint64_t>(sub_st.st_size));
  EXPECT_EQ(u->snapshot_count, 3);
  EXPECT_EQ(u->folder_count, 2);
}

TEST(StorageUsage, FailsWhenTheStoreCannotBeListed) {
  testing::TestApp t;
  fs::remove_all(t.dirs.store);
  auto u = compute_storage_usage(t.app);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace morrowen
