// Moments benchmark: the cost of a first moment, of a moment with no changes and of an "auto"
// attempt that records nothing, against plain-tool references on the same warm tree.
//
//   snapshot_bench CORPUS [ROUNDS]
//
// CORPUS is a folder to protect (e.g. made by gen_corpus.py src). A fresh data folder is made in a
// temporary home for every round of the first moment; the reference commands run through /bin/sh.
// Prints one line per figure.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/moments/snapshot.h"
#include "core/index/sqlite.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

// The steady clock does not jump when the system time is set, so a difference of two readings is a
// true duration.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The time includes starting /bin/sh and waiting for the whole command line. A non-zero status is
// only reported on stderr; the time is returned either way.
double run_shell(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const double s = seconds_since(t0);
  if (rc != 0) std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
  return s;
}

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty.
// An even count gives the upper middle value: samples 1.0 and 3.0 pick index 1, so 3.0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The peak resident size of this process, which Linux gives in KiB. It never falls, and
// RUSAGE_SELF leaves out child processes, so the shell commands do not add to it.
long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

struct Store {
  fs::path home;
  DataFolder dirs;
  Db db;
  std::int64_t folder_id = 0;
};

// Runs outside the timed section. The folder row must exist before a moment is taken, because its
// row id is passed to build_snapshot.
Store fresh_store(const fs::path& base, const fs::path& corpus, int n) {
  Store s;
  s.home = base / ("home" + std::to_string(n));
  fs::remove_all(s.home);
  fs::create_directories(s.home);
  s.dirs = *prepare_data_folder(s.home);
  s.db = std::move(open_index_database(s.dirs.data)).value();
  auto st = s.db.prepare("INSERT INTO folders(path, created_at) VALUES(?, ?)");
  st->bind(1, corpus.string()).bind(2, now_ms());
  if (!st->run().ok()) std::abort();
  s.folder_id = s.db.last_insert_rowid();
  return s;
}

// All moments here use the same name list and differ only in kind, so the manual and auto figures
// are comparable. A failure ends the program, so a failed moment never becomes a sample.
std::int64_t moment(Store& s, const fs::path& corpus, std::string_view kind) {
  auto id = build_snapshot(s.db, s.dirs.store, s.dirs.thumbs, corpus, s.folder_id, kind, std::nullopt,
                           std::vector<std::string>{".git", "node_modules", ".DS_Store", "target", ".venv", "__pycache__"});
  if (!id.ok()) {
    std::fprintf(stderr, "moment failed: %s\n", id.error().message().c_str());
    std::exit(1);
  }
  return *id;
}

// The durable-copy reference: every file copied to its own new file and fsynced, one after another
// (what the store must do for each new content before it may name it).
double copy_each_with_fsync(const fs::path& corpus, const fs::path& dest) {
  fs::create_directories(dest);
  std::vector<char> buf(65536);
  std::uint64_t n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    const int in = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    // Numbered names flatten the tree: files with the same name in different folders do not
    // overwrite each other.
    const fs::path out_path = dest / std::to_string(n++);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) std::abort();
    for (;;) {
      const ssize_t got = ::read(in, buf.data(), buf.size());
      if (got <= 0) break;
      if (::write(out, buf.data(), static_cast<std::size_t>(got)) != got) std::abort();
    }
    ::fsync(out);
    ::close(in);
    ::close(out);
  }
  // Read the clock before deleting the copies, so the clean-up is not counted.
  const double s = seconds_since(t0);
  fs::remove_all(dest);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path corpus = fs::absolute(argv[1]);
  // Text that is not a number gives 0 from atoi and is raised to 1, so each median has at least
  // one sample.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/morrowen-bench-XXXXXX";
  const fs::path base = ::mkdtemp(tmpl);
  const std::string q = "'" + corpus.string() + "'";

  // Warm the tree.
  run_shell("find " + q + " -type f -exec cat {} + > /dev/null");

  const long rss0 = max_rss_kib();
  std::vector<double> first, nochange, autos;
  std::int64_t entries = 0;
  long rss_first = 0;
  for (int r = 0; r < rounds; ++r) {
    Store s = fresh_store(base, corpus, r);
    auto t0 = std::chrono::steady_clock::now();
    const std::int64_t id = moment(s, corpus, "manual");
    first.push_back(seconds_since(t0));
    // Only the first round can show the growth, since the peak never falls. It is read before
    // load_entries, whose own memory would otherwise be counted.
    if (r == 0) {
      rss_first = max_rss_kib();
      entries = static_cast<std::int64_t>(load_entries(s.db, id)->size());
    }
    // Nothing here changes the corpus after the first moment, so these repeats measure the
    // unchanged case. Three rounds give 9 samples of each kind against 3 first moments.
    for (int k = 0; k < 3; ++k) {
      t0 = std::chrono::steady_clock::now();
      moment(s, corpus, "manual");
      nochange.push_back(seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      moment(s, corpus, "auto");
      autos.push_back(seconds_since(t0));
    }
    fs::remove_all(s.home);
  }

  std::vector<double> find_ref, hash_ref, copy_ref, durable_ref;
  for (int r = 0; r < rounds; ++r) {
    // Printing size, modification time and inode makes find stat each entry without reading file
    // contents.
    find_ref.push_back(run_shell("find " + q + " -printf '%s %T@ %i\\n' > /dev/null"));
    // NUL-separated names keep spaces and newlines in file names intact.
    hash_ref.push_back(run_shell("find " + q + " -type f -print0 | xargs -0 sha256sum > /dev/null"));
    const fs::path copy = base / "copy";
    // The target must not exist yet, or cp would put the corpus inside it; hence the removal after
    // each round. The sync makes the time include writing the data out.
    copy_ref.push_back(run_shell("cp -r " + q + " '" + copy.string() + "' && sync -f '" + base.string() + "'"));
    fs::remove_all(copy);
    durable_ref.push_back(copy_each_with_fsync(corpus, base / "durable"));
  }

  const double f = median(first), n = median(nochange), a = median(autos);
  const double fr = median(find_ref), hr = median(hash_ref), cr = median(copy_ref), dr = median(durable_ref);
  std::printf("entries                      %lld\n", static_cast<long long>(entries));
  std::printf("first moment                 %.3f s\n", f);
  std::printf("  reference sha256sum        %.3f s\n", hr);
  std::printf("  reference cp -r + sync     %.3f s\n", cr);
  std::printf("  ratio to (sha256sum + cp)  %.2f\n", f / (hr + cr));
  std::printf("  reference copy+fsync each  %.3f s\n", dr);
  std::printf("  ratio to (sha256sum + copy+fsync each)  %.2f\n", f / (hr + dr));
  std::printf("moment, no change (manual)   %.3f s\n", n);
  std::printf("attempt, no change (auto)    %.3f s\n", a);
  std::printf("  reference find -printf     %.3f s\n", fr);
  std::printf("  ratio manual / find        %.2f\n", n / fr);
  std::printf("  ratio auto / find          %.2f\n", a / fr);
  // Growth in KiB is turned into bytes per entry: 10240 KiB over 20000 entries prints 524. An
  // empty corpus prints 0 instead of dividing by zero.
  std::printf("peak memory growth           %ld KiB (%.0f bytes per entry)\n", rss_first - rss0,
              entries ? (static_cast<double>(rss_first - rss0) * 1024.0 / static_cast<double>(entries)) : 0.0);
  fs::remove_all(base);
  return 0;
}
