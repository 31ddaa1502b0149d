#include "core/moments/retention.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/folders.h"
#include "core/index/index.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/settings.h"
#include "support/home_env.h"
#include "support/moments.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::insert_test_folder;
using namespace std::chrono_literals;
using testing::TestApp;
using testing::write_file;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = kMsPerDay;
// Noon UTC of some day: day arithmetic in the cases stays readable.
constexpr std::int64_t kNow = std::int64_t{20'000} * kDay + 12 * kHour;
constexpr std::int64_t kToday = kNow / kDay * kDay;  // midnight UTC of kNow's day

// A moment written as the product writes one; then the cached summaries of the folder's moments
// are marked 's', so a test sees which of them a clean-up rewrites.
std::int64_t add_moment(const Db& db, std::int64_t folder, std::int64_t taken_at, bool pinned = false,
                        const std::vector<SnapshotEntry>& entries = {}) {
  const std::int64_t id = testing::write_moment(db, folder, taken_at, entries);
  auto st = db.prepare("UPDATE snapshots SET pinned = ? WHERE id = ?");
  st->bind(1, std::int64_t{pinned ? 1 : 0}).bind(2, id);
  EXPECT_TRUE(st->run().ok());
  auto mark = db.prepare("UPDATE snapshots SET summary = 's', changed = 1, bytes_delta = 1 WHERE folder_id = ?");
  mark->bind(1, folder);
  EXPECT_TRUE(mark->run().ok());
  return id;
}

std::set<std::int64_t> moment_ids(const Db& db) {
  std::set<std::int64_t> out;
  auto st = db.prepare("SELECT id FROM snapshots");
  while (*st->step()) out.insert(*st->col_int(0));
  return out;
}

std::string hash_of(char c) { return std::string(64, c); }

fs::path put_blob(const fs::path& store, const std::string& name) {
  const fs::path p = store / name.substr(0, 2) / name;
  write_file(p, "blob " + name);
  return p;
}

TEST(DaysToMs, SaturatesInsteadOfWrapping) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLargest = kMax / kDay;  // the largest day count that still fits
  struct Case {
    std::int64_t days;
    std::int64_t ms;
  } cases[] = {
      {0, 0}, {1, kDay}, {90, 90 * kDay}, {kLargest, kLargest * kDay}, {kLargest + 1, kMax}, {kMax, kMax},
      {-1, -kDay}, {kMin, kMin},
  };
  for (const auto& c : cases) EXPECT_EQ(days_to_ms(c.days), c.ms) << c.days;
}

// keep 7, daily 90, one folder whose newest moment is from today.
TEST(Prune, KeepSevenDailyNinety) {
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  struct Case {
    const char* name;
    std::int64_t taken_at;
    bool pinned;
    bool stays;
  } cases[] = {
      {"newest, today", kNow - kHour, false, true},
      {"pinned, 30 days old", kToday - 30 * kDay + 2 * kHour, true, true},
      {"newest unpinned of the pinned one's day", kToday - 30 * kDay + 3 * kHour, false, true},
      {"older unpinned of that day", kToday - 30 * kDay + 1 * kHour, false, false},
      {"pinned, two years old", kToday - 730 * kDay + 5 * kHour, true, true},
      {"unpinned beside it, newer", kToday - 730 * kDay + 6 * kHour, false, false},
      {"unpinned beside it, older", kToday - 730 * kDay + 4 * kHour, false, false},
      {"10 days old, newest of three", kToday - 10 * kDay + 9 * kHour, false, true},
      {"10 days old, middle", kToday - 10 * kDay + 8 * kHour, false, false},
      {"10 days old, oldest", kToday - 10 * kDay + 7 * kHour, false, false},
      {"exactly 7 days old", kNow - 7 * kDay, false, true},
      // Inside the keep window a moment never becomes its day's bucket, so the next one (older
      // than the window) represents the day.
      {"7 days and 1 ms old", kNow - 7 * kDay - 1, false, true},
      {"7 days and 1 hour old, same day", kNow - 7 * kDay - kHour, false, false},
      {"exactly 90 days old: judged by its day", kNow - 90 * kDay, false, true},
      {"91 days old", kNow - 91 * kDay, false, false},
  };
  std::map<std::int64_t, const Case*> by_id;
  for (const auto& c : cases) by_id[add_moment(*db, f, c.taken_at, c.pinned)] = &c;

  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  const auto left = moment_ids(*db);
  std::int64_t expected_removed = 0;
  for (const auto& [id, c] : by_id) {
    EXPECT_EQ(left.contains(id), c->stays) << c->name;
    if (!c->stays) ++expected_removed;
  }
  EXPECT_EQ(out->snapshots_removed, expected_removed);
}

