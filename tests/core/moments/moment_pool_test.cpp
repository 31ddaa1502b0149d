// Moments whose new content is stored by a pool of threads: walk order, the fall-backs of a failed
// store, PDF thumbnails one at a time, and a moment killed half way.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/index/index.h"
#include "core/pdf_thumbnailer.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "core/moments/walk.h"
#include "support/blob_helpers.h"
#include "support/staged_files.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/moments.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::insert_test_folder;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

// The paths of a moment in the order its rows were written.
std::vector<std::string> rows_in_order(const Db& db, std::int64_t id) {
  // The index keeps a moment's rows in path order: every walked item must have its entry.
  std::vector<std::string> out;
  const EntryMap entries = *load_entries(db, id);
  for (const auto& [path, e] : entries) out.push_back(path);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> walk_order(const fs::path& folder) {
  std::vector<std::string> out;
  walk_tree(folder, [&](const WalkItem& item) {
    if (!item.is_root()) out.emplace_back(item.rel());
    return WalkStep::kContinue;
  });
  std::sort(out.begin(), out.end());
  return out;
}

class PoolMoment : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = work.path() / "proj";
    fs::create_directories(folder);
    auto db = t.db();
    folder_id = insert_test_folder(*db, folder.string(), now_ms());
  }
  void TearDown() override {
    store_testing::set_before_stage(nullptr);
    store_testing::set_batch_sync(nullptr);
    set_pdf_thumbnailer(nullptr);
  }

  std::int64_t take(std::string_view kind = "manual") {
    auto r = take_snapshot(t.app, folder_id, kind, std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : -1;
  }
  EntryMap entries(std::int64_t id) {
    auto db = t.db();
    return *load_entries(*db, id);
  }
  std::int64_t scalar(const std::string& sql) {
    auto db = t.db();
    auto st = db->prepare(sql);
    EXPECT_TRUE(*st->step());
    return *st->col_int(0);
  }

  TestApp t;
  TempDir work;
  fs::path folder;
  std::int64_t folder_id = 0;
};

TEST_F(PoolMoment, RowsKeepWalkOrderWhateverOrderTheContentIsStoredIn) {
  // Large files early in each folder take the pool longest, so later small files finish first.
  for (int d = 0; d < 6; ++d) {
    for (int i = 0; i < 40; ++i) {
      const std::size_t size = i % 13 == 0 ? (3u << 20) : 100u + static_cast<std::size_t>(i);
      write_file(folder / ("d" + std::to_string(d)) / ("f" + std::to_string(i)),
                 std::string(size, static_cast<char>('a' + (d * 40 + i) % 26)) + std::to_string(d * 40 + i));
    }
  }
  const std::int64_t first = take();
  {
    auto db = t.db();
    EXPECT_EQ(rows_in_order(*db, first), walk_order(folder));
  }
  // Some files changed, some added, most reused: rows still in walk order.
  for (int i = 0; i < 40; i += 3) write_file(folder / "d2" / ("f" + std::to_string(i)), "changed " + std::to_string(i));
  for (int i = 0; i < 30; ++i) write_file(folder / "d4" / "new" / ("n" + std::to_string(i)), std::to_string(i));
  const std::int64_t second = take();
  auto db = t.db();
  EXPECT_EQ(rows_in_order(*db, second), walk_order(folder));
}

// A store that fails for one file leaves that file as it was in the previous moment, or out of the
// moment when it has no previous entry; the other files of the same moment are stored.
Status fail_names_with_fail(const fs::path& source) {
  if (source.filename().string().find("fail") != std::string::npos) return Error("read failed (test)");
  return {};
}

