// Moments, one per process: the engine's side of bench/compare.sh, which times each run from the
// outside exactly as it times the other tools.
//
//   moment_bench init HOME FOLDER          data folder under HOME, FOLDER protected (no moment)
//   moment_bench take HOME FOLDER KIND     one moment of FOLDER (take_snapshot, as the app runs it)
//   moment_bench scale WORK SRC_CORPUS [MOMENTS [SMALL_FILES [SMALL_MOMENTS]]]
//                                          figures of long histories (see README)
//   moment_bench indexes WORK SRC_CORPUS [MOMENTS [SMALL_FILES [SMALL_MOMENTS [ROUNDS]]]]
//                                          each secondary index: its queries and operations timed
//                                          with and without it on copies of one history (see README)
//
// `take` prints "<moment id> <seconds inside take_snapshot> <peak RSS in KiB>" to standard output.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/app.h"
#include "core/moments/diff.h"
#include "core/folders.h"
#include "core/moments/history.h"
#include "core/index/file_changes.h"
#include "core/index/index.h"
#include "core/index/index_schema.h"
#include "core/index/moment_rows.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/jobs/moment_jobs.h"
#include "core/moments/retention.h"
#include "core/moments/snapshot.h"
#include "core/index/sqlite.h"
#include "core/state.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

using bench::median;
using bench::seconds_since;

[[noreturn]] void fail(const std::string& what) { bench::fail("moment_bench", what); }

struct Opened {
  std::unique_ptr<AppState> state;
  App app;
};

Opened open_home(const fs::path& home) {
  auto dirs = prepare_data_folder(home);
  if (!dirs.ok()) fail("data folder: " + dirs.error().message());
  auto db = open_index_database(dirs->data);
  if (!db.ok()) fail("database: " + db.error().message());
  Opened o;
  o.state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{dirs->store}),
                                       dirs->thumbs);
  o.app.state = o.state.get();
  return o;
}

std::int64_t folder_id_of(const App& app, const fs::path& folder, bool add) {
  auto db = app.st().db.lock();
  auto folders = load_folders(*db);
  if (!folders.ok()) fail(folders.error().message());
  for (const Folder& f : *folders) {
    if (f.path == folder.string()) return f.id;
  }
  if (!add) fail("folder not protected: " + folder.string());
  auto st = db->prepare("INSERT INTO folders(path, created_at) VALUES(?, ?)");
  if (!st.ok()) fail(st.error().message());
  st->bind(1, folder.string()).bind(2, now_ms());
  if (!st->run().ok()) fail("insert folder");
  return db->last_insert_rowid();
}

std::int64_t take(const App& app, std::int64_t folder_id, std::string_view kind) {
  auto id = take_snapshot(app, folder_id, kind, std::nullopt);
  if (!id.ok()) fail("moment failed: " + id.error().message());
  return *id;
}

// This process's own peak resident size (VmHWM: unlike getrusage, not inherited from the process
// that started it).
long long peak_rss_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

double time_of(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return seconds_since(t0);
}

std::int64_t scalar(const Db& db, const std::string& sql) {
  auto v = db.query_int(sql);
  if (!v.ok()) fail(v.error().message());
  return *v;
}

void exec(const Db& db, const std::string& sql) {
  auto s = db.exec_batch(sql);
  if (!s.ok()) fail(s.error().message() + ": " + sql);
}

// Lock figures: the longest time a probe thread had to wait for `db` while `call` ran, i.e. the
// longest hold of the lock by the call (less up to the probe's 100 µs between looks).
struct Timed {
  double seconds = 0;
  double longest_hold = 0;
};

Timed timed_with_hold(AppState& st, const std::function<void()>& call) {
  std::atomic<bool> done{false};
  double worst = 0;
  std::thread probe([&] {
    // While the lock is free the probe only looks every 100 µs, so it never keeps the call from
    // taking it; once it finds it taken it waits and measures the wait.
    while (!done.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!st.db.try_lock()) {
        { auto held = st.db.lock(); }
        worst = std::max(worst, seconds_since(t0));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  Timed t;
  t.seconds = time_of(call);
  done = true;
  probe.join();
  t.longest_hold = worst;
  return t;
}

// The best of `n` runs of a read (a warm database), with the longest hold seen in any of them.
Timed best_read(AppState& st, int n, const std::function<void()>& call) {
  Timed best{1e300, 0};
  for (int i = 0; i < n; ++i) {
    const Timed t = timed_with_hold(st, call);
    best.seconds = std::min(best.seconds, t.seconds);
    best.longest_hold = std::max(best.longest_hold, t.longest_hold);
  }
  return best;
}

std::string fake_hash(std::uint64_t n) {
  char buf[65];
  std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 4; ++i) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    std::snprintf(buf + 16 * i, 17, "%016llx", static_cast<unsigned long long>(x));
  }
  return std::string(buf, 64);
}

// A folder's history made in the index the way moments make it (insert_moment), without walking:
// after a real first moment, `moments` − 1 more, `every_ms` apart from `t_base`, each giving about
// `per_mille` of the files a new content (and a size a few bytes off), one attribution row per
// change. Answers the ids, oldest first.
std::vector<std::int64_t> derive_history(const App& app, std::int64_t folder, std::int64_t first, std::int64_t t_base,
                                         std::int64_t every_ms, int moments, int per_mille) {
  auto db = app.st().db.lock();
  // Not what is measured: made quickly, and with the usual durability again afterwards.
  exec(*db, "PRAGMA synchronous=OFF");
  exec(*db, "UPDATE snapshots SET taken_at = " + std::to_string(t_base) + " WHERE id = " + std::to_string(first));
  exec(*db, "UPDATE file_changes SET taken_at = " + std::to_string(t_base) + " WHERE snapshot_id = " +
                std::to_string(first));
  // The moment's full state is filed under its time too (a stale key would leave it unfound, or
  // found as a state of another time).
  exec(*db, "UPDATE full_states SET taken_at = " + std::to_string(t_base) + " WHERE snapshot_id = " +
                std::to_string(first));
  auto loaded = load_entries(*db, first);
  if (!loaded.ok()) fail(loaded.error().message());
  EntryMap current = std::move(loaded).value();
  std::vector<SnapshotEntry> entries;
  for (const auto& [path, e] : current) entries.push_back(e);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::vector<std::int64_t> ids{first};
  std::uint64_t serial = 1;
  const auto t0 = std::chrono::steady_clock::now();
  for (int j = 1; j < moments; ++j) {
    std::vector<std::size_t> changed;
    MomentRow row{folder, t_base + j * every_ms, "auto", std::nullopt, 0, 0};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SnapshotEntry& e = entries[i];
      if (e.kind != "file") continue;
      if ((i * 7919 + static_cast<std::size_t>(j) * 104729) % 1000 < static_cast<std::size_t>(per_mille)) {
        e.hash = fake_hash(serial++);
        e.size = std::max<std::int64_t>(0, e.size + static_cast<std::int64_t>(serial % 64) - 32);
        e.mtime += 1000;
        changed.push_back(i);
      }
      row.total_bytes += e.size;
      row.file_count += 1;
    }
    const KnownEntries known{ids.back(), current};
    auto id = insert_moment(*db, row, entries, &known);
    if (!id.ok()) fail("insert: " + id.error().message());
    ids.push_back(*id);
    auto who = db->prepare("INSERT INTO whodunnit(folder_id,path,app,kind,ts) VALUES(?,?,'Editor','edit',?)");
    for (std::size_t i : changed) {
      current[entries[i].path] = entries[i];
      (void)who->reset();
      who->bind(1, folder).bind(2, entries[i].path).bind(3, row.taken_at + 1000);
      if (!who->run().ok()) fail("attribution");
    }
  }
  exec(*db, "PRAGMA synchronous=FULL");
  std::printf("  (%d moments of %zu entries made in %.1f s)\n", moments, entries.size(), seconds_since(t0));
  return ids;
}