// Moments of one folder taken at one millisecond (a clock set back or standing still) are ordered
// by id, as the index orders a folder's moments: the one recorded later is the newer. Ordered by
// time alone, the clean-up kept the lower id as the folder's newest (or as its day's
// representative) and removed the real newest moment with the blob of the folder's last content.
// Each moment holds x.txt with a content of its own; a moment that stays keeps its content's blob,
// one that goes takes it along.
TEST(Prune, KeepsTheLaterRecordedOfMomentsTakenAtOneInstant) {
  constexpr std::int64_t kOld = kNow - 100 * kDay;        // past the daily horizon
  constexpr std::int64_t kDayOld = kToday - 30 * kDay;  // inside it
  struct Moment {
    std::int64_t taken_at;
    bool stays;
  };
  const struct Case {
    const char* name;
    std::vector<Moment> moments;  // in the order they are recorded
  } cases[] = {
      {"two at the folder's newest instant", {{kOld, false}, {kOld, true}}},
      {"three at the folder's newest instant", {{kOld, false}, {kOld, false}, {kOld, true}}},
      {"an older moment, then two at the newest instant", {{kOld - kDay, false}, {kOld, false}, {kOld, true}}},
      {"the clock set back to the newest instant", {{kOld, false}, {kOld - kHour, false}, {kOld, true}}},
      {"two at a day's newest instant",
       {{kDayOld + kHour, false}, {kDayOld + 3 * kHour, false}, {kDayOld + 3 * kHour, true}, {kNow - kHour, true}}},
      {"three at a day's newest instant",
       {{kDayOld + 3 * kHour, false}, {kDayOld + 3 * kHour, false}, {kDayOld + 3 * kHour, true}, {kNow, true}}},
  };
  // One case; an assertion ends only its own case.
  auto check = [](const Case& c) {
    TestApp t;
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    std::vector<std::int64_t> ids;
    std::vector<fs::path> blobs;
    std::int64_t newest_kept = 0;  // the last recorded of those that stay
    std::string newest_content;
    for (std::size_t i = 0; i < c.moments.size(); ++i) {
      const std::string hash = hash_of(static_cast<char>('1' + i));
      blobs.push_back(put_blob(t.dirs.store, hash));
      ids.push_back(add_moment(*db, f, c.moments[i].taken_at, false, {testing::file_entry("x.txt", hash, 4)}));
      if (c.moments[i].stays) {
        newest_kept = ids.back();
        newest_content = hash;
      }
    }
    auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
    ASSERT_TRUE(out.ok()) << out.error().message();
    const auto left = moment_ids(*db);
    std::int64_t gone = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(left.contains(ids[i]), c.moments[i].stays) << "moment " << i + 1;
      EXPECT_EQ(fs::exists(blobs[i]), c.moments[i].stays) << "blob of moment " << i + 1;
      if (!c.moments[i].stays) ++gone;
    }
    EXPECT_EQ(out->snapshots_removed, gone);
    // What the next moment compares against is the newest kept moment, with its own content.
    EXPECT_EQ(latest_snapshot_id(*db, f)->value_or(0), newest_kept);
    auto entries = load_entries(*db, newest_kept);
    ASSERT_TRUE(entries.ok());
    ASSERT_TRUE(entries->contains("x.txt"));
    EXPECT_EQ(entries->at("x.txt").hash, newest_content);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(Prune, FutureMomentsHaveNegativeAgeAndStay) {
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow + 2 * kDay);
  const std::int64_t tomorrow = add_moment(*db, f, kNow + kDay);
  const std::int64_t old = add_moment(*db, f, kNow - 200 * kDay);
  ASSERT_TRUE(prune_snapshots(*db, t.dirs.store, 7, 90, kNow).ok());
  EXPECT_TRUE(moment_ids(*db).contains(tomorrow));
  EXPECT_FALSE(moment_ids(*db).contains(old));
}