TEST_F(PoolMoment, FailedStoreFallsBackToThePreviousEntryOrLeavesTheFileOut) {
  write_file(folder / "known-fail.txt", "first");
  write_file(folder / "known-ok.txt", "first too");
  const std::int64_t first = take();
  const EntryMap before = entries(first);

  write_file(folder / "known-fail.txt", "second version");
  write_file(folder / "known-ok.txt", "second version too");
  write_file(folder / "new-fail.txt", "never stored");
  write_file(folder / "new-ok.txt", "stored");
  store_testing::set_before_stage(fail_names_with_fail);
  const std::int64_t second = take();
  store_testing::set_before_stage(nullptr);

  const EntryMap m = entries(second);
  struct Case {
    const char* path;
    std::optional<std::string> hash;  // none: not in the moment
  };
  const std::vector<Case> cases{
      {"known-fail.txt", sha256_hex("first")},
      {"known-ok.txt", sha256_hex("second version too")},
      {"new-fail.txt", std::nullopt},
      {"new-ok.txt", sha256_hex("stored")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.hash) {
      EXPECT_EQ(m.count(c.path), 0u);
      continue;
    }
    ASSERT_EQ(m.count(c.path), 1u);
    EXPECT_EQ(m.at(c.path).hash, c.hash);
    EXPECT_TRUE(blob_exists(t.dirs.store, *c.hash));
  }
  // The fall-back takes the previous size and time too, with the current inode.
  EXPECT_EQ(m.at("known-fail.txt").size, before.at("known-fail.txt").size);
  EXPECT_EQ(m.at("known-fail.txt").mtime, before.at("known-fail.txt").mtime);
  EXPECT_EQ(scalar("SELECT total_bytes FROM snapshots WHERE id = " + std::to_string(second)),
            5 + 18 + 6);
  EXPECT_EQ(scalar("SELECT file_count FROM snapshots WHERE id = " + std::to_string(second)), 3);
  EXPECT_FALSE(blob_exists(t.dirs.store, sha256_hex("never stored")));
}

// A put-back or go-back learns from its safety moment which files were left out because they could
// not be read (and had no previous entry to fall back on): those are in neither of its moments.
TEST_F(PoolMoment, ARestoreLearnsWhichFilesItsMomentCouldNotRead) {
  write_file(folder / "known-fail.txt", "first");
  take();
  for (const char* f : {"known-fail.txt", "new-fail.txt", "sub/new-fail.txt", "new-ok.txt"})
    write_file(folder / f, std::string("now ") + f);

  RestoreHandOver hand;
  auto build = [&] {
    auto db = t.db();
    auto id = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, "pre-restore", std::nullopt, {},
                             &hand);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : -1;
  };
  store_testing::set_before_stage(fail_names_with_fail);
  const std::int64_t refused = build();
  store_testing::set_before_stage(nullptr);
  std::sort(hand.unreadable.begin(), hand.unreadable.end());
  EXPECT_EQ(hand.unreadable, (std::vector<std::string>{"new-fail.txt", "sub/new-fail.txt"}));
  // The moment itself is the one any caller gets.
  const EntryMap m = entries(refused);
  EXPECT_EQ(m.count("new-fail.txt") + m.count("sub/new-fail.txt"), 0u);
  EXPECT_EQ(m.at("known-fail.txt").hash, sha256_hex("first"));
  EXPECT_EQ(m.at("new-ok.txt").hash, sha256_hex("now new-ok.txt"));

  // Each moment says afresh.
  build();
  EXPECT_TRUE(hand.unreadable.empty());
}

