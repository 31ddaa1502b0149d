#include "core/watch/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/jobs/watch_jobs.h"
#include "core/settings.h"
#include "core/moments/snapshot.h"
#include "platform/inotify_watcher.h"
#include "support/manual_clock.h"
#include "support/proc_counts.h"
#include "support/scripted_watcher.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

// How many "auto" moments hold an entry at `path` (-1 when the index cannot be read).
int auto_moments_holding(const Db& db, const std::string& path) {
  auto st = db.prepare("SELECT id FROM snapshots WHERE kind = 'auto'");
  if (!st.ok()) return -1;
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = st->step();
    if (!row.ok()) return -1;
    if (!*row) break;
    ids.push_back(*st->col_int(0));
  }
  int holding = 0;
  for (std::int64_t id : ids) {
    auto entries = load_entries(db, id);
    if (!entries.ok()) return -1;
    holding += entries->count(path) != 0 ? 1 : 0;
  }
  return holding;
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ScriptedWatcherFactory;
using testing::TempDir;

constexpr std::uint64_t kT0 = 1'700'000'000;

// ---- the rules, without threads ----

TEST(WatchRules, IntervalAndSettleFloors) {
  struct Case {
    std::int64_t in;
    std::uint64_t interval;
    std::uint64_t settle;
  } cases[] = {
      {0, 60, 5},     {30, 60, 30},  {-5, 60, 5},   {-1, 60, 5},  {5, 60, 5},
      {6, 60, 6},     {60, 60, 60},  {61, 61, 61},  {600, 600, 600},
      {std::numeric_limits<std::int64_t>::min(), 60, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watch_interval_secs(c.in), c.interval) << "autoIntervalSecs " << c.in;
    EXPECT_EQ(settle_secs(c.in), c.settle) << "debounceSecs " << c.in;
  }
}

TEST(WatchRules, OnlyCreateModifyAndRemoveRaiseTheFlag) {
  struct Case {
    FsEventKind kind;
    bool raises;
  } cases[] = {
      {FsEventKind::create, true},  {FsEventKind::modify, true}, {FsEventKind::remove, true},
      {FsEventKind::rescan, false}, {FsEventKind::none, false},  {FsEventKind::error, false},
  };
  for (const auto& c : cases) {
    std::atomic<bool> flag{false};
    on_fs_event(flag, c.kind);
    EXPECT_EQ(flag.load(), c.raises) << static_cast<int>(c.kind);
  }
}

TEST(WatchRules, WhichFoldersAreWatched) {
  struct Case {
    const char* name;
    std::string mode;
    bool paused;
    bool exists;
    bool watched;
  } cases[] = {
      {"continuous", "continuous", false, true, true},
      {"manual", "manual", false, true, false},
      {"paused", "continuous", true, true, false},
      {"missing", "continuous", false, false, false},
  };
  for (const auto& c : cases) {
    Folder f;
    f.mode = c.mode;
    f.paused = c.paused;
    f.exists = c.exists;
    EXPECT_EQ(should_watch(f), c.watched) << c.name;
  }
}

// One tick of a schedule: the flag as swapped, the time, the setting when `db` was free, and
// whether an attempt is due.
struct Tick {
  bool had;
  std::uint64_t now;
  std::optional<std::int64_t> debounce;
  bool attempt;
};