TEST(Prune, EachFolderKeepsItsNewestMomentWhateverItsAge) {
  TestApp t;
  auto db = t.db();
  const std::int64_t a = insert_test_folder(*db, "/a", 0);
  const std::int64_t b = insert_test_folder(*db, "/b", 0);
  const std::int64_t a_only = add_moment(*db, a, kNow - 365 * kDay);
  const std::int64_t b_new = add_moment(*db, b, kNow - 400 * kDay);
  const std::int64_t b_old = add_moment(*db, b, kNow - 401 * kDay);
  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(moment_ids(*db), (std::set<std::int64_t>{a_only, b_new}));
  EXPECT_EQ(out->snapshots_removed, 1);
  (void)b_old;
}

TEST(Prune, DayCountsAreFloored) {
  struct Case {
    const char* name;
    std::int64_t keep, daily;
  } cases[] = {{"keep 0 becomes 1", 0, 0}, {"negative keep becomes 1", -5, -5}, {"daily below keep", 1, -3}};
  for (const auto& c : cases) {
    TestApp t;
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    const std::int64_t newest = add_moment(*db, f, kNow - kHour);
    const std::int64_t recent = add_moment(*db, f, kNow - 23 * kHour);
    const std::int64_t old = add_moment(*db, f, kNow - kDay - kHour);
    const std::int64_t pinned = add_moment(*db, f, kNow - 50 * kDay, true);
    auto out = prune_snapshots(*db, t.dirs.store, c.keep, c.daily, kNow);
    ASSERT_TRUE(out.ok()) << c.name;
    EXPECT_EQ(moment_ids(*db), (std::set<std::int64_t>{newest, recent, pinned})) << c.name;
    (void)old;
  }
  // keep 7 and daily 3: daily is raised to 7, so nothing between 7 and 90 days survives.
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  const std::int64_t newest = add_moment(*db, f, kNow);
  const std::int64_t six = add_moment(*db, f, kNow - 6 * kDay);
  add_moment(*db, f, kNow - 8 * kDay);
  add_moment(*db, f, kNow - 20 * kDay);
  ASSERT_TRUE(prune_snapshots(*db, t.dirs.store, 7, 3, kNow).ok());
  EXPECT_EQ(moment_ids(*db), (std::set<std::int64_t>{newest, six}));
}

TEST(Prune, HugeDayCountsNeverShortenTheHistory) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow);
  const std::int64_t ancient = add_moment(*db, f, kNow - 36'500 * kDay);
  const std::int64_t also = add_moment(*db, f, kNow - 36'600 * kDay);
  {
    auto st = db->prepare("INSERT INTO whodunnit(folder_id, path, kind, ts) VALUES(?, 'x', 'edit', 0)");
    st->bind(1, f);
    ASSERT_TRUE(st->run().ok());
  }
  // A keep count whose milliseconds overflow: everything is inside the keep window.
  for (std::int64_t keep : {kMax / kDay + 1, kMax / 1000, kMax}) {
    auto out = prune_snapshots(*db, t.dirs.store, keep, keep, kNow);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->snapshots_removed, 0) << keep;
  }
  // A small keep with an overflowing daily horizon keeps one moment per day for ever.
  auto out = prune_snapshots(*db, t.dirs.store, 7, kMax, kNow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->snapshots_removed, 0);
  EXPECT_TRUE(moment_ids(*db).contains(ancient));
  EXPECT_TRUE(moment_ids(*db).contains(also));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 1);
}

