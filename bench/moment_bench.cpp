// Moments, one per process: the engine's side of bench/compare.sh, which times each run from the
// outside exactly as it times the other tools.
//
//   moment_bench init HOME FOLDER          data folder under HOME, FOLDER protected (no moment)
//   moment_bench take HOME FOLDER KIND     one moment of FOLDER (take_snapshot, as the app runs it)
//   moment_bench scale WORK SRC_CORPUS [MOMENTS]   index figures after many moments (see README)
//
// `take` prints "<moment id> <seconds inside take_snapshot> <peak RSS in KiB>" to standard output.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/diff.h"
#include "core/history.h"
#include "core/index.h"
#include "core/snapshot.h"
#include "core/sqlite.h"
#include "core/state.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "moment_bench: %s\n", what.c_str());
  std::exit(1);
}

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

// The best of `n` runs: these figures are for reading a warm database.
double best_of(int n, const std::function<void()>& f) {
  double best = 1e300;
  for (int i = 0; i < n; ++i) best = std::min(best, time_of(f));
  return best;
}

std::int64_t scalar(const Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st.ok()) fail(st.error().message());
  auto row = st->step();
  if (!row.ok() || !*row) fail("no row: " + sql);
  return *st->col_int(0);
}

void exec(const Db& db, const std::string& sql) {
  auto s = db.exec_batch(sql);
  if (!s.ok()) fail(s.error().message() + ": " + sql);
}

// Copies moment `from` as a new moment `minutes` later, with a new content for about `per_mille`
// of its files (the ones whose position, shifted by `round`, falls on it). Answers the new id.
std::int64_t derive_moment(const Db& db, std::int64_t folder_id, std::int64_t from, std::int64_t taken_at,
                           int per_mille, int round) {
  exec(db, "INSERT INTO snapshots(folder_id,taken_at,label,kind,total_bytes,file_count) SELECT folder_id, " +
               std::to_string(taken_at) + ", NULL, 'auto', total_bytes, file_count FROM snapshots WHERE id = " +
               std::to_string(from));
  const std::int64_t id = db.last_insert_rowid();
  exec(db, "INSERT INTO entries(snapshot_id,path,hash,size,mtime,inode,kind,thumb) SELECT " + std::to_string(id) +
               ", path, CASE WHEN kind = 'file' AND (rowid * 7919 + " + std::to_string(round * 104729) +
               ") % 1000 < " + std::to_string(per_mille) +
               " THEN lower(hex(randomblob(32))) ELSE hash END, size, mtime, inode, kind, thumb FROM entries "
               "WHERE snapshot_id = " + std::to_string(from) + " ORDER BY rowid");
  exec(db, "INSERT INTO whodunnit(folder_id,path,app,kind,ts) SELECT " + std::to_string(folder_id) +
               ", n.path, 'Editor', 'edit', " + std::to_string(taken_at) +
               " FROM entries n JOIN entries o ON o.snapshot_id = " + std::to_string(from) +
               " AND o.path = n.path WHERE n.snapshot_id = " + std::to_string(id) + " AND n.hash <> o.hash");
  return id;
}