TEST(WatchSchedule, Timelines) {
  const std::optional<std::int64_t> d30 = 30;
  struct Case {
    const char* name;
    std::uint64_t interval;
    std::vector<Tick> ticks;  // the watch starts at 0
  } cases[] = {
      {"nothing changes: nothing is attempted, however long",
       60,
       {{false, 5, d30, false}, {false, 60, d30, false}, {false, 10'000, d30, false}}},
      {"a change after a quiet spell longer than the interval is attempted at the tick that notices it",
       60,
       {{false, 5, d30, false}, {true, 100, d30, true}, {false, 105, d30, false}}},
      {"a change soon after the start waits for the settle time",
       60,
       {{true, 5, d30, false}, {false, 30, d30, false}, {false, 34, d30, false}, {false, 35, d30, true}}},
      {"two changes 20 s apart after an attempt give one attempt, settle after the first was noticed",
       60,
       {{true, 100, d30, true},
        {true, 105, d30, false},
        {false, 110, d30, false},
        {true, 125, d30, false},
        {false, 130, d30, false},
        {false, 135, d30, true},
        {false, 140, d30, false},
        {false, 500, d30, false}}},
      {"a settle time longer than the interval waits at most the interval after the last attempt",
       60,
       {{true, 5, 600, false}, {false, 55, 600, false}, {false, 60, 600, true}}},
      {"the interval is counted from the start when nothing was attempted yet",
       120,
       {{true, 100, 600, false}, {false, 119, 600, false}, {false, 120, 600, true}}},
      {"a setting read while db was busy keeps the previous settle time",
       600,
       {{true, 10, 6, false}, {false, 15, std::nullopt, false}, {false, 16, std::nullopt, true}}},
      {"a new setting takes effect at the next tick that reads it",
       600,
       {{true, 10, 30, false}, {false, 20, 30, false}, {false, 21, 6, true}}},
      {"debounceSecs 0 settles after 5 seconds", 600, {{true, 10, 0, false}, {false, 14, 0, false}, {false, 15, 0, true}}},
  };
  for (const auto& c : cases) {
    WatchSchedule s = WatchSchedule::starting_at(0, c.interval);
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const Tick& t = c.ticks[i];
      EXPECT_EQ(s.tick(t.had, t.now, t.debounce), t.attempt) << c.name << " (tick " << i << " at " << t.now << ")";
    }
  }
}

TEST(WatchSchedule, AClockSetBackCountsAsElapsed) {
  WatchSchedule s = WatchSchedule::starting_at(kT0, 600);
  EXPECT_FALSE(s.tick(true, kT0 + 5, 30));
  EXPECT_TRUE(s.tick(false, kT0 - 3600, 30)) << "now - first wraps around";
  EXPECT_EQ(s.last, kT0 - 3600);

  // Set back before the epoch: the clock reads 0.
  WatchSchedule z = WatchSchedule::starting_at(kT0, 600);
  EXPECT_TRUE(z.tick(true, 0, 30));
}

TEST(WatchSchedule, EveryAttemptMovesLastAndClearsPending) {
  WatchSchedule s = WatchSchedule::starting_at(0, 60);
  ASSERT_TRUE(s.tick(true, 100, 30));
  EXPECT_FALSE(s.pending);
  EXPECT_EQ(s.last, 100u);
  // A change right after that attempt waits for the settle time, not the interval.
  EXPECT_FALSE(s.tick(true, 105, 30));
  EXPECT_EQ(s.first, 105u);
}

// ---- watches on a real state, with a scripted watcher and a hand-moved clock ----

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    t_.app.runtime = &rt_;
    t_.app.fs_watchers = &fake_;
    t_.app.watch_timing = &timing_;
  }
  ~WatchTest() override {
    // Watches first (their loops end), then the runtime, then the state.
    t_.state->watchers.lock()->clear();
    rt_.shutdown();
  }

  const App& app() { return t_.app; }

  std::int64_t add_folder(const fs::path& path, const std::string& mode = "continuous", std::int64_t interval = 600,
                          bool paused = false) {
    auto db = t_.db();
    auto st = db->prepare(
        "INSERT INTO folders(path, label, mode, auto_interval_secs, created_at, paused) VALUES(?, NULL, ?, ?, 0, ?)");
    EXPECT_TRUE(st.ok());
    st->bind(1, path.string()).bind(2, mode).bind(3, interval).bind(4, paused ? 1 : 0);
    EXPECT_TRUE(st->run().ok());
    return db->last_insert_rowid();
  }
  void set_row(std::int64_t id, const std::string& assignment) {
    auto db = t_.db();
    ASSERT_TRUE(db->exec("UPDATE folders SET " + assignment + " WHERE id = " + std::to_string(id)).ok());
  }
  int moments(std::int64_t id, const std::string& kind = "auto") {
    auto db = t_.db();
    auto st = db->prepare("SELECT COUNT(*) FROM snapshots WHERE folder_id = ? AND kind = ?");
    st->bind(1, id).bind(2, kind);
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row);
    return static_cast<int>(*st->col_int(0));
  }
  // The usual scene: folder "f" holding a.txt, added in mode "continuous" with `interval`, and
  // watched (sync) unless `watch` is false.
  struct Scene {
    fs::path dir;
    std::int64_t id;
  };
  Scene scene(std::int64_t interval = 600, bool watch = true) {
    Scene out{place_.path() / "f", 0};
    testing::write_file(out.dir / "a.txt", "one");
    out.id = add_folder(out.dir, "continuous", interval);
    if (watch) sync();
    return out;
  }
  bool watched(std::int64_t id) { return is_watched(t_.state->watchers, id); }
  // sync_watchers, then waits until the new loop has read its start time.
  void sync() {
    auto reads = clock_.reads();
    auto listed = sync_watchers(app());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    ASSERT_TRUE(clock_.wait_total_reads(reads + 1));
  }
  // Lets the running loop see what the test just did: three clock reads are one whole tick after it.
  void ticks() { ASSERT_TRUE(clock_.wait_reads(3)) << "the watch loop stopped ticking"; }

  testing::TestApp t_;
  TempDir place_;
  ScriptedWatcherFactory fake_;
  ManualClock clock_{kT0};
  WatchTiming timing_{&clock_, 2ms};
  Runtime rt_{Runtime::Options{.workers = 2}};
};