TEST(Prune, RewritesTheSummaryAfterARemovedRunOnlyAndCutsOldAttributions) {
  TestApp t;
  auto db = t.db();
  const std::int64_t a = insert_test_folder(*db, "/a", 0);
  const std::int64_t b = insert_test_folder(*db, "/b", 0);
  const std::int64_t a_new = add_moment(*db, a, kNow, false, {testing::file_entry("x", hash_of('1'), 4)});
  add_moment(*db, a, kNow - 100 * kDay, false, {testing::file_entry("x", hash_of('1'), 4)});
  add_moment(*db, b, kNow);
  add_moment(*db, b, kNow - kDay);
  for (std::int64_t ts : {kNow - 91 * kDay, kNow - 90 * kDay - 1, kNow - 90 * kDay, kNow}) {
    auto st = db->prepare("INSERT INTO whodunnit(folder_id, path, kind, ts) VALUES(?, 'p', 'edit', ?)");
    st->bind(1, a).bind(2, ts);
    ASSERT_TRUE(st->run().ok());
  }
  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->snapshots_removed, 1);
  // a's remaining moment lost the one before it: it is now a first look. b lost nothing: its
  // cached summaries are not touched.
  {
    auto st = db->prepare("SELECT summary, changed, bytes_delta FROM snapshots WHERE id = ?");
    st->bind(1, a_new);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->col_text(0), "First look · 1 files");
    EXPECT_EQ(*st->col_int(1), 1);
    EXPECT_EQ(*st->col_int(2), 0);
  }
  const std::string where_b = " WHERE folder_id = " + std::to_string(b);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots" + where_b + " AND summary = 's'"), 2);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 2);  // ts at the horizon and later stay

  // A run that deletes nothing still cuts attributions and sweeps.
  const fs::path stray = put_blob(t.dirs.store, hash_of('e'));
  {
    auto st = db->prepare("UPDATE whodunnit SET ts = ?");
    st->bind(1, kNow - 95 * kDay);
    ASSERT_TRUE(st->run().ok());
  }
  auto again = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (PruneOutcome{0, 1}));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 0);
}

TEST(Prune, RemovingAFoldersMomentsLeavesOtherFoldersAlone) {
  TestApp t;
  auto db = t.db();
  const std::int64_t a = insert_test_folder(*db, "/a", 0);
  const std::int64_t b = insert_test_folder(*db, "/b", 0);
  const std::int64_t a_old = add_moment(*db, a, kNow - kDay, false, {testing::file_entry("x", hash_of('1'), 4)});
  const std::int64_t b_old = add_moment(*db, b, kNow - kDay, false, {testing::file_entry("y", hash_of('2'), 4)});
  const std::int64_t b_new = add_moment(*db, b, kNow, false, {testing::file_entry("y", hash_of('3'), 4)});
  ASSERT_TRUE(db->exec("BEGIN").ok());
  ASSERT_TRUE(remove_moments(*db, a, {a_old, b_old}).ok());
  ASSERT_TRUE(db->exec("COMMIT").ok());
  EXPECT_EQ(moment_ids(*db), (std::set<std::int64_t>{b_old, b_new}));
  EXPECT_EQ(load_entries(*db, b_old)->size(), 1u);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM file_changes WHERE snapshot_id = " + std::to_string(b_old)), 1);
}