// The files a restore has just written and checked are handed to its "rewind" moment, which takes
// their hash and thumbnail as it would a previous entry's: only while the file still has the size,
// inode and stamp the restore read from what it wrote. Any other file is read.
TEST_F(PoolMoment, WhatARestoreWroteIsTakenUnreadWhileItsSizeTimeAndInodeHold) {
  struct Case {
    const char* name;
    std::int64_t size_delta, mtime_delta, inode_delta, ctime_delta;
    bool taken;
  } cases[] = {
      {"same.txt", 0, 0, 0, 0, true},
      {"other-size.txt", 1, 0, 0, 0, false},
      {"other-time.txt", 0, 1, 0, 0, false},
      {"other-inode.txt", 0, 0, 1, 0, false},
      {"other-change-time.txt", 0, 0, 0, 1, false},
  };
  RestoreHandOver hand;
  for (const Case& c : cases) {
    write_file(folder / "sub" / c.name, std::string("on disk: ") + c.name);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "sub" / c.name).c_str(), &st), 0);
    SnapshotEntry e;
    e.path = std::string("sub/") + c.name;
    e.kind = "file";
    e.hash = sha256_hex(std::string("handed: ") + c.name);  // not what is on disk: shows it was taken
    e.thumb = e.hash;
    e.size = static_cast<std::int64_t>(st.st_size) + c.size_delta;
    e.mtime = mtime_ms_of(st.st_mtim) + c.mtime_delta;
    e.inode = static_cast<std::int64_t>(st.st_ino) + c.inode_delta;
    e.stamp = file_stamp_of(st);
    ASSERT_TRUE(e.stamp);
    e.stamp->mtime_ns += c.mtime_delta;
    e.stamp->ctime_ns += c.ctime_delta;
    hand.written.emplace(e.path, e);
  }
  write_file(folder / "not-handed.txt", "read as always");
  std::vector<std::string> names;
  std::int64_t id = -1;
  {
    testing::StagedFiles reads;
    auto db = t.db();
    auto built = build_snapshot(*db, t.dirs.store, t.dirs.thumbs, folder, folder_id, "rewind", std::nullopt, {}, &hand);
    ASSERT_TRUE(built.ok()) << built.error().message();
    id = *built;
    names = reads.names();
  }

  const EntryMap m = entries(id);
  std::set<std::string> staged(names.begin(), names.end());
  EXPECT_EQ(staged.count("not-handed.txt"), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotEntry& e = m.at(std::string("sub/") + c.name);
    const std::string handed = sha256_hex(std::string("handed: ") + c.name);
    EXPECT_EQ(staged.count(c.name), c.taken ? 0u : 1u);
    EXPECT_EQ(e.hash, c.taken ? handed : sha256_hex(std::string("on disk: ") + c.name));
    EXPECT_EQ(e.thumb == handed, c.taken);
  }
}

Status failing_sync(int) { return Error::from_errno(EIO); }

TEST_F(PoolMoment, FailedBatchSyncFailsTheMomentNamesNothingAndTheNextMomentStoresIt) {
  write_file(folder / "a.txt", "a1");
  take();
  write_file(folder / "a.txt", "a2 (changed)");
  write_file(folder / "b.txt", "b (new)");
  store_testing::set_batch_sync(failing_sync);
  auto failed = take_snapshot(t.app, folder_id, "manual", std::nullopt);
  store_testing::set_batch_sync(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Input/output error (os error 5)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM snapshots"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM whodunnit"), 0);  // written with the moment, or not at all
  EXPECT_FALSE(blob_exists(t.dirs.store, sha256_hex("a2 (changed)")));
  EXPECT_FALSE(blob_exists(t.dirs.store, sha256_hex("b (new)")));
  EXPECT_TRUE(fs::is_empty(t.dirs.store / "tmp"));

  const EntryMap m = entries(take());
  EXPECT_EQ(m.at("a.txt").hash, sha256_hex("a2 (changed)"));
  EXPECT_EQ(m.at("b.txt").hash, sha256_hex("b (new)"));
  EXPECT_TRUE(blob_exists(t.dirs.store, sha256_hex("b (new)")));
}

// The PDF tool names its output after the source's file name; PDFs of the same name in different
// folders must still each get their own picture.
class SlowPdfTool final : public PdfThumbnailer {
 public:
  bool render(const fs::path& source, const fs::path& out_dir) override {
    if (busy.fetch_add(1) != 0) overlapped = true;
    write_file(out_dir / (source.filename().string() + ".png"), "picture of " + read_file(source));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    busy.fetch_sub(1);
    return true;
  }
  std::atomic<int> busy{0};
  std::atomic<bool> overlapped{false};
};

TEST_F(PoolMoment, PdfThumbnailsOfTheSameNameStayApart) {
  SlowPdfTool tool;
  set_pdf_thumbnailer(&tool);
  for (int i = 0; i < 12; ++i) write_file(folder / ("f" + std::to_string(i)) / "report.pdf", "pdf " + std::to_string(i));
  const EntryMap m = entries(take());
  EXPECT_FALSE(tool.overlapped.load());
  for (int i = 0; i < 12; ++i) {
    const SnapshotEntry& e = m.at("f" + std::to_string(i) + "/report.pdf");
    ASSERT_TRUE(e.thumb.has_value());
    EXPECT_EQ(read_file(t.dirs.thumbs / (*e.thumb + ".png")), "picture of pdf " + std::to_string(i));
  }
}