TEST_F(WatchTest, SyncWatchesExactlyTheFoldersTheRuleNames) {
  fs::create_directories(place_.path() / "c");
  fs::create_directories(place_.path() / "m");
  fs::create_directories(place_.path() / "p");
  auto c = add_folder(place_.path() / "c");
  auto m = add_folder(place_.path() / "m", "manual");
  auto p = add_folder(place_.path() / "p", "continuous", 600, true);
  auto gone = add_folder(place_.path() / "gone");

  auto listed = sync_watchers(app());
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_EQ(listed->size(), 4u);
  EXPECT_TRUE(watched(c));
  EXPECT_FALSE(watched(m));
  EXPECT_FALSE(watched(p));
  EXPECT_FALSE(watched(gone));
  EXPECT_EQ(fake_.starts(), 1);

  // Called again: nothing new starts.
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_EQ(fake_.starts(), 1);

  // A watched folder that becomes manual, then paused, is stopped by the next call.
  set_row(c, "mode = 'manual'");
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_FALSE(watched(c));
  EXPECT_EQ(fake_.live(), 0);
  set_row(c, "mode = 'continuous'");
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_TRUE(watched(c));
  set_row(c, "paused = 1");
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_FALSE(watched(c));
}

TEST_F(WatchTest, SyncDropsAFailedStartAndTriesAgainNextTime) {
  fs::create_directories(place_.path() / "f");
  auto id = add_folder(place_.path() / "f");
  fake_.fail_next_start("too many folders to watch: raise fs.inotify.max_user_watches");
  auto listed = sync_watchers(app());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(watched(id));
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_TRUE(watched(id));
}

TEST_F(WatchTest, SyncAnswersADatabaseErrorAndTouchesNoWatch) {
  fs::create_directories(place_.path() / "f");
  auto id = add_folder(place_.path() / "f");
  ASSERT_TRUE(sync_watchers(app()).ok());
  {
    auto db = t_.db();
    ASSERT_TRUE(db->exec("ALTER TABLE folders RENAME TO folders_gone").ok());
  }
  EXPECT_FALSE(sync_watchers(app()).ok());
  EXPECT_TRUE(watched(id));
}

TEST_F(WatchTest, AFolderDeletedWhileWatchedIsStoppedAndWatchedAgainWhenItReturns) {
  fs::path dir = place_.path() / "f";
  fs::create_directories(dir);
  auto id = add_folder(dir);
  sync();
  ASSERT_TRUE(watched(id));

  fs::remove_all(dir);
  // Attempts in between fail quietly.
  clock_.advance(1000);
  fake_.fire(dir, FsEventKind::remove);
  ticks();
  EXPECT_EQ(moments(id), 0);

  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_FALSE(watched(id));
  fs::create_directories(dir);
  ASSERT_TRUE(sync_watchers(app()).ok());
  EXPECT_TRUE(watched(id));
}