// One "manual" moment in a process of its own, as bench/compare.sh runs it: its wall time.
double take_in_own_process(const fs::path& home, const fs::path& folder) {
  std::string cmd = "'";
  cmd.append(fs::read_symlink("/proc/self/exe").string()).append("' take '").append(home.string());
  cmd.append("' '").append(folder.string()).append("' manual");
  const auto t0 = std::chrono::steady_clock::now();
  std::FILE* child = ::popen(cmd.c_str(), "r");
  if (!child) fail("popen");
  long long id = 0, peak_kib = 0;
  double inside = 0;
  if (std::fscanf(child, "%lld %lf %lld", &id, &inside, &peak_kib) != 3) fail("take gave no figures");
  ::pclose(child);
  return seconds_since(t0);
}


struct Row {
  std::string what;
  std::string value;
  std::string target;
  bool met = true;
};
std::vector<Row> g_rows;

void report(const std::string& what, double seconds, double target_seconds) {
  char v[64], t[64];
  std::snprintf(v, sizeof v, "%.1f ms", seconds * 1000);
  std::snprintf(t, sizeof t, "≤ %.0f ms", target_seconds * 1000);
  g_rows.push_back({what, v, t, seconds <= target_seconds});
}

void report_read(const std::string& what, const Timed& t, double target_seconds) {
  report(what, t.seconds, target_seconds);
  report(what + ": longest db hold", t.longest_hold, 0.1);
}

// The page's reads of one large history, a clean-up of its 100 oldest moments, the reads after it,
// and the removal of the folder.
void measure_history(const std::string& name, Opened& o, std::int64_t folder, const std::vector<std::int64_t>& ids,
                     std::int64_t t_base, std::int64_t every_ms) {
  AppState& st = *o.state;
  std::string busiest;
  {
    auto db = st.db.lock();
    auto q = db->prepare("SELECT path FROM file_changes WHERE folder_id = ? AND kind = 'file' GROUP BY path "
                         "ORDER BY COUNT(*) DESC, path LIMIT 1");
    q->bind(1, folder);
    if (*q->step()) busiest = *q->col_text(0);
  }
  std::size_t files = 0, versions = 0, modified = 0;
  report_read(name + ": list_files", best_read(st, 5, [&] {
                auto r = folder_file_summaries(o.app, folder);
                if (!r.ok()) fail(r.error().message());
                files = r->size();
              }), 0.05);
  report_read(name + ": list_snapshots", best_read(st, 5, [&] {
                auto db = st.db.lock();
                if (!snapshots_with_summaries(*db, folder).ok()) fail("list");
              }), 0.05);
  report_read(name + ": file_history (busiest file)", best_read(st, 5, [&] {
                auto r = file_versions(o.app, folder, busiest);
                if (!r.ok()) fail(r.error().message());
                versions = r->size();
              }), 0.01);
  report_read(name + ": diff_snapshots, two neighbours", best_read(st, 5, [&] {
                if (!compute_snapshot_diff(o.app, ids[ids.size() - 2], ids.back()).ok()) fail("diff");
              }), 0.1);
  report_read(name + ": diff_snapshots, first and last", best_read(st, 5, [&] {
                auto r = compute_snapshot_diff(o.app, ids.front(), ids.back());
                if (!r.ok()) fail("diff");
                modified = r->modified.size();
              }), 0.1);
  {
    // What is timed must be the right answer: the same comparison from both moments' whole entries.
    EntryMap older, newer;
    {
      auto db = st.db.lock();
      older = *load_entries(*db, ids.front());
      newer = *load_entries(*db, ids.back());
    }
    const SnapshotDiff whole = diff_entry_maps(ids.front(), ids.back(), older, newer);
    auto timed = compute_snapshot_diff(o.app, ids.front(), ids.back());
    if (!timed.ok() || timed->added != whole.added || timed->removed != whole.removed ||
        timed->modified != whole.modified || timed->moved != whole.moved || timed->size_delta != whole.size_delta) {
      fail(name + ": the comparison of the first and last moments differs from their whole entries'");
    }
  }
  std::printf("  (%s: %zu files listed; %s has %zu versions; first vs last: %zu modified)\n", name.c_str(), files,
              busiest.c_str(), versions, modified);

  // A clean-up that removes the 100 oldest moments: keep and daily 1 day, at a time when exactly
  // those are older than a day (the newest, taken for real, lies in the "future" of that time).
  const std::int64_t now = t_base + 99 * every_ms + 86'400'000 + 1;
  PruneOutcome pruned;
  const Timed cleanup = timed_with_hold(st, [&] {
    auto r = clean_up(o.app, 1, 1, now);
    if (!r.ok()) fail(r.error().message());
    pruned = *r;
  });
  std::printf("  (%s: clean-up removed %lld moments, %lld blobs, in %.2f s)\n", name.c_str(),
              static_cast<long long>(pruned.snapshots_removed), static_cast<long long>(pruned.blobs_removed),
              cleanup.seconds);
  report(name + ": clean-up of 100 moments, longest db hold", cleanup.longest_hold, 2.0);
  report_read(name + ": the first list_snapshots after it", timed_with_hold(st, [&] {
                auto db = st.db.lock();
                if (!snapshots_with_summaries(*db, folder).ok()) fail("list");
              }), 0.05);
  report_read(name + ": list_files after it", best_read(st, 3, [&] {
                if (!folder_file_summaries(o.app, folder).ok()) fail("files");
              }), 0.05);
}

