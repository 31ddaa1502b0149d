// The store's batch path (many threads stage, one commit names), the shard sync by file system and
// the hash pass on many threads at once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_text.h"
#include "core/base/hashing.h"
#include "core/store/store.h"
#include "support/blob_helpers.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing::names_in;
using testing::sha256_hex;
using testing::noise;

// Gives each test an empty store with the tmp folder that staging writes into. The root path is
// built from the temporary directory, so that member has to be declared first.
struct BatchFixture : ::testing::Test {
  TempDir dir;
  fs::path root = dir / "store";
  BatchFixture() { fs::create_directories(root / "tmp"); }
  // The hooks outlive a single test. Clearing them here also covers a test that leaves early
  // through an ASSERT, which would otherwise make later tests fail with its injected errors.
  ~BatchFixture() override {
    store_testing::set_batch_sync(nullptr);
    store_testing::set_before_stage(nullptr);
  }
};

// Sizes on both sides of the one-read limit (1 MiB) and of the copy pass's helper thread (8 MiB).
TEST_F(BatchFixture, ContentIsNamedOnlyByTheCommitAndThenHoldsItsBytes) {
  // The three middle sizes are 1048575, 1048576 and 1048577 bytes; 9 MiB lies beyond the helper
  // thread limit, and 0 covers an empty file.
  const std::vector<std::size_t> sizes{0, 5, (1u << 20) - 1, 1u << 20, (1u << 20) + 1, 9u << 20};
  std::vector<std::string> contents;
  BlobBatch batch(root);
  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    // The index serves as seed and the sizes differ, so no two contents are equal. Equal ones
    // would share a temporary and upset the count below.
    contents.push_back(noise(sizes[i], static_cast<unsigned>(i)));
    const fs::path src = dir / ("src" + std::to_string(i));
    write_file(src, contents.back());
    auto staged = batch.stage(src);
    ASSERT_TRUE(staged.ok()) << staged.error().message();
    EXPECT_EQ(staged->hash, sha256_hex(contents.back()));
    ASSERT_TRUE(staged->pending.has_value());
    pending.push_back(*staged->pending);
    EXPECT_FALSE(blob_exists(root, staged->hash)) << "named before the commit";
  }
  EXPECT_EQ(names_in(root / "tmp").size(), sizes.size());
  // Shard folders do not exist yet either: they appear with the commit.
  EXPECT_EQ(names_in(root), std::vector<std::string>{"tmp"});

  ShardSync sync;
  EXPECT_TRUE(batch.commit(sync, 4).ok());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_TRUE(batch.committed(pending[i]));
    const std::string h = sha256_hex(contents[i]);
    EXPECT_EQ(read_file(*blob_path(root, h)), contents[i]) << sizes[i];
  }
  EXPECT_TRUE(names_in(root / "tmp").empty());
  EXPECT_GE(sync.size(), 2u) << "the root (new shards) and the shards themselves";
  EXPECT_TRUE(sync.flush().ok());
}

// Staging looks for the content in the store first, then among what this batch already holds. Only
// content found in neither gets a temporary.
TEST_F(BatchFixture, KnownContentAndRepeatedContentAreCopiedAtMostOnce) {
  write_file(dir / "old", "stored before");
  ASSERT_TRUE(store_file(dir / "old", root, dir / "thumbs").ok());
  write_file(dir / "again", "stored before");
  write_file(dir / "a", "new and twice");
  write_file(dir / "sub/b", "new and twice");

  BlobBatch batch(root);
  // Comparing the counter also catches a temporary that was made and removed again, which a
  // listing of tmp would miss.
  const std::uint64_t counter = temp_name_counter.load();
  auto known = batch.stage(dir / "again");
  ASSERT_TRUE(known.ok());
  EXPECT_FALSE(known->pending.has_value());
  EXPECT_EQ(temp_name_counter.load(), counter) << "no temporary for known content";

  auto a = batch.stage(dir / "a");
  auto b = batch.stage(dir / "sub/b");
  ASSERT_TRUE(a.ok() && b.ok());
  // Both files get the same pending index, so the one commit result answers for both.
  EXPECT_EQ(a->pending, b->pending);
  EXPECT_EQ(batch.pending_count(), 1u);
  ShardSync sync;
  EXPECT_TRUE(batch.commit(sync).ok());
  EXPECT_TRUE(batch.committed(*b->pending));
  EXPECT_EQ(read_file(*blob_path(root, a->hash)), "new and twice");
}