TEST(Prune, AFailureBeforeTheCommitChangesNothing) {
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow);
  add_moment(*db, f, kNow - 100 * kDay);
  add_moment(*db, f, kNow - 200 * kDay);
  {
    auto st = db->prepare("INSERT INTO whodunnit(folder_id, path, kind, ts) VALUES(?, 'p', 'edit', 0)");
    st->bind(1, f);
    ASSERT_TRUE(st->run().ok());
  }
  const fs::path stray = put_blob(t.dirs.store, hash_of('a'));
  // The second deletion fails: the first must be rolled back with it.
  ASSERT_TRUE(db->exec_batch("CREATE TABLE seen(n INTEGER);"
                             "CREATE TRIGGER no_second BEFORE DELETE ON snapshots "
                             "WHEN (SELECT COUNT(*) FROM seen) >= 1 BEGIN SELECT RAISE(ABORT, 'disk on fire'); END;"
                             "CREATE TRIGGER count_deletes AFTER DELETE ON snapshots BEGIN INSERT INTO seen VALUES(1); END;")
                  .ok());
  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "disk on fire");
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 3);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM whodunnit"), 1);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM seen"), 0);
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots WHERE summary = 's'"), 3);
  // The connection is usable afterwards (no transaction left open) and as it was.
  EXPECT_TRUE(db->exec("BEGIN DEFERRED").ok());
  EXPECT_TRUE(db->exec("COMMIT").ok());
  EXPECT_EQ(count(*db, "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

TEST(Prune, UnreadableRowsAreSkippedAndStay) {
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow);
  const std::int64_t odd = add_moment(*db, f, kNow - 300 * kDay);
  const std::int64_t old = add_moment(*db, f, kNow - 301 * kDay);
  {
    auto st = db->prepare("UPDATE snapshots SET taken_at = 'not a time' WHERE id = ?");
    st->bind(1, odd);
    ASSERT_TRUE(st->run().ok());
  }
  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(moment_ids(*db).contains(odd));
  EXPECT_FALSE(moment_ids(*db).contains(old));
}

TEST(Sweep, DeletesUnnamedFilesOnlyInShardFolders) {
  TestApp t;
  const fs::path& store = t.dirs.store;
  {
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    add_moment(*db, f, kNow, false, {testing::file_entry("kept.txt", hash_of('a'), 1)});
  }
  const fs::path kept = put_blob(store, hash_of('a'));
  const fs::path gone = put_blob(store, hash_of('b'));
  const fs::path odd_name = store / "ab" / "not-a-hash-at-all";
  write_file(odd_name, "x");
  const fs::path sub = store / "ab" / "sub";
  write_file(sub / "inner", "x");
  const fs::path in_root = store / "loose-file";
  write_file(in_root, "x");
  const fs::path in_tmp = store / "tmp" / hash_of('c');
  write_file(in_tmp, "x");
  const fs::path thumb = t.dirs.thumbs / (hash_of('b') + ".png");
  write_file(thumb, "x");
  const fs::path not_utf8 = store / "cd" / "bad\xff";
  write_file(not_utf8, "x");

  ReferencedHashes names;
  {
    auto db = t.db();
    auto refs = referenced_hashes(*db);
    ASSERT_TRUE(refs.ok());
    names = *refs;
  }
  EXPECT_EQ(names.hashes, (std::unordered_set<std::string>{hash_of('a')}));
  auto removed = sweep_blobs(store, names);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(*removed, 2);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(odd_name));
  EXPECT_TRUE(fs::exists(sub / "inner"));
  EXPECT_TRUE(fs::exists(in_root));
  EXPECT_TRUE(fs::exists(in_tmp));
  EXPECT_TRUE(fs::exists(thumb));
  EXPECT_TRUE(fs::exists(not_utf8));

  EXPECT_FALSE(sweep_blobs(store / "missing", names).ok());
}