// Every blob the index names exists and holds the bytes of its name, and so does every blob in the
// store, however the moment-taking process was cut short.
void check_store(const fs::path& data, const fs::path& store, int round) {
  auto db = open_index_database(data);
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT DISTINCT hash FROM file_changes WHERE hash IS NOT NULL");
  while (*st->step()) {
    const std::string h = *st->col_text(0);
    ASSERT_TRUE(blob_exists(store, h)) << "round " << round << ": named blob missing " << h;
    ASSERT_EQ(sha256_hex(read_file(*blob_path(store, h))), h) << "round " << round;
  }
  auto shards = list_shards(store);
  ASSERT_TRUE(shards.ok());
  for (const auto& shard : *shards) {
    for (const auto& blob : fs::directory_iterator(shard)) {
      ASSERT_EQ(sha256_hex(read_file(blob.path())), blob.path().filename().string())
          << "round " << round << ": blob with other bytes than its name";
    }
  }
}

// Takes moments until it is killed, writing one byte to `committed_fd` after each moment that was
// committed.
[[noreturn]] void take_moments_until_killed(const fs::path& home, const fs::path& folder, std::int64_t folder_id,
                                            unsigned seed, int committed_fd) {
  ::alarm(600);  // never outlive the test, however slow the disk
  auto dirs = prepare_data_folder(home);
  auto db = open_index_database(dirs->data);
  if (!dirs.ok() || !db.ok()) ::_exit(2);
  std::mt19937 rng(seed);
  for (int k = 0;; ++k) {
    // New content for a quarter of the files, and one new large file (the two-pass path).
    for (int i = 0; i < 160; ++i) {
      if (rng() % 4 == 0) write_file(folder / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i)),
                                     "seed " + std::to_string(seed) + " round " + std::to_string(k) + " file " +
                                         std::to_string(i) + std::string(rng() % 9000, 'x'));
    }
    write_file(folder / "big" / ("b" + std::to_string(k % 3)), std::string((2u << 20) + k, static_cast<char>(rng())));
    auto id = build_snapshot(*db, dirs->store, dirs->thumbs, folder, folder_id, "manual", std::nullopt, {});
    if (!id.ok()) ::_exit(3);
    if (::write(committed_fd, "c", 1) != 1) ::_exit(4);
  }
}

// Waits until the child reports a committed moment or the deadline passes; false at the deadline or
// when the child is gone.
bool wait_for_commit(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) {
      char c = 0;
      return ::read(fd, &c, 1) == 1;
    }
  }
}

// Kills a process taking moments at random points, again and again, and checks the store after
// each kill. Half the rounds kill at any time after the start, before the child's first commit
// too; the other half first wait for a committed moment (however long a busy disk makes it take),
// so kills also land in later moments and some moment is always committed: the test does not
// depend on the machine's speed.
TEST(MomentCrash, KilledAnywhereLeavesEveryNamedBlobWhole) {
  TempDir home;
  const fs::path folder = home / "proj";
  for (int i = 0; i < 160; ++i) write_file(folder / ("d" + std::to_string(i % 8)) / ("f" + std::to_string(i)), "v0 " + std::to_string(i));
  auto dirs = prepare_data_folder(home.path());
  ASSERT_TRUE(dirs.ok());
  std::int64_t folder_id = 0;
  {
    auto db = open_index_database(dirs->data);
    ASSERT_TRUE(db.ok());
    folder_id = insert_test_folder(*db, folder.string(), now_ms());
  }  // no connection is open across fork

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Generous: a round waits for one moment, which takes well under a second on an idle machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      take_moments_until_killed(home.path(), folder, folder_id, seed + static_cast<unsigned>(round), pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    const bool after_a_commit = round % 2 == 1;
    const bool waited = !after_a_commit || wait_for_commit(pipe_fds[0], deadline);
    if (waited) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 250'000));
    ::kill(pid, SIGKILL);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own with " << WEXITSTATUS(status);
    ASSERT_TRUE(waited) << "no moment was committed in round " << round << " before the deadline";
    check_store(dirs->data, dirs->store, round);
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto db = open_index_database(dirs->data);
  auto st = db->prepare("SELECT COUNT(*) FROM snapshots");
  ASSERT_TRUE(*st->step());
  EXPECT_GT(*st->col_int(0), 0);
}

}  // namespace
}  // namespace morrowen