// Stands in for the batch's sync and fails on every call, whatever the descriptor; EIO is the
// error 5 expected in the message.
Status failing_sync(int) { return Error::from_errno(EIO); }

// The contents must be synced before they get their names. When that fails, no name may appear,
// since it could point to bytes that never reached the disk.
TEST_F(BatchFixture, FailedSyncNamesNothingAndLeavesNoTemporary) {
  write_file(dir / "a", "alpha");
  write_file(dir / "b", "beta");
  store_testing::set_batch_sync(failing_sync);
  BlobBatch batch(root);
  auto a = batch.stage(dir / "a");
  auto b = batch.stage(dir / "b");
  ASSERT_TRUE(a.ok() && b.ok());
  ShardSync sync;
  auto committed = batch.commit(sync);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message(), "Input/output error (os error 5)");
  EXPECT_FALSE(batch.committed(*a->pending));
  EXPECT_FALSE(batch.committed(*b->pending));
  EXPECT_FALSE(blob_exists(root, a->hash));
  EXPECT_FALSE(blob_exists(root, b->hash));
  EXPECT_TRUE(names_in(root / "tmp").empty());
  // With nothing named, no shard folder changed, so none is recorded for a later flush.
  EXPECT_TRUE(sync.empty());
}

// A commit can fail and still have named part of its contents. The returned status alone does not
// tell which, so each pending index has to be asked through committed().
TEST_F(BatchFixture, BlockedShardFailsOnlyItsOwnContent) {
  std::vector<std::string> hashes;
  BlobBatch batch(root);
  std::vector<std::size_t> pending;
  for (int i = 0; i < 40; ++i) {
    const std::string content = "content " + std::to_string(i);
    write_file(dir / ("f" + std::to_string(i)), content);
    auto s = batch.stage(dir / ("f" + std::to_string(i)));
    ASSERT_TRUE(s.ok());
    hashes.push_back(s->hash);
    pending.push_back(*s->pending);
  }
  // The shard is the first two hex digits of the hash, so the obstacle can only be placed once
  // staging has returned the hashes. Which of the 40 is picked does not matter.
  const std::string blocked = hashes[7].substr(0, 2);
  write_file(root / blocked, "a plain file where a shard folder should be");
  ShardSync sync;
  auto committed = batch.commit(sync, 8);
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message(), "Not a directory (os error 20)");
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Other contents may fall into the same shard by chance, so the expectation goes by prefix and
    // not by index 7.
    const bool in_blocked = hashes[i].substr(0, 2) == blocked;
    EXPECT_EQ(batch.committed(pending[i]), !in_blocked) << i;
    EXPECT_EQ(blob_exists(root, hashes[i]), !in_blocked) << i;
  }
  EXPECT_TRUE(names_in(root / "tmp").empty());
}

TEST_F(BatchFixture, TemporariesOfABatchNeverCommittedAreRemoved) {
  write_file(dir / "a", "never named");
  {
    // The inner block ends the batch's life without a commit; its destructor has to clear the
    // temporary away.
    BlobBatch batch(root);
    ASSERT_TRUE(batch.stage(dir / "a").ok());
    EXPECT_EQ(names_in(root / "tmp").size(), 1u);
  }
  EXPECT_TRUE(names_in(root / "tmp").empty());
  EXPECT_EQ(names_in(root), std::vector<std::string>{"tmp"});
}