void measure_removal(const std::string& name, Opened& o, std::int64_t folder) {
  const Timed removal = timed_with_hold(*o.state, [&] {
    if (!remove_folder_blocking(o.app, folder).ok()) fail("remove");
  });
  char v[64];
  std::snprintf(v, sizeof v, "%.2f s", removal.seconds);
  g_rows.push_back({name + ": remove_folder (db held throughout)", v, "(reported)", true});
}

void index_size(const std::string& name, Opened& o) {
  auto db = o.state->db.lock();
  exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t rows = scalar(*db, "SELECT COUNT(*) FROM file_changes");
  const std::int64_t pages = scalar(*db, "PRAGMA page_count") - scalar(*db, "PRAGMA freelist_count");
  const double bytes = static_cast<double>(pages * scalar(*db, "PRAGMA page_size"));
  // The whole file over the change rows: it holds the moments, the newest state and the attribution
  // rows too, so it is no figure per changed path (index_growth measures that one).
  const double per_row = bytes / static_cast<double>(rows);
  char v[160];
  std::snprintf(v, sizeof v, "%.0f bytes (%.1f MB, %lld change rows)", per_row, bytes / 1e6,
                static_cast<long long>(rows));
  g_rows.push_back({name + ": index.db, the whole file ÷ its change rows", v, "(reported)", true});
  // The change rows' own share: their table and its index.
  const std::int64_t own = scalar(*db, "SELECT IFNULL(SUM(pgsize), 0) FROM dbstat WHERE name IN (SELECT name FROM "
                                       "sqlite_master WHERE tbl_name = 'file_changes')");
  std::snprintf(v, sizeof v, "%.0f bytes (the table and its index)", static_cast<double>(own) / static_cast<double>(rows));
  g_rows.push_back({name + ": the change rows' own pages ÷ change rows", v, "(reported)", true});
  // Each table and index of more than one page.
  auto st = db->prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name HAVING SUM(pgsize) > "
                        "(SELECT page_size FROM pragma_page_size) ORDER BY 2 DESC");
  for (;;) {
    if (!st.ok()) break;
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::printf("  (%s: %-26s %.1f bytes per change row)\n", name.c_str(), st->col_text(0)->c_str(),
                static_cast<double>(*st->col_int(1)) / static_cast<double>(rows));
  }
}

// The bytes of index.db's pages in use, after a checkpoint.
std::int64_t index_bytes(const Db& db) {
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return (scalar(db, "PRAGMA page_count") - scalar(db, "PRAGMA freelist_count")) * scalar(db, "PRAGMA page_size");
}