TEST_F(WatchTest, ApplyWatchStateRestartsStopsAndReports) {
  fs::path dir = place_.path() / "f";
  fs::create_directories(dir);
  auto id = add_folder(dir);
  ASSERT_TRUE(sync_watchers(app()).ok());
  ASSERT_EQ(fake_.starts(), 1);

  auto again = apply_watch_state(app(), id);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->id, id);
  EXPECT_EQ(fake_.starts(), 2) << "an already watched folder is restarted";
  EXPECT_EQ(fake_.live(), 1) << "the old watcher is gone";

  set_row(id, "paused = 1");
  auto paused = apply_watch_state(app(), id);
  ASSERT_TRUE(paused.ok());
  EXPECT_TRUE(paused->paused);
  EXPECT_FALSE(watched(id));

  set_row(id, "paused = 0");
  fake_.fail_next_start("cannot watch it");
  auto failed = apply_watch_state(app(), id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot watch it");
  EXPECT_FALSE(watched(id));

  auto missing = apply_watch_state(app(), 9999);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "folder not found");
}

TEST_F(WatchTest, StartWithoutAWatcherOrRuntimeFails) {
  fs::create_directories(place_.path() / "f");
  auto id = add_folder(place_.path() / "f");
  auto folders = sync_watchers(app());
  ASSERT_TRUE(folders.ok());
  App bare = app();
  bare.fs_watchers = nullptr;
  auto st = start_watcher(bare, folders->front());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "folder watching is not available");
  EXPECT_FALSE(watched(id)) << "the running watch was stopped first";
}

TEST_F(WatchTest, AChangeAfterAQuietSpellIsRecordedAtTheNextTick) {
  const auto [dir, id] = scene();

  clock_.advance(601);  // longer than the interval
  ticks();
  EXPECT_EQ(moments(id), 0) << "no change, no attempt";

  fake_.fire(dir, FsEventKind::modify);
  ticks();
  EXPECT_EQ(moments(id), 1);
}

TEST_F(WatchTest, ARescanNotificationAloneRecordsNothing) {
  const auto [dir, id] = scene();
  clock_.advance(1000);
  fake_.fire(dir, FsEventKind::rescan);
  ticks();
  clock_.advance(1000);
  ticks();
  EXPECT_EQ(moments(id), 0);
}