TEST(Prune, SweepsBlobsOfDeletedMomentsButNotSharedOnes) {
  TestApp t;
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow, false, {testing::file_entry("x", hash_of('1'), 1)});
  add_moment(*db, f, kNow - 100 * kDay, false,
             {testing::file_entry("x", hash_of('1'), 1), testing::file_entry("y", hash_of('2'), 1)});
  const fs::path shared = put_blob(t.dirs.store, hash_of('1'));
  const fs::path only_old = put_blob(t.dirs.store, hash_of('2'));
  auto out = prune_snapshots(*db, t.dirs.store, 7, 90, kNow);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (PruneOutcome{1, 1}));
  EXPECT_TRUE(fs::exists(shared));
  EXPECT_FALSE(fs::exists(only_old));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folder_state"), 1);
}

// A blob older than the index (the store outlived an index that was lost) stays while nothing here
// names it. Once a moment of this index names it, it is an ordinary blob: when no moment names it
// any more it goes, whether its moments go in a later clean-up, in the clean-up that first sees
// them, or with their folder.
TEST(Sweep, AnOldBlobThisIndexNamedGoesOnceReleased) {
  enum class Release { kLaterCleanUp, kSameCleanUp, kFolderRemoved };
  const struct {
    const char* name;
    Release how;
  } cases[] = {
      {"released by a later clean-up", Release::kLaterCleanUp},
      {"named and released before any clean-up", Release::kSameCleanUp},
      {"its folder removed", Release::kFolderRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    const auto before_the_index = fs::file_time_type::clock::now() - 1h;
    const fs::path named = put_blob(t.dirs.store, hash_of('7'));
    const fs::path lost = put_blob(t.dirs.store, hash_of('8'));  // only the lost index named it
    fs::last_write_time(named, before_the_index);
    fs::last_write_time(lost, before_the_index);
    std::int64_t f = 0;
    {
      auto db = t.db();
      f = insert_test_folder(*db, "/f", 0);
      add_moment(*db, f, kNow - 3 * kDay, false, {testing::file_entry("old.txt", hash_of('7'), 4)});
      add_moment(*db, f, kNow, false, {testing::file_entry("new.txt", hash_of('9'), 4)});
      put_blob(t.dirs.store, hash_of('9'));
    }
    if (c.how == Release::kLaterCleanUp) {
      auto db = t.db();
      auto kept = prune_snapshots(*db, t.dirs.store, 7, 7, kNow);
      ASSERT_TRUE(kept.ok()) << kept.error().message();
      EXPECT_EQ(*kept, (PruneOutcome{0, 0}));
      EXPECT_TRUE(fs::exists(named));
    }
    if (c.how == Release::kFolderRemoved) {
      ASSERT_TRUE(remove_folder_blocking(t.app, f).ok());
    } else {
      auto db = t.db();
      auto out = prune_snapshots(*db, t.dirs.store, 1, 1, kNow);
      ASSERT_TRUE(out.ok()) << out.error().message();
      EXPECT_EQ(*out, (PruneOutcome{1, 1}));
    }
    EXPECT_FALSE(fs::exists(named));
    EXPECT_TRUE(fs::exists(lost));
    EXPECT_EQ(fs::last_write_time(lost), before_the_index);
  }
}

// The same for a blob first named after a clean-up already looked at the moments before it: the
// next clean-up looks only at the moments recorded since, and still finds it.
TEST(Sweep, AnOldBlobNamedAfterAnEarlierCleanUpGoesOnceReleased) {
  TestApp t;
  const auto before_the_index = fs::file_time_type::clock::now() - 1h;
  const fs::path named_later = put_blob(t.dirs.store, hash_of('6'));
  const fs::path lost = put_blob(t.dirs.store, hash_of('8'));
  fs::last_write_time(named_later, before_the_index);
  fs::last_write_time(lost, before_the_index);
  auto db = t.db();
  const std::int64_t f = insert_test_folder(*db, "/f", 0);
  add_moment(*db, f, kNow - 5 * kDay, false, {testing::file_entry("a.txt", hash_of('a'), 4)});
  put_blob(t.dirs.store, hash_of('a'));
  auto looked = prune_snapshots(*db, t.dirs.store, 7, 7, kNow);
  ASSERT_TRUE(looked.ok()) << looked.error().message();
  EXPECT_EQ(*looked, (PruneOutcome{0, 0}));

  add_moment(*db, f, kNow - 3 * kDay, false, {testing::file_entry("old.txt", hash_of('6'), 4)});
  add_moment(*db, f, kNow, false, {testing::file_entry("new.txt", hash_of('9'), 4)});
  put_blob(t.dirs.store, hash_of('9'));
  auto out = prune_snapshots(*db, t.dirs.store, 1, 1, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, (PruneOutcome{2, 2}));
  EXPECT_FALSE(fs::exists(named_later));
  EXPECT_TRUE(fs::exists(lost));
  EXPECT_EQ(fs::last_write_time(lost), before_the_index);
}

// A large clean-up leaves neither its log nor the pages it freed: the log it wrote (every page of
// the removed moments) is folded in and emptied, and the index file gives the free pages back.
TEST(CleanUp, GivesTheSpaceItFreedBack) {
  TestApp t;
  const fs::path index = t.dirs.data / "index.db";
  std::uintmax_t full = 0;
  {
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    std::vector<SnapshotEntry> tree;
    for (int i = 0; i < 1500; ++i) {
      tree.push_back(testing::file_entry("folder/a file with a long name " + std::to_string(i), hash_of('a'), i));
    }
    // Every file touched in every moment: each moment holds a row for each of them.
    for (int m = 0; m < 40; ++m) {
      tree[static_cast<std::size_t>(m)].hash = hash_of('b');
      for (SnapshotEntry& e : tree) e.mtime = m;
      testing::write_moment(*db, f, kNow - (40 - m) * kDay, tree);
    }
    ASSERT_TRUE(fold_log(*db).ok());
    full = fs::file_size(index);
  }
  auto out = clean_up(t.app, 1, 1, kNow);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->snapshots_removed, 39);
  auto db = t.db();
  EXPECT_EQ(fs::file_size(index.string() + "-wal"), 0u);
  EXPECT_EQ(count(*db, "PRAGMA freelist_count"), 0);
  EXPECT_LT(fs::file_size(index), full / 4);
}