// What a moment adds to the index: `rounds` moments without a change, then `rounds` moments each
// giving 1 % of the files a new content, all written with insert_moment after the folder's newest
// moment `last`, taken at `t_next` on, a minute apart.
void index_growth(const std::string& name, Opened& o, std::int64_t folder, std::int64_t last, std::int64_t t_next,
                  int rounds) {
  auto db = o.state->db.lock();
  auto loaded = load_entries(*db, last);
  if (!loaded.ok()) fail(loaded.error().message());
  EntryMap current = std::move(loaded).value();
  std::vector<SnapshotEntry> entries;
  for (const auto& [path, e] : current) entries.push_back(e);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::uint64_t serial = 1'000'000'000;
  std::int64_t changed_paths = 0;
  auto add = [&](int per_mille, int j) {
    MomentRow row{folder, t_next + j * 60'000, "manual", std::nullopt, 0, 0};
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      SnapshotEntry& e = entries[i];
      if (e.kind != "file") continue;
      if (per_mille > 0 && (i * 7919 + static_cast<std::size_t>(j) * 104729) % 1000 < static_cast<std::size_t>(per_mille)) {
        e.hash = fake_hash(serial++);
        e.mtime += 1000;
        changed.push_back(i);
        ++changed_paths;
      }
      row.total_bytes += e.size;
      row.file_count += 1;
    }
    const KnownEntries known{last, current};
    auto id = insert_moment(*db, row, entries, &known);
    if (!id.ok()) fail("insert: " + id.error().message());
    last = *id;
    for (std::size_t i : changed) current[entries[i].path] = entries[i];
  };
  const std::int64_t b0 = index_bytes(*db);
  for (int j = 0; j < rounds; ++j) add(0, j);
  const std::int64_t b1 = index_bytes(*db);
  for (int j = 0; j < rounds; ++j) add(10, rounds + j);
  const std::int64_t b2 = index_bytes(*db);
  const double per_moment = static_cast<double>(b1 - b0) / rounds;
  const double per_path = static_cast<double>(b2 - b1) / static_cast<double>(std::max<std::int64_t>(1, changed_paths));
  char v[128];
  std::snprintf(v, sizeof v, "%.0f bytes (%d moments of %zu entries: %.2f MB)", per_moment, rounds, entries.size(),
                static_cast<double>(b1 - b0) / 1e6);
  g_rows.push_back({name + ": index growth per no-change moment", v, "≤ 16 KB", per_moment <= 16'384});
  std::snprintf(v, sizeof v, "%.0f bytes (%lld paths in %d moments: %.2f MB)", per_path,
                static_cast<long long>(changed_paths), rounds, static_cast<double>(b2 - b1) / 1e6);
  g_rows.push_back({name + ": index growth per changed path", v, "≤ 300 bytes", per_path <= 300});
}

// A moment's entries as a comparison, a go-back or a copy loads them (best of 3, `db` held).
void state_rebuild(const std::string& name, Opened& o, const std::vector<std::int64_t>& ids) {
  double worst = 0;
  std::size_t n = 0;
  std::string each;
  for (std::size_t at : {std::size_t{0}, ids.size() / 2, ids.size() - 2, ids.size() - 1}) {
    double best = 1e300;
    for (int r = 0; r < 3; ++r) {
      auto db = o.state->db.lock();
      best = std::min(best, time_of([&] {
                        auto loaded = load_entries(*db, ids[at]);
                        if (!loaded.ok()) fail(loaded.error().message());
                        n = loaded->size();
                      }));
    }
    worst = std::max(worst, best);
    char one[64];
    std::snprintf(one, sizeof one, "%s%.1f", each.empty() ? "" : " / ", best * 1000);
    each += one;
  }
  char v[160];
  std::snprintf(v, sizeof v, "%s ms (moments 1, %zu, %zu, %zu of %zu; %zu entries)", each.c_str(), ids.size() / 2 + 1,
                ids.size() - 1, ids.size(), ids.size(), n);
  g_rows.push_back({name + ": a moment's entries loaded", v, "≤ 100 ms", worst <= 0.1});
}

void make_small_tree(const fs::path& tree, int files) {
  for (int i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "dir%02d/file%04d.txt", i % 20, i);
    const fs::path p = tree / rel;
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "w");
    const std::string text(static_cast<std::size_t>(1024 + (i * 37) % 3072), static_cast<char>('a' + i % 26));
    std::fprintf(f, "file %d\n%s", i, text.c_str());
    std::fclose(f);
  }
}

// Figures of large histories: the index's size, the page's reads and their holds of `db`, a moment
// after many moments against one after a few, a clean-up, and a folder's removal.
int scale(const fs::path& work, const fs::path& corpus, int moments, int small_files, int small_moments) {
  fs::remove_all(work);
  fs::create_directories(work);
  constexpr std::int64_t kTenMinutes = 600'000;
  constexpr std::int64_t kMinute = 60'000;
  const std::int64_t t_base = now_ms() - std::int64_t{60} * 24 * 3600 * 1000;

  // 1. The corpus after `moments` moments, and after 3.
  std::printf("%s after %d moments, and after 3:\n", corpus.c_str(), moments);
  Opened big = open_home(work / "big");
  const std::int64_t big_folder = folder_id_of(big.app, corpus, true);
  std::int64_t big_first = 0;
  const double first = time_of([&] { big_first = take(big.app, big_folder, "manual"); });
  std::printf("  (first moment: %.2f s)\n", first);
  const std::vector<std::int64_t> big_ids =
      derive_history(big.app, big_folder, big_first, t_base, kTenMinutes, moments, 10);
  Opened few = open_home(work / "few");
  const std::int64_t few_folder = folder_id_of(few.app, corpus, true);
  derive_history(few.app, few_folder, take(few.app, few_folder, "manual"), t_base, kTenMinutes, 3, 10);
  index_size("src", big);
  state_rebuild("src", big, big_ids);
  {
    // Growth in a data folder of its own, so that the histories above stay as they were.
    Opened grow = open_home(work / "grow");
    const std::int64_t grow_folder = folder_id_of(grow.app, corpus, true);
    const std::int64_t grow_first = take(grow.app, grow_folder, "manual");
    index_growth("src", grow, grow_folder, grow_first, now_ms() + 60'000, 50);
  }

  // A manual moment with no change, in a process of its own, alternately after 3 and after many.
  // A first one in each records the tree's real contents (the derived moments' new contents are
  // fictitious, so it reads the files they touched) and is not counted.
  take_in_own_process(work / "few", corpus);
  take_in_own_process(work / "big", corpus);
  std::vector<double> after_few, after_many;
  for (int r = 0; r < 7; ++r) {
    after_few.push_back(take_in_own_process(work / "few", corpus));
    after_many.push_back(take_in_own_process(work / "big", corpus));
  }
  const double m_few = median(after_few), m_many = median(after_many);
  char v[96];
  std::snprintf(v, sizeof v, "%.3f s vs %.3f s: %.2f ×", m_many, m_few, m_many / m_few);
  g_rows.push_back({"src: manual moment, no change, after " + std::to_string(moments) + " vs after 3 (median of 7)", v,
                    "≤ 1.2 ×", m_many / m_few <= 1.2});

  // The real moments just taken are the newest; the reads compare the derived ones.
  measure_history("src", big, big_folder, big_ids, t_base, kTenMinutes);
  measure_removal("src", big, big_folder);

  // 2. A smaller folder after many more moments.
  std::printf("%d files after %d moments:\n", small_files, small_moments);
  const fs::path small_tree = work / "small-tree";
  make_small_tree(small_tree, small_files);
  Opened small = open_home(work / "small");
  const std::int64_t small_folder = folder_id_of(small.app, small_tree, true);
  const std::vector<std::int64_t> small_ids = derive_history(
      small.app, small_folder, take(small.app, small_folder, "manual"), t_base, kMinute, small_moments, 10);
  index_size(std::to_string(small_files) + " files", small);
  state_rebuild(std::to_string(small_files) + " files", small, small_ids);
  take(small.app, small_folder, "manual");
  measure_history(std::to_string(small_files) + " files", small, small_folder, small_ids, t_base, kMinute);
  measure_removal(std::to_string(small_files) + " files", small, small_folder);

  std::printf("\n| figure | value | target | met |\n|---|---|---|---|\n");
  for (const Row& r : g_rows) {
    std::printf("| %s | %s | %s | %s |\n", r.what.c_str(), r.value.c_str(), r.target.c_str(), r.met ? "yes" : "no");
  }
  std::printf("(the databases stay in %s)\n", work.c_str());
  return 0;
}


// ---- Secondary indexes: what each one buys.
//
// One history is built, then copied: the copy "as built" keeps the schema's indexes, each other
// copy has one index toggled (dropped where the schema makes it, made where it does not), and both
// are vacuumed. On every copy the same operations run in the same order; every statement they run
// is timed by SQLite's profile hook and planned with EXPLAIN QUERY PLAN, so each index's queries
// are found from what ran, not from a list kept by hand.

struct SecondaryIndex {
  const char* name;
  const char* table;
  const char* create;
};

constexpr SecondaryIndex kSecondary[] = {
    {"idx_file_changes_snapshot", "file_changes", "CREATE INDEX idx_file_changes_snapshot ON file_changes(snapshot_id)"},
    {"idx_snapshots_folder", "snapshots", "CREATE INDEX idx_snapshots_folder ON snapshots(folder_id, taken_at)"},
    {"idx_whodunnit_folder", "whodunnit", "CREATE INDEX idx_whodunnit_folder ON whodunnit(folder_id, ts)"},
};

struct StatementCost {
  long long calls = 0;
  std::int64_t ns = 0;
};

// Every statement's calls and time, from its first step to its reset (SQLite's own profile time
// has milliseconds only).
struct StatementCosts {
  std::map<std::string, StatementCost> by_sql;
  std::map<sqlite3_stmt*, std::chrono::steady_clock::time_point> started;
};

int profile_statement(unsigned type, void* ctx, void* p, void*) {
  auto* costs = static_cast<StatementCosts*>(ctx);
  auto* stmt = static_cast<sqlite3_stmt*>(p);
  if (type == SQLITE_TRACE_STMT) {
    costs->started.emplace(stmt, std::chrono::steady_clock::now());  // a trigger's own call keeps the first
  } else if (type == SQLITE_TRACE_PROFILE) {
    const auto t0 = costs->started.find(stmt);
    if (t0 == costs->started.end()) return 0;
    const char* sql = sqlite3_sql(stmt);
    StatementCost& c = costs->by_sql[sql ? sql : "?"];
    c.calls += 1;
    c.ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0->second).count();
    costs->started.erase(t0);
  }
  return 0;
}