// A change to an excluded name is attempted, records nothing, and still counts as the last
// attempt: the next real change waits for the settle time instead of being recorded at once.
TEST_F(WatchTest, AnExcludedChangeIsAttemptedRecordsNothingAndMovesLast) {
  const auto [dir, id] = scene(60);
  {
    auto first = take_snapshot(app(), id, "manual", std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().message();
  }

  clock_.advance(100);
  testing::write_file(dir / ".DS_Store", "finder");
  fake_.fire(dir, FsEventKind::create);
  ticks();
  EXPECT_EQ(moments(id), 0) << "only an excluded name changed";

  clock_.advance(10);  // 10 s after that attempt
  testing::write_file(dir / "b.txt", "two");
  fake_.fire(dir, FsEventKind::create);
  ticks();
  EXPECT_EQ(moments(id), 0) << "last moved: the change waits for the settle time";

  clock_.advance(30);
  ticks();
  EXPECT_EQ(moments(id), 1);
}

TEST_F(WatchTest, ChangesAreGatheredForTheSettleTime) {
  const auto [dir, id] = scene();  // interval 600: only the settle time can fire

  clock_.advance(5);
  testing::write_file(dir / "b.txt", "two");
  fake_.fire(dir, FsEventKind::create);
  ticks();  // noticed at kT0 + 5
  clock_.advance(20);
  testing::write_file(dir / "c.txt", "three");
  fake_.fire(dir, FsEventKind::create);
  ticks();
  clock_.advance(9);  // 29 s after the first was noticed
  ticks();
  EXPECT_EQ(moments(id), 0);
  clock_.advance(1);
  ticks();
  EXPECT_EQ(moments(id), 1) << "one moment for both changes";
  clock_.advance(100);
  ticks();
  EXPECT_EQ(moments(id), 1);
}

TEST_F(WatchTest, TheSettingIsReadAtTheTicks) {
  const auto [dir, id] = scene(600, false);
  Settings s;
  s.debounce_secs = 8;
  ASSERT_TRUE(save_settings(app(), s).ok());
  sync();

  clock_.advance(5);
  fake_.fire(dir, FsEventKind::create);
  ticks();
  clock_.advance(7);
  ticks();
  EXPECT_EQ(moments(id), 0);
  testing::write_file(dir / "b.txt", "two");
  clock_.advance(1);
  ticks();
  EXPECT_EQ(moments(id), 1) << "settled after debounceSecs 8, not the default 30";
}

TEST_F(WatchTest, TheIntervalComesFromTheFolderAtTheStart) {
  const auto [dir, id] = scene(120, false);
  Settings s;
  s.debounce_secs = 3600;  // only the interval can fire
  ASSERT_TRUE(save_settings(app(), s).ok());
  sync();

  clock_.advance(100);
  fake_.fire(dir, FsEventKind::create);
  ticks();
  clock_.advance(19);
  ticks();
  EXPECT_EQ(moments(id), 0);
  clock_.advance(1);
  ticks();
  EXPECT_EQ(moments(id), 1);
}

TEST_F(WatchTest, ARestartForgetsAPendingChange) {
  const auto [dir, id] = scene();

  clock_.advance(5);
  testing::write_file(dir / "b.txt", "two");
  fake_.fire(dir, FsEventKind::create);
  ticks();  // pending since kT0 + 5
  ASSERT_TRUE(apply_watch_state(app(), id).ok());
  clock_.advance(40);
  ticks();
  EXPECT_EQ(moments(id), 0) << "the new loop starts without the pending change";
}

// Renaming a parent of a watched folder takes the watched directory along; a folder made again
// at the path must be watched, and its changes recorded, as if the watch had started there.
TEST_F(WatchTest, AFolderMadeAgainAfterItsParentMovedIsWatchedThere) {
  const fs::path parent = place_.path() / "P";
  const fs::path dir = parent / "w";
  testing::write_file(dir / "a.txt", "one");
  auto id = add_folder(dir);
  ASSERT_TRUE(take_snapshot(app(), id, "manual", std::nullopt).ok());
  sync();
  ASSERT_EQ(fake_.starts(), 1);

  fs::rename(parent, place_.path() / "P-old");
  testing::write_file(dir / "b.txt", "two");
  // The restart stops the old watch, starts the new one, then puts it in the map.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(fake_.starts() == 2 && watched(id)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(fake_.starts(), 2) << "the watch stayed on the moved directory";
  EXPECT_TRUE(watched(id));
  EXPECT_EQ(fake_.live(), 1);

  // The restarted watch begins as after a change: the new content is recorded after the settle time.
  ticks();
  clock_.advance(100);
  ticks();
  EXPECT_EQ(moments(id), 1);
  {
    auto db = t_.db();
    EXPECT_EQ(auto_moments_holding(*db, "b.txt"), 1);
  }

  // The new watch is on the directory the path names: it is not restarted again.
  ticks();
  EXPECT_EQ(fake_.starts(), 2);
}

TEST_F(WatchTest, AWatchOfAFolderGoneFromTheListIsStoppedWhenItsPathMoves) {
  const fs::path parent = place_.path() / "P";
  const fs::path dir = parent / "w";
  fs::create_directories(dir);
  auto id = add_folder(dir);
  sync();
  {
    auto db = t_.db();
    ASSERT_TRUE(db->exec("DELETE FROM folders WHERE id = " + std::to_string(id)).ok());
  }
  fs::rename(parent, place_.path() / "P-old");
  fs::create_directories(dir);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (watched(id) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(watched(id));
  EXPECT_EQ(fake_.starts(), 1);
  EXPECT_EQ(fake_.live(), 0);
}

TEST_F(WatchTest, NoAttemptStartsAfterStopWatcher) {
  const auto [dir, id] = scene();

  fake_.fire(dir, FsEventKind::create);
  ticks();  // pending, not yet due
  stop_watcher(t_.state->watchers, id);
  EXPECT_FALSE(watched(id));
  EXPECT_EQ(fake_.live(), 0);

  clock_.advance(1000);
  auto reads = clock_.reads();
  std::this_thread::sleep_for(50ms);  // 25 ticks, had the loop survived
  EXPECT_EQ(clock_.reads(), reads) << "the loop still ticks";
  EXPECT_EQ(moments(id), 0);
  stop_watcher(t_.state->watchers, id);  // stopping twice is harmless
}

// An attempt whose result cannot be collected (the runtime cancelled it while shutting down) is
// the one line the watches write to standard error.
TEST(WatchLoop, ACancelledAttemptWritesTheOneLine) {
  testing::TestApp t;
  TempDir place;
  ScriptedWatcherFactory fake;
  ManualClock clock{kT0};
  WatchTiming timing{&clock, 2ms};
  Runtime rt(Runtime::Options{.workers = 2, .max_blocking = 1});
  t.app.runtime = &rt;
  t.app.fs_watchers = &fake;
  t.app.watch_timing = &timing;

  fs::path dir = place.path() / "f";
  testing::write_file(dir / "a.txt", "one");
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, mode, auto_interval_secs, created_at) VALUES('" + dir.string() +
                         "', 'continuous', 600, 0)")
                    .ok());
  }
  ASSERT_TRUE(sync_watchers(t.app).ok());
  ASSERT_TRUE(clock.wait_total_reads(1));

  // The pool's only thread is busy, so the attempt waits in the queue.
  std::promise<void> release;
  auto released = release.get_future().share();
  rt.submit_blocking([released] { released.wait(); });

  // Waits (at most 10 s) until `n` jobs wait in the pool's queue.
  auto wait_queued = [&rt](std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rt.queued_blocking() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  ::testing::internal::CaptureStderr();
  fake.fire(dir, FsEventKind::create);
  ASSERT_TRUE(clock.wait_reads(3));  // noticed, not yet due
  clock.advance(1000);
  ASSERT_TRUE(wait_queued(1));  // a tick found it due: the attempt waits behind the busy thread
  std::thread stopper([&rt] { rt.shutdown(); });
  // The only pool thread is still busy, so only the shutdown takes the attempt out of the queue:
  // cancelled, never run.
  const bool dropped = wait_queued(0);
  release.set_value();
  stopper.join();
  ASSERT_TRUE(dropped);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("morrowen: snapshot task panicked: task ")) << err;
  EXPECT_TRUE(err.ends_with(" was cancelled\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  t.state->watchers.lock()->clear();
}

// ---- with the real file-system watcher ----

// The app with the real inotify watcher, a manual clock and a runtime; `add_continuous` adds a
// folder in mode "continuous" (interval 600), `start` starts its watch and waits until its loop has
// read its start time. The watches end before the runtime.
class WatchEndToEnd : public ::testing::Test {
 protected:
  WatchEndToEnd() {
    t.app.runtime = &rt;
    t.app.fs_watchers = &inotify_watcher_factory();
    t.app.watch_timing = &timing;
  }
  ~WatchEndToEnd() override {
    t.state->watchers.lock()->clear();
    rt.shutdown();
  }
  void add_continuous(const fs::path& dir) {
    auto db = t.db();
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, mode, auto_interval_secs, created_at) VALUES('" + dir.string() +
                         "', 'continuous', 600, 0)")
                    .ok());
  }
  void start() {
    ASSERT_TRUE(sync_watchers(t.app).ok());
    ASSERT_TRUE(clock.wait_total_reads(1));  // the loop has read its start time
  }

  testing::TestApp t;
  TempDir place;
  ManualClock clock{kT0};
  WatchTiming timing{&clock, 2ms};
  Runtime rt{Runtime::Options{.workers = 2}};
};