TEST_F(BatchFixture, ManyThreadsStageAtOnce) {
  // 8 threads × 60 files; every third file repeats a content another thread also stages.
  constexpr int kThreads = 8;
  constexpr int kFiles = 60;
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFiles; ++i) {
      // Indexes 0, 3, … 57 use the same seed in all 8 threads, giving 20 shared contents; the
      // other 40 per thread are unique. That makes 20 + 320 = 340 distinct contents in 480 files.
      // Seed 1001, for instance, gives 3001 bytes and seed 30 gives 1048606.
      const unsigned seed = i % 3 == 0 ? static_cast<unsigned>(i) : static_cast<unsigned>(1000 + t * kFiles + i);
      // Now and then a file over the one-read limit.
      const std::string content = noise(seed % 10 == 0 ? (1u << 20) + seed : 2000 + seed % 5000, seed);
      write_file(dir / ("t" + std::to_string(t)) / std::to_string(i), content);
      distinct.insert(sha256_hex(content));
    }
  }
  BlobBatch batch(root);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        // Failures are counted and checked after the join, because an ASSERT in here would leave
        // only this lambda and not the test.
        if (!batch.stage(dir / ("t" + std::to_string(t)) / std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(batch.pending_count(), distinct.size());
  EXPECT_EQ(names_in(root / "tmp").size(), distinct.size()) << "one temporary per content";
  ShardSync sync;
  EXPECT_TRUE(batch.commit(sync, 8).ok());
  for (const std::string& h : distinct) {
    ASSERT_TRUE(blob_exists(root, h));
    // Hashing what was read back shows that no thread's bytes ended up under another content's
    // name.
    EXPECT_EQ(sha256_hex(read_file(*blob_path(root, h))), h);
  }
  EXPECT_TRUE(names_in(root / "tmp").empty());
}

// A file swapped for a symbolic link after the walk saw it is not read through the link.
TEST_F(BatchFixture, LinkInPlaceOfTheFileIsRefused) {
  write_file(dir / "outside/secret", "not for the store");
  fs::create_symlink(dir / "outside/secret", dir / "link");
  BlobBatch batch(root);
  auto staged = batch.stage(dir / "link");
  ASSERT_FALSE(staged.ok());
  // The error names the link and not its target. The single-file path through store_file must
  // refuse in the same way.
  EXPECT_EQ(staged.error().message(), "open " + quoted_text((dir / "link").native()));
  auto stored = store_file(dir / "link", root, dir / "thumbs");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().message(), "open " + quoted_text((dir / "link").native()));
  EXPECT_FALSE(blob_exists(root, sha256_hex("not for the store")));
}

// A hook that turns down each path it is given, to make staging fail at a known point.
Status refuse_everything(const fs::path&) { return Error("refused by the test"); }

TEST_F(BatchFixture, StageFailureLeavesNoTemporary) {
  write_file(dir / "a", "alpha");
  store_testing::set_before_stage(refuse_everything);
  BlobBatch batch(root);
  auto s = batch.stage(dir / "a");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "refused by the test");
  EXPECT_EQ(batch.pending_count(), 0u);
  fs::remove_all(root / "tmp");
  // The hook has to go before the second attempt, or that one would fail because of the hook and
  // not because tmp is missing.
  store_testing::set_before_stage(nullptr);
  // Without a scratch folder nothing can be staged, and nothing is named.
  BlobBatch without_scratch(root);
  EXPECT_FALSE(without_scratch.stage(dir / "a").ok());
}

// Records more folders than kSyncfsFrom, the count that the grouped sync starts from, plus one
// that does not exist. The flush must report the missing folder and still finish the others: the
// recorded count drops from kSyncfsFrom + 5 to 1.
TEST_F(BatchFixture, ShardSyncCoversManyFoldersOfOneFileSystemAtOnce) {
  ShardSync sync;
  for (std::size_t i = 0; i < ShardSync::kSyncfsFrom + 4; ++i) {
    const fs::path f = root / ("s" + std::to_string(i));
    fs::create_directories(f);
    sync.record(f);
  }
  sync.record(dir / "no such folder");
  auto s = sync.flush();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(sync.size(), 1u) << "only the folder that could not be synced stays recorded";
}

// The hash pass maps large files; a file cut short under the mapping raises SIGBUS on the thread
// that reads it. With many threads hashing at once, each must recover on its own.
TEST(HashFile, ManyThreadsWithFilesCutShortMeanwhile) {
  TempDir dir;
  constexpr int kThreads = 6;
  const std::string big(12 << 20, 'z');
  const std::string full = sha256_hex(big);
  // Only two digests are acceptable: that of the full 12 MiB when the cut comes too late to
  // matter, and that of the first 8192 bytes otherwise. Anything between, such as a tail read as
  // zeros, counts as bad.
  const std::string cut = sha256_hex(std::string_view(big).substr(0, 8192));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const fs::path p = dir / ("f" + std::to_string(t));
      for (int round = 0; round < 3; ++round) {
        // Brings the file back to full length after the previous round's cut.
        write_file(p, big);
        const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
          ++bad;
          // Leaving here is possible only because the cutter has not been started; destroying a
          // running std::thread ends the program.
          return;
        }
        // The delay runs from 0 ms (round 0, thread 0) to 6 ms (round 2, thread 5), to spread the
        // cuts over different moments of the hash pass.
        std::thread cutter([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(round * 2 + t % 3));
          ::truncate(p.c_str(), 8192);
        });
        auto d = hash_file(fd.get());
        // Joined before the next round rewrites the file, so that a late cut cannot hit the new
        // contents.
        cutter.join();
        if (!d.ok() || (hex_lower(d->digest) != full && hex_lower(d->digest) != cut)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace morrowen