// A clean-up's deletions are made durable and swept in a hold of `db` of their own; until then no
// other commit checkpoints the log, after it the automatic checkpoint is back.
TEST(CleanUp, SettlesAndSweepsInAHoldOfItsOwn) {
  TestApp t;
  const fs::path gone = put_blob(t.dirs.store, hash_of('b'));
  {
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    std::vector<SnapshotEntry> many;
    // Enough rows that their deletion writes more log than the automatic checkpoint's 1000 pages.
    for (int i = 0; i < 15000; ++i) many.push_back(testing::file_entry("f" + std::to_string(i), hash_of('a'), 1));
    many.push_back(testing::file_entry("only-old", hash_of('b'), 1));
    add_moment(*db, f, kNow);
    for (int k = 1; k <= 3; ++k) add_moment(*db, f, kNow - 100 * kDay - k, false, many);
    ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    auto removed = remove_expired_moments(*db, 7, 90, kNow);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 3);
    EXPECT_EQ(count(*db, "PRAGMA wal_autocheckpoint"), 0);
    EXPECT_EQ(count(*db, "PRAGMA synchronous"), 2);
    EXPECT_TRUE(fs::exists(gone));  // nothing swept before the deletions are durable
    // Another job's commit meanwhile does not checkpoint the log: the database file is untouched.
    const std::string file_before = testing::read_file(t.dirs.data / "index.db");
    ASSERT_TRUE(db->exec("INSERT INTO settings(key, value) VALUES('k', 'v')").ok());
    EXPECT_EQ(testing::read_file(t.dirs.data / "index.db"), file_before);
    auto blobs = settle_clean_up(*db, t.dirs.store);
    ASSERT_TRUE(blobs.ok());
    EXPECT_EQ(*blobs, 1);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_NE(testing::read_file(t.dirs.data / "index.db"), file_before);
    EXPECT_EQ(count(*db, "PRAGMA wal_autocheckpoint"), 1000);
  }
  // The app's clean-up does both.
  auto out = clean_up(t.app, 7, 90, kNow);
  ASSERT_TRUE(out.ok());
  auto db = t.db();
  EXPECT_EQ(count(*db, "PRAGMA wal_autocheckpoint"), 1000);
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
}

