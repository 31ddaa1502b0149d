// Reading a moment far back in a long real history: comparisons, a copy and a go-back.
//
// usage: history_bench WORK CORPUS [MOMENTS [ROUNDS]]
//
// Copies CORPUS to WORK/tree and protects it in WORK/home, then takes MOMENTS real "manual"
// moments (default 300), editing 1 % of the files before each after the first (64 bytes in the
// middle of each, chosen with a fixed seed, as bench/compare.sh's 1 % round does). Then it times,
// ROUNDS times each (default 3), medians printed:
//   load, first / middle / last   the entries of moment 1, MOMENTS / 2 and the newest
//   diff, neighbours              compute_snapshot_diff of the two newest moments
//   diff, first and last          compute_snapshot_diff of the first and the newest
//   copy of the first             copy_snapshot_to_new_folder of moment 1 (the copy removed after)
//   go-back to the first          rewind_to_snapshot to moment 1, then back to the newest moment
//                                 before it (untimed), so that every round rewrites the same files
// A WORK left by an earlier run of the same build is measured again without new moments. A fifth
// argument "reads" stops after the comparisons, so the history stays as it was.
// The source builds against the index layout of each build it is compiled in, so the same file
// measures two builds side by side: run each in turn on the same machine and compare medians.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if __has_include("core/moments/snapshot.h")
#include "core/index/index.h"
#include "core/moments/diff.h"
#include "core/moments/snapshot.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/restore.h"
#if __has_include("core/jobs/moment_jobs.h")  // the jobs above the engine's rooms
#include "core/jobs/moment_jobs.h"
#endif
#else  // the layout of the sources before they were grouped into folders
#include "core/diff.h"
#include "core/index.h"
#include "core/restore.h"
#include "core/snapshot.h"
#endif
#include "bench_support.h"
#include "core/app.h"
#include "core/state.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

using bench::median;
using bench::seconds_since;

[[noreturn]] void fail(const std::string& what) { bench::fail("history_bench", what); }


// 64 bytes in the middle of 1 % of the files, chosen by `round`.
void touch_one_percent(const fs::path& tree, int round) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::mt19937_64 rng(1000 + static_cast<std::uint64_t>(round));
  std::shuffle(files.begin(), files.end(), rng);
  const std::size_t k = std::max<std::size_t>(1, files.size() / 100);
  for (std::size_t i = 0; i < k; ++i) {
    std::fstream f(files[i], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const auto size = static_cast<std::int64_t>(f.tellg());
    const std::int64_t off = std::max<std::int64_t>(0, size / 2 - 32);
    std::string bytes(static_cast<std::size_t>(std::min<std::int64_t>(64, size - off)), '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    f.seekp(off);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) fail("usage: history_bench WORK CORPUS [MOMENTS [ROUNDS [reads]]]");
  const fs::path work = fs::absolute(argv[1]);
  const fs::path corpus = fs::absolute(argv[2]);
  const int moments = argc > 3 ? std::atoi(argv[3]) : 300;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  // "reads": only the loads and the comparisons, leaving the history as it is (for a profile).
  const bool reads_only = argc > 5 && std::string(argv[5]) == "reads";
  const fs::path tree = work / "tree";
  // A WORK that holds a history already (from a run before) is measured again as it is.
  const bool again = fs::exists(work / "home");
  if (!again) {
    fs::remove_all(work);
    fs::create_directories(work);
    fs::copy(corpus, tree, fs::copy_options::recursive);
  }

  auto dirs = prepare_data_folder(work / "home");
  if (!dirs.ok()) fail("data folder: " + dirs.error().message());
  auto opened = open_index_database(dirs->data);
  if (!opened.ok()) fail("database: " + opened.error().message());
  auto state = std::make_unique<AppState>(std::move(opened).value(), std::make_shared<BlobStore>(BlobStore{dirs->store}),
                                          dirs->thumbs);
  App app;
  app.state = state.get();
  std::int64_t folder = 0;
  std::vector<std::int64_t> ids;
  {
    auto db = state->db.lock();
    if (again) {
      folder = *db->query_int("SELECT id FROM folders");
      auto st = db->prepare("SELECT id FROM snapshots WHERE folder_id = ? ORDER BY taken_at, id");
      st->bind(1, folder);
      while (*st->step()) ids.push_back(*st->col_int(0));
    } else {
      auto st = db->prepare("INSERT INTO folders(path, created_at) VALUES(?, ?)");
      st->bind(1, tree.string()).bind(2, now_ms());
      if (!st->run().ok()) fail("insert folder");
      folder = db->last_insert_rowid();
    }
  }
  auto take = [&] {
    auto id = take_snapshot(app, folder, "manual", std::nullopt);
    if (!id.ok()) fail("moment: " + id.error().message());
    return *id;
  };

  if (!again) {
    const auto t0 = std::chrono::steady_clock::now();
    ids.push_back(take());
    for (int j = 1; j < moments; ++j) {
      touch_one_percent(tree, j);
      ids.push_back(take());
    }
    std::printf("(%d real moments in %.1f s)\n", moments, seconds_since(t0));
  }

  auto timed = [&](const std::function<void()>& f) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) {
      const auto s = std::chrono::steady_clock::now();
      f();
      v.push_back(seconds_since(s));
    }
    return median(v);
  };
  auto load = [&](std::int64_t id) {
    return timed([&] {
      auto db = state->db.lock();
      auto e = load_entries(*db, id);
      if (!e.ok() || e->empty()) fail("load");
    });
  };
  auto diff = [&](std::int64_t a, std::int64_t b) {
    return timed([&] {
      if (!compute_snapshot_diff(app, a, b).ok()) fail("diff");
    });
  };
  std::printf("| load, first / middle / last | %.1f / %.1f / %.1f ms |\n", load(ids.front()) * 1000,
              load(ids[ids.size() / 2]) * 1000, load(ids.back()) * 1000);
  std::printf("| diff, neighbours | %.1f ms |\n", diff(ids[ids.size() - 2], ids.back()) * 1000);
  std::printf("| diff, first and last | %.1f ms |\n", diff(ids.front(), ids.back()) * 1000);
  if (reads_only) return 0;
  const double copy = timed([&] {
    std::string made;
    {
      auto db = state->db.lock();
      auto r = copy_snapshot_to_new_folder(*db, dirs->store, ids.front());
      if (!r.ok() || !r->failed.empty()) fail("copy");
    }
    for (const auto& e : fs::directory_iterator(work)) {
      if (e.path().filename().string().find("Morrowen copy") != std::string::npos) fs::remove_all(e.path());
    }
  });
  std::printf("| copy of the first | %.2f s |\n", copy);
  const std::int64_t newest = ids.back();
  std::vector<double> backs;
  for (int r = 0; r < rounds; ++r) {
    const auto s = std::chrono::steady_clock::now();
    auto out = rewind_to_snapshot(*state, ids.front());
    if (!out.ok() || !out->failed.empty()) fail("go-back");
    backs.push_back(seconds_since(s));
    auto back = rewind_to_snapshot(*state, newest);
    if (!back.ok() || !back->failed.empty()) fail("go-back to the newest");
  }
  std::printf("| go-back to the first | %.2f s |\n", median(backs));
  return 0;
}
