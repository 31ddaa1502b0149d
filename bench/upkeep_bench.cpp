// The index's space: its files before and after the upgrade from the first layout, what the VACUUM
// that gives the space back adds to the upgrade, and the files after a clean-up of 100 moments.
//
//   upkeep_bench WORK [FOLDERS MOMENTS FILES]    (defaults 2 150 3700: an index of about 300 MB)
//
// WORK is emptied first. Three copies of one first-layout index are brought up to date:
//   a  by the start as it is (open_index_database: upgrade, then compact_index);
//   b  step by step, each timed: the upgrade's transaction, then compact_index;
//   c  the upgrade alone, as the build before this one left it (no fold, no VACUUM).
// Then a clean-up of the 100 oldest unpinned moments runs on a, as the app runs it, and on c as that build
// ran it (the checkpoint that makes it durable and the sweep, no vacuum, no fold).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/index/index.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/moments/retention.h"
#include "core/index/sqlite.h"
#include "core/state.h"
#include "support/first_layout.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "upkeep_bench: %s\n", what.c_str());
  std::exit(1);
}

void must(const Status& s, const std::string& what) {
  if (!s.ok()) fail(what + ": " + s.error().message());
}

std::int64_t scalar(const Db& db, const std::string& sql) {
  auto v = db.query_int(sql);
  if (!v.ok()) fail(sql + ": " + v.error().message());
  return *v;
}

double mb(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(n) / 1e6;
}

void sizes(const char* when, const fs::path& data, const char* file = "index.db") {
  const fs::path index = data / file;
  std::printf("  %-52s index.db %8.1f MB   -wal %8.1f MB\n", when, mb(index), mb(index.string() + "-wal"));
}

void pages(const char* when, const Db& db) {
  std::printf("  %-52s %lld pages of %lld bytes, %lld free, auto_vacuum %lld\n", when,
              static_cast<long long>(scalar(db, "PRAGMA page_count")),
              static_cast<long long>(scalar(db, "PRAGMA page_size")),
              static_cast<long long>(scalar(db, "PRAGMA freelist_count")),
              static_cast<long long>(scalar(db, "PRAGMA auto_vacuum")));
}

fs::path fresh_copy(const fs::path& work, const fs::path& original, const std::string& name) {
  const fs::path data = work / name / ".morrowen";
  fs::create_directories(data / "store" / "tmp");
  fs::create_directories(data / "thumbs");
  fs::copy_file(original, data / "index.db");
  ::sync();
  return data;
}