// Records the events the core sends and lets a test wait for them with a bound.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event) override {
    std::lock_guard l(m_);
    events_.emplace_back(event);
    cv_.notify_all();
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, bound, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

TEST(Maintenance, EmitsOnlyWhenAMomentWent) {
  TestApp t;
  RecordingSink sink;
  t.app.events = &sink;
  std::int64_t f = 0;
  {
    auto db = t.db();
    f = insert_test_folder(*db, "/f", 0);
    add_moment(*db, f, now_ms());
    add_moment(*db, f, now_ms() - 100 * kDay);
  }
  maintenance_task(t.app);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"moments-changed"}));
  maintenance_task(t.app);  // nothing left to remove
  EXPECT_EQ(sink.events().size(), 1u);

  // Retention follows the stored settings.
  {
    auto db = t.db();
    add_moment(*db, f, now_ms() - 3 * kDay);
    Settings s;
    s.retention_keep_days = 1;
    s.retention_daily_days = 1;
    ASSERT_TRUE(set_setting(*db, "settings", *settings_to_json(s)).ok());
  }
  auto out = prune_by_settings(t.app);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->snapshots_removed, 1);
  EXPECT_EQ(sink.events().size(), 1u);  // a clean-up from the page sends no event
}

TEST(Maintenance, FailedRunReportsNothing) {
  TestApp t;
  RecordingSink sink;
  t.app.events = &sink;
  fs::remove_all(t.dirs.store);  // the sweep cannot list the store
  {
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    add_moment(*db, f, now_ms());
    add_moment(*db, f, now_ms() - 100 * kDay);
  }
  maintenance_task(t.app);
  EXPECT_TRUE(sink.events().empty());
  EXPECT_FALSE(prune_by_settings(t.app).ok());
}

TEST(MaintenanceLoop, FirstRunAfterTheDelayThenAfterEachPause) {
  TestApp t;
  RecordingSink sink;
  Runtime rt(Runtime::Options{.workers = 2});
  t.app.events = &sink;
  t.app.runtime = &rt;
  std::int64_t f = 0;
  auto add_old_moment = [&] {
    auto db = t.db();
    add_moment(*db, f, now_ms() - 100 * kDay);
  };
  {
    auto db = t.db();
    f = insert_test_folder(*db, "/f", 0);
    add_moment(*db, f, now_ms() + kDay);  // stays newest throughout
  }
  add_old_moment();
  rt.spawn(maintenance_loop(t.app, MaintenanceSchedule{20ms, 50ms}));
  ASSERT_TRUE(sink.wait_for_count(1, 10s));
  add_old_moment();
  ASSERT_TRUE(sink.wait_for_count(2, 10s));
  rt.shutdown();
}

TEST(MaintenanceLoop, WaitsTheFirstDelayBeforeAnyRun) {
  TestApp t;
  RecordingSink sink;
  Runtime rt(Runtime::Options{.workers = 2});
  t.app.events = &sink;
  t.app.runtime = &rt;
  {
    auto db = t.db();
    const std::int64_t f = insert_test_folder(*db, "/f", 0);
    add_moment(*db, f, now_ms());
    add_moment(*db, f, now_ms() - 100 * kDay);
  }
  rt.spawn(maintenance_loop(t.app));  // the product's schedule: nothing within the test's span
  EXPECT_FALSE(sink.wait_for_count(1, 200ms));
  rt.shutdown();
  auto db = t.db();
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 2);
}

}  // namespace
}  // namespace morrowen