// A copy opened as the app opens its index, without the schema's check (a copy may hold an index
// the schema no longer makes) and without the upgrade.
Opened open_copy(const fs::path& home, StatementCosts* costs) {
  auto dirs = prepare_data_folder(home);
  if (!dirs.ok()) fail("data folder: " + dirs.error().message());
  auto db = Db::open(dirs->data / "index.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db.ok()) fail("database: " + db.error().message());
  sqlite3_extended_result_codes(db->handle(), 1);
  sqlite3_busy_timeout(db->handle(), 5000);
  exec(*db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA journal_size_limit=" +
                std::to_string(kJournalSizeLimit));
  sqlite3_trace_v2(db->handle(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, profile_statement, costs);
  Opened o;
  o.state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{dirs->store}),
                                       dirs->thumbs);
  o.app.state = o.state.get();
  return o;
}

bool has_index(const Db& db, const std::string& name) {
  auto st = db.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
  if (!st.ok()) fail(st.error().message());
  st->bind(1, name);
  if (!*st->step()) fail("sqlite_master");
  return *st->col_int(0) != 0;
}

// The plan's lines, joined.
std::string plan_of(const Db& db, const std::string& sql) {
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  if (!st.ok()) return "(no plan)";
  std::string plan;
  for (;;) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    auto detail = st->col_text(3);
    if (!detail.ok()) continue;
    plan += (plan.empty() ? "" : "; ") + *detail;
  }
  return plan;
}

struct OpFigure {
  std::string what;
  double seconds = 0;
  double longest_hold = -1;  // < 0: not measured
  std::map<std::string, StatementCost> statements;
};

// One copy of the history and what ran on it.
struct Copy {
  StatementCosts costs;
  Opened o;
  std::map<std::string, std::int64_t> index_bytes;  // each secondary index's pages (dbstat); absent: none
  std::vector<OpFigure> ops;
  std::map<std::string, std::string> plans;  // statement → its plan on this copy
};

// A folder's history: the real first moment of `tree` and `moments` − 1 derived ones.
struct BuiltHistory {
  fs::path home;
  fs::path tree;
  std::int64_t folder = 0;
  std::vector<std::int64_t> ids;
  std::int64_t t_base = 0;
  std::int64_t every_ms = 0;
  std::string busiest;
  std::int64_t change_rows = 0;
};

// With `other_folders` > 0, that many folders of 20 files, each with `other_moments` moments newer
// than the 100 oldest of `tree`, are protected first.
BuiltHistory build_history(const fs::path& home, const fs::path& tree, int moments, std::int64_t t_base,
                           std::int64_t every_ms, int other_folders = 0, int other_moments = 0) {
  BuiltHistory h{home, tree, 0, {}, t_base, every_ms, {}, 0};
  Opened o = open_home(home);
  for (int k = 0; k < other_folders; ++k) {
    const fs::path other = home / ("other-tree-" + std::to_string(k));
    make_small_tree(other, 20);
    const std::int64_t f = folder_id_of(o.app, other, true);
    derive_history(o.app, f, take(o.app, f, "manual"), t_base + 100 * every_ms + k, every_ms, other_moments, 10);
  }
  h.folder = folder_id_of(o.app, tree, true);
  h.ids = derive_history(o.app, h.folder, take(o.app, h.folder, "manual"), t_base, every_ms, moments, 10);
  auto db = o.state->db.lock();
  {
    auto q = db->prepare("SELECT path FROM file_changes WHERE folder_id = ? AND kind = 'file' GROUP BY path "
                         "ORDER BY COUNT(*) DESC, path LIMIT 1");
    q->bind(1, h.folder);
    if (*q->step()) h.busiest = *q->col_text(0);
  }
  h.change_rows = scalar(*db, "SELECT COUNT(*) FROM file_changes");
  exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return h;
}