// Figures of a large index: bytes per entry row, and the reads of the page over many moments.
int scale(const fs::path& work, const fs::path& corpus, int moments, int small_moments) {
  fs::remove_all(work);
  fs::create_directories(work);
  const std::int64_t t_base = now_ms() - std::int64_t{400} * 24 * 3600 * 1000;

  // 1. The corpus after `moments` moments: a real first moment, then moments with 1 % of the
  //    files changed each (rows derived in SQL; the blobs of those changes are not made).
  Opened o = open_home(work / "big");
  const std::int64_t folder = folder_id_of(o.app, corpus, true);
  const double first = time_of([&] { take(o.app, folder, "manual"); });
  std::printf("first moment of %s: %.2f s\n", corpus.c_str(), first);
  {
    auto db = o.app.st().db.lock();
    exec(*db, "PRAGMA cache_size=-262144");
    std::int64_t id = scalar(*db, "SELECT MAX(id) FROM snapshots");
    exec(*db, "UPDATE snapshots SET taken_at = " + std::to_string(t_base) + " WHERE id = " + std::to_string(id));
    const auto t0 = std::chrono::steady_clock::now();
    for (int k = 1; k < moments - 1; k += 10) {
      exec(*db, "BEGIN");
      for (int j = k; j < std::min(k + 10, moments - 1); ++j) {
        id = derive_moment(*db, folder, id, t_base + std::int64_t{j} * 600'000, 10, j);
      }
      exec(*db, "COMMIT");
    }
    exec(*db, "PRAGMA cache_size=-2000");
    std::printf("derived %d moments in %.1f s\n", moments - 2, seconds_since(t0));
  }
  // The last one for real, in a process of its own as bench/compare.sh runs it: nothing changed
  // since the derived moment before it.
  {
    const std::string cmd = "'" + fs::read_symlink("/proc/self/exe").string() + "' take '" + (work / "big").string() +
                            "' '" + corpus.string() + "' manual";
    const auto t0 = std::chrono::steady_clock::now();
    std::FILE* child = ::popen(cmd.c_str(), "r");
    if (!child) fail("popen");
    long long id = 0, peak_kib = 0;
    double inside = 0;
    if (std::fscanf(child, "%lld %lf %lld", &id, &inside, &peak_kib) != 3) fail("take gave no figures");
    ::pclose(child);
    std::printf("a moment with no change after %d moments (own process): %.2f s, peak RSS %lld MiB\n", moments - 1,
                seconds_since(t0), peak_kib / 1024);
  }
  {
    auto db = o.app.st().db.lock();
    exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::int64_t rows = scalar(*db, "SELECT COUNT(*) FROM entries");
    const auto bytes = static_cast<double>(fs::file_size(work / "big/.morrowen/index.db"));
    std::printf("index.db: %.0f MB, %lld entry rows, %.0f bytes per entry row\n", bytes / 1e6,
                static_cast<long long>(rows), bytes / static_cast<double>(rows));
    // Where the bytes are (when SQLite was built with the dbstat table).
    auto st = db->prepare("SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 4");
    for (;;) {
      if (!st.ok()) break;
      auto row = st->step();
      if (!row.ok() || !*row) break;
      std::printf("  %-28s %.0f bytes per entry row\n", st->col_text(0)->c_str(),
                  static_cast<double>(*st->col_int(1)) / static_cast<double>(rows));
    }
  }
  std::int64_t newest = 0, oldest = 0;
  std::string busiest, typical;
  {
    auto db = o.app.st().db.lock();
    newest = scalar(*db, "SELECT MAX(id) FROM snapshots WHERE folder_id = " + std::to_string(folder));
    oldest = scalar(*db, "SELECT MIN(id) FROM snapshots WHERE folder_id = " + std::to_string(folder));
    auto st = db->prepare(
        "SELECT path FROM entries WHERE snapshot_id = ? AND kind = 'file' ORDER BY path LIMIT 1 OFFSET 777");
    st->bind(1, newest);
    if (*st->step()) typical = *st->col_text(0);
  }
  const double files = best_of(3, [&] {
    auto r = folder_file_summaries(o.app, folder);
    if (!r.ok()) fail(r.error().message());
  });
  std::size_t versions = 0;
  const double history = best_of(5, [&] {
    auto r = file_versions(o.app, folder, typical);
    if (!r.ok()) fail(r.error().message());
    versions = r->size();
  });
  std::size_t changed = 0;
  const double diff_far = best_of(3, [&] {
    auto r = compute_snapshot_diff(o.app, oldest, newest);
    if (!r.ok()) fail(r.error().message());
    changed = r->modified.size();
  });
  const double diff_near = best_of(3, [&] {
    if (!compute_snapshot_diff(o.app, newest - 1, newest).ok()) fail("diff");
  });
  std::printf("list_files (folder_file_summaries) after %d moments: %.3f s\n", moments, files);
  std::printf("file_history (file_versions) of %s, %zu versions: %.3f s\n", typical.c_str(), versions, history);
  std::printf("diff_snapshots first vs last (%zu modified): %.3f s; two neighbours: %.3f s\n", changed, diff_far,
              diff_near);

  // 2. Many moments of a small folder: the moments list.
  Opened s = open_home(work / "small");
  const fs::path small_tree = work / "small-tree";
  for (int i = 0; i < 100; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%d/f%d.txt", i % 10, i);
    const fs::path p = small_tree / rel;
    fs::create_directories(p.parent_path());
    std::FILE* f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "file %d\n", i);
    std::fclose(f);
  }
  const std::int64_t small = folder_id_of(s.app, small_tree, true);
  take(s.app, small, "manual");
  {
    auto db = s.app.st().db.lock();
    std::int64_t id = scalar(*db, "SELECT MAX(id) FROM snapshots");
    for (int k = 1; k < small_moments; k += 100) {
      exec(*db, "BEGIN");
      for (int j = k; j < std::min(k + 100, small_moments); ++j) {
        id = derive_moment(*db, small, id, t_base + std::int64_t{j} * 60'000, 20, j);
      }
      exec(*db, "COMMIT");
    }
  }
  double fill = 0, cached = 0;
  {
    auto db = s.app.st().db.lock();
    fill = time_of([&] {
      if (!snapshots_with_summaries(*db, small).ok()) fail("list");
    });
    cached = best_of(3, [&] {
      if (!snapshots_with_summaries(*db, small).ok()) fail("list");
    });
  }
  std::printf("list_snapshots of %d moments (100 files each): %.3f s; the first call, filling every summary: %.1f s\n",
              small_moments, cached, fill);
  std::printf("(the databases stay in %s)\n", work.c_str());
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
  if (cmd == "scale" && (argc == 4 || argc == 5 || argc == 6)) {
    return scale(fs::absolute(argv[2]), fs::absolute(argv[3]), argc > 4 ? std::atoi(argv[4]) : 300,
                 argc > 5 ? std::atoi(argv[5]) : 5000);
  }
  std::fprintf(stderr,
               "usage: moment_bench init HOME FOLDER\n"
               "       moment_bench take HOME FOLDER KIND\n"
               "       moment_bench scale WORK CORPUS [MOMENTS [SMALL_MOMENTS]]\n");
  return 2;
}