// The connection as open_index_database configures it, without its upgrade and compaction.
Db open_configured(const fs::path& data, IndexLayout* layout) {
  auto db = Db::open(data / "index.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) fail(db.error().message());
  sqlite3_busy_timeout(db->handle(), 5000);
  auto l = inspect_index(*db, data / "index.db");
  if (!l.ok()) fail(l.error().message());
  *layout = *l;
  must(db->exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"), "pragmas");
  return std::move(db).value();
}

// The time at which exactly the `n` oldest unpinned moments are more than a day old.
std::int64_t when_oldest_expire(const Db& db, int n) {
  return scalar(db, "SELECT taken_at FROM snapshots WHERE pinned = 0 ORDER BY taken_at LIMIT 1 OFFSET " + std::to_string(n - 1)) +
         kMsPerDay + 1;
}

}  // namespace

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;  // not the engine's wall clock
  if (argc != 2 && argc != 5) fail("usage: upkeep_bench WORK [FOLDERS MOMENTS FILES]");
  const fs::path work = argv[1];
  testing::FirstLayoutHistory h{.folders = 2, .moments = 150, .files = 3700, .seed = 1};
  if (argc == 5) {
    h.folders = std::atoi(argv[2]);
    h.moments = std::atoi(argv[3]);
    h.files = std::atoi(argv[4]);
  }
  fs::remove_all(work);
  fs::create_directories(work);
  const fs::path original = work / "first-layout.db";
  auto t0 = Clock::now();
  testing::write_first_layout_index(original, h);
  std::printf("first-layout index: %d folders × %d moments × about %d files, written in %.1f s\n", h.folders,
              h.moments, h.files, seconds_since(t0));
  std::printf("\nupgrade:\n");
  sizes("before (the first layout)", work, "first-layout.db");

  // a: the start as it is.
  const fs::path a = fresh_copy(work, original, "a");
  t0 = Clock::now();
  auto opened = open_index_database(a);
  if (!opened.ok()) fail(opened.error().message());
  const double whole = seconds_since(t0);
  sizes("a, after the start (upgrade and compaction)", a);
  pages("a", *opened);

  // b: the same steps, timed one by one.
  const fs::path b = fresh_copy(work, original, "b");
  double upgrade = 0, compaction = 0;
  {
    IndexLayout layout;
    Db db = open_configured(b, &layout);
    t0 = Clock::now();
    must(upgrade_index(db, layout, b / "store"), "upgrade");
    upgrade = seconds_since(t0);
    sizes("b, after the upgrade's commit", b);
    t0 = Clock::now();
    compact_index(db);
    compaction = seconds_since(t0);
    sizes("b, after compact_index", b);
  }
  std::printf("  start: %.2f s in all; step by step: upgrade %.2f s, compaction (fold, VACUUM) %.2f s: +%.0f %%\n",
              whole, upgrade, compaction, 100.0 * compaction / upgrade);

  // c: the upgrade alone, as the build before left the index.
  const fs::path c = fresh_copy(work, original, "c");
  IndexLayout layout_c;
  Db db_c = open_configured(c, &layout_c);
  must(upgrade_index(db_c, layout_c, c / "store"), "upgrade");
  sizes("c, the upgrade alone (the build before)", c);
  pages("c", db_c);

  std::printf("\nclean-up of the 100 oldest moments:\n");
  {
    AppState state(std::move(opened).value(), std::make_shared<BlobStore>(BlobStore{a / "store"}), a / "thumbs");
    App app;
    app.state = &state;
    std::int64_t now = 0;
    {
      auto db = state.db.lock();
      now = when_oldest_expire(*db, 100);
    }
    sizes("a, before", a);
    t0 = Clock::now();
    double hold1 = 0, hold2 = 0;
    {
      auto db = state.db.lock();
      must(adopt_named_blobs(*db, a / "store"), "adopt");
      auto removed = remove_expired_moments(*db, 1, 1, now);
      if (!removed.ok()) fail(removed.error().message());
      if (*removed != 100) fail("clean-up of a removed " + std::to_string(*removed) + " moments");
      hold1 = seconds_since(t0);
    }
    sizes("a, after the first hold (deletions committed)", a);
    const auto t1 = Clock::now();
    {
      auto db = state.db.lock();
      auto swept = settle_clean_up(*db, a / "store");
      if (!swept.ok()) fail(swept.error().message());
      hold2 = seconds_since(t1);
    }
    sizes("a, after the second hold (checkpoint, sweep)", a);
    // The free pages, a slice per hold, as clean_up gives them back; the log emptied in the last.
    int slices = 0;
    double longest = 0, all = 0;
    for (bool more = true; more; ++slices) {
      auto db = state.db.lock();
      const auto t2 = Clock::now();
      more = give_back_free_pages(*db, 2048);
      if (!more) must(fold_log(*db), "fold");
      const double hold = seconds_since(t2);
      longest = std::max(longest, hold);
      all += hold;
    }
    {
      auto db = state.db.lock();
      pages("a, after", *db);
    }
    sizes("a, after the pages are given back", a);
    std::printf("  a: holds of db %.2f s and %.2f s, then %d of at most %.2f s (%.2f s in all)\n", hold1, hold2,
                slices, longest, all);
  }
  {
    const std::int64_t now = when_oldest_expire(db_c, 100);
    sizes("c, before", c);
    t0 = Clock::now();
    auto removed = remove_expired_moments(db_c, 1, 1, now);
    if (!removed.ok() || *removed != 100) fail("clean-up of c removed another number of moments");
    const double hold1 = seconds_since(t0);
    const auto t1 = Clock::now();
    // What the second hold was: the checkpoint that makes the clean-up durable, then the sweep.
    must(db_c.exec("PRAGMA wal_checkpoint(PASSIVE)"), "checkpoint");
    must(db_c.exec("PRAGMA wal_autocheckpoint=1000"), "autocheckpoint");
    auto keep = referenced_hashes(db_c);
    if (!keep.ok()) fail(keep.error().message());
    auto swept = sweep_blobs(c / "store", *keep);
    if (!swept.ok()) fail(swept.error().message());
    const double hold2 = seconds_since(t1);
    sizes("c, after, as the build before left it", c);
    pages("c, after", db_c);
    std::printf("  c: holds of db %.2f s and %.2f s\n", hold1, hold2);
  }

  // The first look at the blobs a new index names (adopt_named_blobs): one moment naming 100,000
  // stored contents, all written before the index (a store that outlived its index).
  std::printf("\nfirst look at the blobs of 100,000 files, all older than the index:\n");
  {
    const fs::path data = work / "adopt" / ".morrowen";
    fs::create_directories(data / "store" / "tmp");
    std::vector<SnapshotEntry> entries;
    for (int i = 0; i < 100'000; ++i) {
      char hash[65];
      std::snprintf(hash, sizeof hash, "%064x", static_cast<unsigned>(i) * 2654435761u + 1u);
      const fs::path blob = data / "store" / std::string(hash, 2) / hash;
      fs::create_directories(blob.parent_path());
      std::FILE* f = std::fopen(blob.c_str(), "w");
      if (!f) fail("blob");
      std::fclose(f);
      SnapshotEntry e;
      e.path = "f" + std::to_string(i);
      e.hash = hash;
      e.kind = "file";
      entries.push_back(std::move(e));
    }
    ::sleep(1);  // the index is newer than every blob
    auto db = open_index_database(data);
    if (!db.ok()) fail(db.error().message());
    must(db->exec("INSERT INTO folders(path, created_at) VALUES('/adopt', 0)"), "folder");
    auto id = insert_moment(*db, MomentRow{1, 1, "manual", std::nullopt, 0, 100'000}, entries, nullptr);
    if (!id.ok()) fail(id.error().message());
    t0 = Clock::now();
    must(adopt_named_blobs(*db, data / "store"), "adopt");
    const double first = seconds_since(t0);
    auto later = insert_moment(*db, MomentRow{1, 2, "manual", std::nullopt, 0, 100'000}, entries, nullptr);
    if (!later.ok()) fail(later.error().message());
    t0 = Clock::now();
    must(adopt_named_blobs(*db, data / "store"), "adopt");
    const double unchanged = seconds_since(t0);
    // The same look when every blob is newer than the index (an index that has always had its
    // store): each blob is only looked at.
    must(db->exec("DELETE FROM meta WHERE key = 'adopted_through'"), "forget");
    t0 = Clock::now();
    must(adopt_named_blobs(*db, data / "store"), "adopt");
    std::printf("  first look %.3f s (times of 100,000 blobs set); the same look at blobs newer than the index "
                "%.3f s; after a moment without change %.4f s\n",
                first, seconds_since(t0), unchanged);
  }
  return 0;
}