// A copy of the built data folder: the store's blobs as hard links (a sweep only unlinks them, a
// moment only adds new ones), the index file copied.
void copy_home(const fs::path& from, const fs::path& to) {
  if (fs::exists(from / ".morrowen" / "index.db-wal")) fail("the built index was left open");
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::create_hard_links);
  const fs::path index = to / ".morrowen" / "index.db";
  fs::remove(index);
  fs::copy_file(from / ".morrowen" / "index.db", index);
}

// Opens a copy, toggles `toggled` (if any) and vacuums it.
std::unique_ptr<Copy> prepare_copy(const fs::path& home, const SecondaryIndex* toggled) {
  auto c = std::make_unique<Copy>();
  c->o = open_copy(home, &c->costs);
  auto db = c->o.state->db.lock();
  if (toggled) exec(*db, has_index(*db, toggled->name) ? std::string("DROP INDEX ") + toggled->name : toggled->create);
  exec(*db, "VACUUM");
  for (const SecondaryIndex& index : kSecondary) {
    if (!has_index(*db, index.name)) continue;
    c->index_bytes[index.name] =
        scalar(*db, std::string("SELECT IFNULL(SUM(pgsize), 0) FROM dbstat WHERE name = '") + index.name + "'");
  }
  c->costs.by_sql.clear();
  return c;
}

struct Operation {
  std::string what;
  enum { kRead, kOnce, kHold } how;  // best of 5 warm calls / one call / one call, its longest hold of db
  std::function<void(Copy&)> call;
};

// The operations, in this order on every copy; the changes each start from what the ones before
// left.
std::vector<Operation> operations(const BuiltHistory& h) {
  const std::vector<std::int64_t>& ids = h.ids;
  const std::int64_t folder = h.folder;
  std::vector<Operation> ops;
  // One call: without the index on moments a call can take minutes (bench/README.md).
  ops.push_back({"the start's look at the index (inspect_index, repair_changes: nothing amiss)", Operation::kOnce,
                 [](Copy& c) {
                   auto db = c.o.state->db.lock();
                   // A copy holding an index the schema no longer makes is refused here; the check
                   // of the rows below runs all the same.
                   (void)inspect_index(*db, "index.db");
                   if (auto s = repair_changes(*db, IndexLayout{kIndexVersion, false, false}); !s.ok()) {
                     fail("repair: " + s.error().message());
                   }
                 }});
  ops.push_back({"list_snapshots", Operation::kRead, [&h](Copy& c) {
                   auto db = c.o.state->db.lock();
                   if (!snapshots_with_summaries(*db, h.folder).ok()) fail("list");
                 }});
  ops.push_back({"folder list (load_folders)", Operation::kRead, [](Copy& c) {
                   auto db = c.o.state->db.lock();
                   if (!load_folders(*db).ok()) fail("folders");
                 }});
  ops.push_back({"list_files", Operation::kRead, [folder](Copy& c) {
                   if (!folder_file_summaries(c.o.app, folder).ok()) fail("files");
                 }});
  ops.push_back({"file_history of the busiest file (with its attribution look-ups)", Operation::kRead, [&h](Copy& c) {
                   if (!file_versions(c.o.app, h.folder, h.busiest).ok()) fail("history");
                 }});
  ops.push_back({"put-back look-up (state_at, the middle moment)", Operation::kRead, [&h](Copy& c) {
                   auto db = c.o.state->db.lock();
                   auto place = moment_place(*db, h.ids[h.ids.size() / 2]);
                   if (!place.ok() || !*place || !state_at(*db, **place, h.busiest).ok()) fail("state_at");
                 }});
  for (std::size_t back : {std::size_t{2}, std::size_t{10}}) {
    ops.push_back({"a moment's entries, " + std::to_string(back - 1) + " before the newest (backward rebuild)",
                   Operation::kRead, [&ids, back](Copy& c) {
                     auto db = c.o.state->db.lock();
                     if (!load_entries(*db, ids[ids.size() - back]).ok()) fail("load");
                   }});
  }
  ops.push_back({"a moment's entries, the middle one (forward rebuild)", Operation::kRead, [&ids](Copy& c) {
                   auto db = c.o.state->db.lock();
                   if (!load_entries(*db, ids[ids.size() / 2]).ok()) fail("load");
                 }});
  ops.push_back({"diff_snapshots of the two newest", Operation::kRead, [&ids](Copy& c) {
                   if (!compute_snapshot_diff(c.o.app, ids[ids.size() - 2], ids.back()).ok()) fail("diff");
                 }});
  ops.push_back({"adoption of named blobs, first run (every row)", Operation::kOnce, [](Copy& c) {
                   auto db = c.o.state->db.lock();
                   if (!adopt_named_blobs(*db, c.o.state->blob_store->root).ok()) fail("adopt");
                 }});
  ops.push_back({"a new moment, 1 % changed (insert_moment), and its attribution rows", Operation::kOnce,
                 [&h](Copy& c) {
                   auto db = c.o.state->db.lock();
                   auto loaded = load_entries(*db, h.ids.back());
                   if (!loaded.ok()) fail("load");
                   EntryMap current = std::move(loaded).value();
                   std::vector<SnapshotEntry> entries;
                   for (const auto& [path, e] : current) entries.push_back(e);
                   std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
                   MomentRow row{h.folder, h.t_base + static_cast<std::int64_t>(h.ids.size()) * h.every_ms, "manual",
                                 std::nullopt, 0, 0};
                   std::vector<std::size_t> changed;
                   std::uint64_t serial = 2'000'000'000;
                   for (std::size_t i = 0; i < entries.size(); ++i) {
                     if (entries[i].kind != "file") continue;
                     if (i % 100 == 7) {
                       entries[i].hash = fake_hash(serial++);
                       changed.push_back(i);
                     }
                     row.total_bytes += entries[i].size;
                     row.file_count += 1;
                   }
                   const KnownEntries known{h.ids.back(), current};
                   if (auto id = insert_moment(*db, row, entries, &known); !id.ok()) fail("insert: " + id.error().message());
                   auto tx = Transaction::begin(*db);
                   for (std::size_t i : changed) {
                     if (!record_change(*db, h.folder, entries[i].path, std::string("Editor"), "edit").ok()) {
                       fail("attribution");
                     }
                   }
                   if (!tx->commit().ok()) fail("commit");
                 }});
  ops.push_back({"adoption of named blobs, after that moment", Operation::kOnce, [](Copy& c) {
                   auto db = c.o.state->db.lock();
                   if (!adopt_named_blobs(*db, c.o.state->blob_store->root).ok()) fail("adopt");
                 }});
  // The middle moment, or one just past the 100 oldest that the clean-up removes next.
  const std::int64_t middle = ids[std::max<std::size_t>(ids.size() / 2, 100)];
  ops.push_back({"removing one moment (the middle one)", Operation::kOnce, [folder, middle](Copy& c) {
                   auto db = c.o.state->db.lock();
                   ForeignKeysOff off(*db);
                   auto tx = Transaction::begin(*db);
                   if (!remove_moments(*db, folder, {middle}).ok() || !tx->commit().ok()) fail("remove");
                 }});
  ops.push_back({"clean-up of the 100 oldest moments: longest hold of db", Operation::kHold, [&h](Copy& c) {
                   const std::int64_t now = h.t_base + 99 * h.every_ms + 86'400'000 + 1;
                   auto r = clean_up(c.o.app, 1, 1, now);
                   if (!r.ok()) fail(r.error().message());
                   if (r->snapshots_removed != 100) fail("the clean-up removed " + std::to_string(r->snapshots_removed));
                 }});
  ops.push_back({"remove_folder", Operation::kOnce, [folder](Copy& c) {
                   if (!remove_folder_blocking(c.o.app, folder).ok()) fail("remove");
                 }});
  return ops;
}