TEST_F(WatchEndToEnd, AWrittenFileBecomesAnAutoMoment) {
  timing.tick = 5ms;
  fs::path dir = place.path() / "project";
  fs::create_directories(dir / "src");
  add_continuous(dir);
  start();
  clock.advance(601);
  testing::write_file(dir / "src" / "main.c", "int main(void) { return 0; }\n");

  auto count = [&] {
    auto db = t.db();
    return auto_moments_holding(*db, "src/main.c");
  };
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (count() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count(), 1);
}

// A build writing thousands of files: the changes are gathered and recorded as one moment once the
// settle time has passed.
TEST_F(WatchEndToEnd, AFloodOfWritesGivesOneMomentAfterTheSettleTime) {
  fs::path dir = place.path() / "build";
  fs::create_directories(dir);
  add_continuous(dir);
  start();

  constexpr int kDirs = 20, kFiles = 250;
  for (int d = 0; d < kDirs; ++d) {
    for (int i = 0; i < kFiles; ++i) {
      testing::write_file(dir / ("out" + std::to_string(d)) / ("f" + std::to_string(i) + ".o"), std::to_string(i));
    }
  }
  ASSERT_TRUE(clock.wait_reads(3));
  clock.advance(29);
  ASSERT_TRUE(clock.wait_reads(3));

  auto autos = [&] {
    auto db = t.db();
    auto st = db->prepare("SELECT COUNT(*), COALESCE(MAX(file_count), 0) FROM snapshots WHERE kind = 'auto'");
    auto row = st->step();
    return std::make_pair(*st->col_int(0), *st->col_int(1));
  };
  EXPECT_EQ(autos().first, 0) << "not settled yet";
  clock.advance(1);
  ASSERT_TRUE(clock.wait_reads(3));
  clock.advance(1000);  // whatever arrived late is attempted too, and finds nothing new
  ASSERT_TRUE(clock.wait_reads(3));
  auto [count, files] = autos();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(files, kDirs * kFiles);
}

