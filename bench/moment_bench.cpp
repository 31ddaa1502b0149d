// Moments, one per process: the engine's side of bench/compare.sh, which times each run from the
// outside exactly as it times the other tools.
//
//   moment_bench init HOME FOLDER          data folder under HOME, FOLDER protected (no moment)
//   moment_bench take HOME FOLDER KIND     one moment of FOLDER (take_snapshot, as the app runs it)
//   moment_bench scale WORK SRC_CORPUS [MOMENTS]   index figures after many moments (see README)
//
// `take` prints "<moment id> <seconds inside take_snapshot>" to standard output.

#include <sys/resource.h>
#include <sys/stat.h>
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
    std::printf("%lld %.4f\n", static_cast<long long>(id), seconds_since(t0));
    return 0;
  }
  std::fprintf(stderr,
               "usage: moment_bench init HOME FOLDER\n"
               "       moment_bench take HOME FOLDER KIND\n");
  return 2;
}