// Runs one operation on a copy and keeps its figures, its statements and their plans.
void run_on(Copy& c, const Operation& op) {
  AppState& st = *c.o.state;
  const auto call = [&] { op.call(c); };
  const Timed t = op.how == Operation::kRead ? best_read(st, 5, call) : timed_with_hold(st, call);
  OpFigure f{op.what, t.seconds, op.how == Operation::kHold ? t.longest_hold : -1, std::move(c.costs.by_sql)};
  c.costs.by_sql.clear();
  auto db = st.db.lock();
  for (const auto& [sql, cost] : f.statements) {
    if (!c.plans.contains(sql)) c.plans[sql] = plan_of(*db, sql);
  }
  c.ops.push_back(std::move(f));
}

std::string short_sql(std::string sql) {
  std::string out;
  for (char c : sql) {
    if (c == '\n') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c == '|' ? '/' : c;
  }
  return out.size() > 150 ? out.substr(0, 147) + "..." : out;
}

std::string ms(double seconds) {
  char v[32];
  std::snprintf(v, sizeof v, seconds < 0.01 ? "%.2f ms" : "%.1f ms", seconds * 1000);
  return v;
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The figures of `rounds` pairs of copies: per operation the median over the rounds, per statement
// the mean.
void compare_copies(const std::string& name, const BuiltHistory& h, const std::vector<std::unique_ptr<Copy>>& built,
                    const std::vector<std::unique_ptr<Copy>>& toggled, const SecondaryIndex& index) {
  const bool schema_makes_it = built[0]->index_bytes.contains(index.name);
  const auto& with = schema_makes_it ? built : toggled;
  const auto& without = schema_makes_it ? toggled : built;
  const std::size_t rounds = with.size();
  std::printf("\n### %s: %s (%s)\n\n", name.c_str(), index.name,
              schema_makes_it ? "the schema makes it: dropped in the copy" : "the schema lacks it: made in the copy");
  std::printf("| operation (median of %zu) | with | without | without ÷ with |\n|---|---|---|---|\n", rounds);
  for (std::size_t i = 0; i < with[0]->ops.size(); ++i) {
    std::vector<double> a, b, ha, hb;
    for (std::size_t r = 0; r < rounds; ++r) {
      a.push_back(with[r]->ops[i].seconds);
      b.push_back(without[r]->ops[i].seconds);
      ha.push_back(with[r]->ops[i].longest_hold);
      hb.push_back(without[r]->ops[i].longest_hold);
    }
    const double sa = median_of(a), sb = median_of(b);
    std::string wa = ms(sa), wb = ms(sb);
    double ra = sa, rb = sb;
    if (with[0]->ops[i].longest_hold >= 0) {
      ra = median_of(ha);
      rb = median_of(hb);
      wa = ms(ra) + " (" + ms(sa) + " in all)";
      wb = ms(rb) + " (" + ms(sb) + " in all)";
    }
    std::printf("| %s | %s | %s | %.2f × |\n", with[0]->ops[i].what.c_str(), wa.c_str(), wb.c_str(), rb / ra);
  }
  std::printf("\nThe statements whose plan uses it (calls and time per round, summed over the operations above; "
              "a read's 5 calls all counted):\n\n");
  std::printf("| statement | plan with | plan without | calls | with | without |\n|---|---|---|---|---|---|\n");
  std::map<std::string, std::pair<StatementCost, StatementCost>> sums;
  for (const auto& [copies, side] : {std::pair{&with, 0}, std::pair{&without, 1}}) {
    for (const auto& copy : *copies) {
      for (const OpFigure& f : copy->ops) {
        for (const auto& [sql, cost] : f.statements) {
          StatementCost& s = side == 0 ? sums[sql].first : sums[sql].second;
          s.calls += cost.calls;
          s.ns += cost.ns;
        }
      }
    }
  }
  const double n = static_cast<double>(rounds);
  for (const auto& [sql, pair] : sums) {
    const auto plan = with[0]->plans.find(sql);
    if (plan == with[0]->plans.end() || plan->second.find(index.name) == std::string::npos) continue;
    const auto other_plan = without[0]->plans.find(sql);
    std::printf("| `%s` | %s | %s | %.0f | %s | %s |\n", short_sql(sql).c_str(), plan->second.c_str(),
                other_plan == without[0]->plans.end() ? "(not run)" : other_plan->second.c_str(),
                static_cast<double>(pair.first.calls) / n, ms(static_cast<double>(pair.first.ns) / 1e9 / n).c_str(),
                ms(static_cast<double>(pair.second.ns) / 1e9 / n).c_str());
  }
  const std::int64_t bytes = with[0]->index_bytes.at(index.name);
  std::printf("\nIts pages: %lld bytes, %.1f per change row (%lld change rows as built).\n",
              static_cast<long long>(bytes), static_cast<double>(bytes) / static_cast<double>(h.change_rows),
              static_cast<long long>(h.change_rows));
}

// For each secondary index, `rounds` times: a copy as built and a copy with the index toggled, the
// operations run alternately on the two (one on a copy, then the same on the other, the first side
// changing each time), so that the machine's load falls on both alike.
void measure_indexes(const std::string& name, const BuiltHistory& h, const fs::path& work, int rounds) {
  const std::vector<Operation> ops = operations(h);
  for (const SecondaryIndex& index : kSecondary) {
    std::vector<std::unique_ptr<Copy>> built, toggled;
    for (int r = 0; r < rounds; ++r) {
      copy_home(h.home, work / "as-built");
      copy_home(h.home, work / "toggled");
      built.push_back(prepare_copy(work / "as-built", nullptr));
      toggled.push_back(prepare_copy(work / "toggled", &index));
      for (std::size_t i = 0; i < ops.size(); ++i) {
        const bool built_first = (i + static_cast<std::size_t>(r)) % 2 == 0;
        run_on(built_first ? *built.back() : *toggled.back(), ops[i]);
        run_on(built_first ? *toggled.back() : *built.back(), ops[i]);
      }
      // Closed before the next round's copies replace their files.
      built.back()->o = Opened{};
      toggled.back()->o = Opened{};
    }
    compare_copies(name, h, built, toggled, index);
    std::fflush(stdout);
  }
}

int indexes(const fs::path& work, const fs::path& corpus, int moments, int small_files, int small_moments,
            int rounds) {
  fs::remove_all(work);
  fs::create_directories(work);
  const std::int64_t t_base = now_ms() - std::int64_t{60} * 24 * 3600 * 1000;
  std::printf("%s after %d moments:\n", corpus.c_str(), moments);
  const BuiltHistory big = build_history(work / "src" / "built", corpus, moments, t_base, 600'000);
  measure_indexes("src", big, work / "src", rounds);

  std::printf("\n%d files after %d moments:\n", small_files, small_moments);
  const fs::path small_tree = work / "small-tree";
  make_small_tree(small_tree, small_files);
  const BuiltHistory small = build_history(work / "small" / "built", small_tree, small_moments, t_base, 60'000);
  measure_indexes(std::to_string(small_files) + " files", small, work / "small", rounds);

  // The same beside other folders' moments: the moments' table of a data folder with many folders.
  constexpr int kOtherFolders = 20, kOtherMoments = 1000;
  std::printf("\n%d files after %d moments, beside %d folders of 20 files after %d moments each:\n", small_files,
              small_moments, kOtherFolders, kOtherMoments);
  const BuiltHistory crowded = build_history(work / "crowded" / "built", small_tree, small_moments, t_base, 60'000,
                                             kOtherFolders, kOtherMoments);
  measure_indexes(std::to_string(small_files) + " files beside " + std::to_string(kOtherFolders) + " folders",
                  crowded, work / "crowded", rounds);
  std::printf("(the histories stay in %s)\n", work.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "init" && argc == 4) {
    Opened o = open_home(argv[2]);
    std::printf("%lld\n", static_cast<long long>(folder_id_of(o.app, fs::absolute(argv[3]), true)));
    return 0;
  }
  if (cmd == "take" && argc == 5) {
    Opened o = open_home(argv[2]);
    const std::int64_t folder = folder_id_of(o.app, fs::absolute(argv[3]), false);
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t id = take(o.app, folder, argv[4]);
    std::printf("%lld %.4f %lld\n", static_cast<long long>(id), seconds_since(t0), peak_rss_kib());
    return 0;
  }
  if (cmd == "scale" && argc >= 4 && argc <= 7) {
    return scale(fs::absolute(argv[2]), fs::absolute(argv[3]), argc > 4 ? std::atoi(argv[4]) : 300,
                 argc > 5 ? std::atoi(argv[5]) : 2000, argc > 6 ? std::atoi(argv[6]) : 3000);
  }
  if (cmd == "indexes" && argc >= 4 && argc <= 8) {
    return indexes(fs::absolute(argv[2]), fs::absolute(argv[3]), argc > 4 ? std::atoi(argv[4]) : 300,
                   argc > 5 ? std::atoi(argv[5]) : 5000, argc > 6 ? std::atoi(argv[6]) : 400,
                   std::max(1, argc > 7 ? std::atoi(argv[7]) : 3));
  }
  std::fprintf(stderr,
               "usage: moment_bench init HOME FOLDER\n"
               "       moment_bench take HOME FOLDER KIND\n"
               "       moment_bench scale WORK CORPUS [MOMENTS [SMALL_FILES [SMALL_MOMENTS]]]\n"
               "       moment_bench indexes WORK CORPUS [MOMENTS [SMALL_FILES [SMALL_MOMENTS [ROUNDS]]]]\n");
  return 2;
}