// With the real watcher: after a parent of the folder is renamed and the folder made again, edits at
// the folder's path give automatic moments.
TEST_F(WatchEndToEnd, EditsAtTheFolderPathAfterItsParentMovedGiveAutoMoments) {
  const fs::path parent = place.path() / "P";
  const fs::path dir = parent / "w";
  testing::write_file(dir / "a.txt", "one");
  add_continuous(dir);
  ASSERT_TRUE(take_snapshot(t.app, 1, "manual", std::nullopt).ok());
  start();

  auto recorded = [&](const char* path) {
    auto db = t.db();
    return auto_moments_holding(*db, path) > 0;
  };
  // Moves the clock on, a tick at a time, until the path is in an automatic moment.
  auto wait_recorded = [&](const char* path) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recorded(path) && std::chrono::steady_clock::now() < deadline) {
      clock.advance(100);
      clock.wait_reads(3, 1000ms);
    }
    return recorded(path);
  };

  fs::rename(parent, place.path() / "P-old");
  testing::write_file(dir / "b.txt", "two");
  EXPECT_TRUE(wait_recorded("b.txt")) << "the folder made again was never recorded";

  testing::write_file(dir / "c.txt", "three");
  EXPECT_TRUE(wait_recorded("c.txt")) << "an edit at the folder's path gave no automatic moment";
}

TEST(WatchHandles, StartingAndStoppingManyWatchesLeavesNothingBehind) {
  testing::TestApp t;
  TempDir place;
  Runtime rt(Runtime::Options{.workers = 2});
  t.app.runtime = &rt;
  t.app.fs_watchers = &inotify_watcher_factory();

  fs::path dir = place.path() / "f";
  fs::create_directories(dir / "a" / "b");
  Folder folder;
  folder.id = 1;
  folder.path = dir.string();
  folder.mode = "continuous";
  folder.exists = true;

  block_on(rt, sleep_for(1ms));  // the runtime's own timer descriptors exist from the first wait on
  auto before = testing::proc_counts();
  for (int i = 0; i < 100; ++i) {
    Status st = start_watcher(t.app, folder);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(is_watched(t.state->watchers, 1));
    stop_watcher(t.state->watchers, 1);
  }
  // Ten at once, then all stopped.
  for (int i = 0; i < 10; ++i) {
    folder.id = 100 + i;
    ASSERT_TRUE(start_watcher(t.app, folder).ok());
  }
  EXPECT_EQ(testing::proc_counts().threads, before.threads + 10);
  for (int i = 0; i < 10; ++i) stop_watcher(t.state->watchers, 100 + i);
  EXPECT_EQ(testing::proc_counts(), before);
  rt.shutdown();
}

}  // namespace
}  // namespace morrowen
