// Restore benchmark: what checking every restored byte against its content hash costs.
//
// usage: restore_bench [work folder] [size of the large file in MiB] [rounds] [size of the copied
//        file in MiB] [copy | go-back | writes]     (with "copy", only the copies are measured; with
//        "go-back", only the go-back of 20,000 files and its writes; with "writes", only those writes)
//
// Each figure compares the product's restore with a reference in the same process, on the same
// data: the reference is the job as it ran before every byte was checked. It writes a blob with a
// clone where the volume allows, else copy_file_range, then the rename, nothing hashed; its two
// safety moments and its skips are the product's, except that its "rewind" moment is told nothing
// and reads every file the job wrote, as it had to then (the product's takes the checked files
// from the restore). Rounds alternate between two versions of the folder, so every restore
// rewrites every file, and product and reference take turns. Every run starts after a sync, so no
// run pays for another's unwritten data. Medians are printed.
//
//   put-back, warm      one large file put back, its blob in the page cache
//   put-back, cold      the same with the blob's pages dropped first (read from the disk)
//   go-back             a folder of 2,000 files of 4–124 KiB and 4 files of 32 MiB, all changed
//   go-back, 20,000     a folder of 20,000 files of 1–20 KiB in 1,110 folders (the shape of the
//                       src corpus), all changed
//   folder checks       the checks that each file's folder is still in place, alone: for 20,000
//                       files, on one thread, against the folder cache without them
//   writes: …           the writes of that go-back alone, into an empty folder, with temporaries
//                       anonymous or named, listed in the marker or not: what naming and listing
//                       each temporary costs (the reference: named and unlisted, as before)
//   write, large        write_blob_to of the large blob alone, against the reference write
//   write, small ×2000  the folder's small blobs one after the other, against the reference
//   write, sparse       a 4 GiB blob holding 8 KiB of data (holes are hashed as zeros)
//   copy, large         a moment of one large file (1 GiB) saved as a copy, blob in the page cache
//                       ("warm") or read from the disk ("cold")
//   copy, many files    a moment of 20,000 files of 1–20 KiB in 1,110 folders (the shape of the
//                       src corpus) saved as a copy, warm and cold
// A copy records no moment, so its reference is the copy job as it ran before the check: one pass
// over the entries on one thread, each file's folders made and its blob written unchecked. A second
// reference writes unchecked on as many threads as the product does, which leaves the check alone
// between the two.
//
// With "held" as the fifth argument only the restores' safety check is measured, on a folder of
// 20,000 files of 1–20 KiB in 1,110 folders in two versions, with absolute times (no reference in
// the process: run the same source built from the code before and after a change, in turn):
//   moment, no change        a "manual" moment, nothing changed since the moment before
//   attempt, no change       an "auto" attempt, nothing changed (nothing recorded)
//   put-back                 one file of the folder put back (both safety moments walk it all)
//   go-back                  the folder taken to its other version, every file written
//   go-back right after      the same at once after a go-back, with no moment between
//   moment after go-back     the first moment after a go-back, its files written over 2 s before
// Before each of the first four the folder was left alone for 2.2 s and a moment recorded it, as
// when a restore follows an ordinary moment; the last two are the first looks at files a restore
// has just written.
//
// With "checkout" as the fifth argument (and, optionally, the number of files and of changed files
// as the sixth and seventh: 60,000 and 300), a go-back of the changed files in a folder of that many
// files of 1–20 KiB in 1,110 folders, beside `git checkout` of the same change in a copy of the
// folder (its repository outside the tree), each going back and forth between the two versions;
// and the go-back's parts on their own: a "manual" moment that finds nothing changed (a go-back
// records two such safety moments) and the loading of one moment's entries (it loads two).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/base_text.h"
#include "core/base/beneath.h"
#include "core/store/blob_restore.h"
#include "core/base/hashing.h"
#include "core/index/index.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/restore.h"
#include "core/store/restore_leftovers.h"
#include "core/moments/snapshot.h"
#include "core/index/sqlite.h"
#include "core/state.h"
#include "core/store/store.h"

namespace fs = std::filesystem;
using namespace morrowen;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "restore_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_of(const std::function<void()>& f) {
  ::sync();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void fill(std::string& buf, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    fail("write " + p.string());
  ::close(fd);
}

// How restores wrote a blob before the check: clone, else kernel copy, then rename. No hash.
void reference_write(const fs::path& root, const std::string& hash, const fs::path& target) {
  const fs::path blob = *blob_path(root, hash);
  std::string tmp_name = ".";
  tmp_name += target.filename().native();
  tmp_name += ".reference";
  const fs::path tmp = target.parent_path() / tmp_name;
  const int in = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) fail("open blob");
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) fail("open temporary");
  if (::ioctl(out, FICLONE, in) != 0) {
    for (;;) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{8} << 20, 0);
      if (n < 0) fail("copy_file_range");
      if (n == 0) break;
    }
  }
  ::close(in);
  ::close(out);
  if (::rename(tmp.c_str(), target.c_str()) != 0) fail("rename");
}

// Drops the file's pages from the page cache (its data is on the disk after the sync).
void evict(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

struct Bench {
  fs::path home;
  fs::path folder;
  std::unique_ptr<AppState> state;
  std::int64_t folder_id = 0;

  explicit Bench(const fs::path& work) : home(work / "home"), folder(work / "home" / "F") {
    fs::create_directories(folder);
    auto dirs = prepare_data_folder(home);
    if (!dirs.ok()) fail("data folder: " + dirs.error().message());
    auto db = open_index_database(dirs->data);
    if (!db.ok()) fail("database: " + db.error().message());
    state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{dirs->store}),
                                       dirs->thumbs);
    auto conn = state->db.lock();
    auto st = conn->prepare("INSERT INTO folders(path, mode, created_at) VALUES(?, 'manual', 0)");
    st->bind(1, folder.string());
    if (!st.ok() || !st->run().ok()) fail("folder row");
    folder_id = conn->last_insert_rowid();
  }
  const fs::path& store() const { return state->blob_store->root; }

  std::int64_t moment(std::string_view kind) {
    auto conn = state->db.lock();
    auto id = build_snapshot(*conn, store(), state->thumbs_dir, folder, folder_id, kind, std::nullopt, {});
    if (!id.ok()) fail("moment: " + id.error().message());
    return *id;
  }
  EntryMap entries(std::int64_t id) {
    auto conn = state->db.lock();
    auto e = load_entries(*conn, id);
    if (!e.ok()) fail("entries");
    return *e;
  }

  // The go-back as it ran before the check, for a folder whose paths stay the same: safety moment,
  // every changed file written, safety moment.
  void reference_go_back(std::int64_t target_id) {
    const EntryMap target = entries(target_id);
    const EntryMap current = entries(moment("pre-restore"));
    for (const auto& [rel, e] : target) {
      if (e.kind != "file" || !e.hash) continue;
      const auto now = current.find(rel);
      if (now != current.end() && now->second.hash == e.hash) continue;
      reference_write(store(), *e.hash, folder / rel);
    }
    moment("rewind");
  }
  void reference_put_back(std::int64_t target_id, const std::string& rel) {
    const EntryMap target = entries(target_id);
    moment("pre-restore");
    reference_write(store(), *target.at(rel).hash, folder / rel);
    moment("rewind");
  }
};

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& ref) {
  const double a = median(ours);
  const double b = median(ref);
  if (std::getenv("RB_SAMPLES")) {
    for (double x : ours) std::fprintf(stderr, " %.3f", x);
    std::fprintf(stderr, " |");
    for (double x : ref) std::fprintf(stderr, " %.3f", x);
    std::fprintf(stderr, "\n");
  }
  std::printf("%-30s %9.3f s %9.3f s %8.2f %+7.1f %%\n", name, a, b, a / b, (a / b - 1) * 100);
}

// The number of threads the copy job writes on.
unsigned copy_threads() { return std::min(8u, std::max(1u, std::thread::hardware_concurrency())); }

// Runs fn(i) for i in [0, n) on `threads` threads.
template <typename Fn>
void spread(std::size_t n, unsigned threads, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

// The copy job without the check, into `dest`: on one thread in the map's order, as it ran before,
// or spread over threads in path order, as the product does.
void reference_copy(const fs::path& root, const EntryMap& entries, const fs::path& dest, unsigned threads) {
  fs::create_directories(dest);
  std::vector<const SnapshotEntry*> jobs;
  for (const auto& [rel, e] : entries)
    if (e.kind == "dir" || (e.kind == "file" && e.hash)) jobs.push_back(&e);
  if (threads > 1) {
    std::sort(jobs.begin(), jobs.end(), [](const SnapshotEntry* a, const SnapshotEntry* b) { return a->path < b->path; });
  }
  spread(jobs.size(), threads, [&](std::size_t i) {
    const SnapshotEntry& e = *jobs[i];
    const fs::path full = dest / e.path;
    std::error_code ec;
    if (e.kind == "dir") {
      fs::create_directories(full, ec);
      return;
    }
    fs::create_directories(full.parent_path(), ec);
    reference_write(root, *e.hash, full);
  });
}

// Saving moment `m` of `b`'s folder as a copy, checked (the product) against the two references,
// `rounds` times each in turn, warm or with every blob of the moment dropped from the page cache.
void bench_copy(Bench& b, std::int64_t m, int rounds, const char* warm_name, const char* cold_name) {
  const EntryMap entries = b.entries(m);
  std::vector<fs::path> blobs;
  for (const auto& [rel, e] : entries)
    if (e.hash) blobs.push_back(*blob_path(b.store(), *e.hash));
  const fs::path ref_dest = b.home / "reference copy";
  for (bool cold : {false, true}) {
    std::vector<double> ours, old_job, same_threads;
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int which = (r + k) % 3;  // 0 product, 1 the old job, 2 unchecked on the product's threads
        if (cold) {
          for (const fs::path& p : blobs) evict(p);
        }
        fs::path written;
        const double t = seconds_of([&] {
          if (which == 0) {
            auto conn = b.state->db.lock();
            auto out = copy_snapshot_to_new_folder(*conn, b.store(), m);
            if (!out.ok() || !out->failed.empty()) fail("copy");
            written = out->path;
          } else {
            reference_copy(b.store(), entries, ref_dest, which == 1 ? 1 : copy_threads());
            written = ref_dest;
          }
        });
        (which == 0 ? ours : which == 1 ? old_job : same_threads).push_back(t);
        fs::remove_all(written);
      }
    }
    const char* name = cold ? cold_name : warm_name;
    report(name, ours, old_job);
    report((std::string(name) + " (b)").c_str(), ours, same_threads);
  }
}

// The 1,110 folders of the src corpus's shape below `folder`: 10 packages of 10 modules of 10.
std::vector<fs::path> corpus_folders(const fs::path& folder) {
  std::vector<fs::path> dirs;
  for (int x = 0; x < 10; ++x) {
    const fs::path pkg = folder / ("pkg" + std::to_string(x));
    for (int y = 0; y < 10; ++y) {
      const fs::path mod = pkg / ("mod" + std::to_string(y));
      for (int z = 0; z < 10; ++z) dirs.push_back(mod / ("sub" + std::to_string(z)));
      dirs.push_back(mod);
    }
    dirs.push_back(pkg);
  }
  return dirs;
}

// 20,000 files of 1–20 KiB spread over `dirs`; each version has other bytes in every file.
void write_corpus_files(const std::vector<fs::path>& dirs, std::uint64_t version) {
  for (int i = 0; i < 20000; ++i) {
    std::string bytes(static_cast<std::size_t>(1024 + (i * 7919) % 19457), '\0');
    fill(bytes, version * 1000000 + 500000 + static_cast<std::uint64_t>(i));
    write_bytes(dirs[static_cast<std::size_t>(i * 131) % dirs.size()] / ("file" + std::to_string(i)), bytes);
  }
}

// The folder shape of the copy of many files: 20,000 files of 1–20 KiB in 1,110 folders, in
// version `version`.
void lay_out_many(const fs::path& folder, std::uint64_t version) {
  write_corpus_files(corpus_folders(folder), version);
}

void bench_held(const fs::path& work, int rounds) {
  Bench b(work / "held");
  lay_out_many(b.folder, 1);
  const std::int64_t v1 = b.moment("manual");
  lay_out_many(b.folder, 2);
  const std::int64_t v2 = b.moment("manual");
  std::string one;
  for (const auto& [rel, e] : b.entries(v1))
    if (e.kind == "file" && (one.empty() || rel < one)) one = rel;
  // Long enough for every file time to lie more than 2 s in the past, then a moment that records it.
  auto settle = [&](bool record) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    if (record) b.moment("manual");
  };
  // Wall-clock time; the process's processor time (all threads) goes to `cpu`.
  std::vector<double> cpu_manual, cpu_attempt, cpu_put, cpu_back, cpu_back_again, cpu_after;
  auto cpu_now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  };
  auto timed_into = [&](std::vector<double>& cpu, const std::function<void()>& f) {
    const double c0 = cpu_now();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu.push_back(cpu_now() - c0);
    return wall;
  };
  std::vector<double> manual, attempt, put, back, back_again, after;
  const std::int64_t here = v2, there = v1;
  for (int r = 0; r < rounds; ++r) {
    settle(true);
    manual.push_back(timed_into(cpu_manual, [&] { b.moment("manual"); }));
    attempt.push_back(timed_into(cpu_attempt, [&] { b.moment("auto"); }));
    put.push_back(timed_into(cpu_put, [&] {
      if (!restore_one_file(*b.state, there, one).ok()) fail("put-back");
    }));
    settle(true);
    back.push_back(timed_into(cpu_back, [&] {
      auto out = rewind_to_snapshot(*b.state, there);
      if (!out.ok() || !out->failed.empty()) fail("go-back");
    }));
    back_again.push_back(timed_into(cpu_back_again, [&] {
      auto out = rewind_to_snapshot(*b.state, here);
      if (!out.ok() || !out->failed.empty()) fail("go-back right after");
    }));
    settle(false);
    after.push_back(timed_into(cpu_after, [&] { b.moment("manual"); }));
  }
  std::printf("%-24s %9s %17s %9s\n", "", "wall", "(range)", "cpu");
  auto line = [](const char* name, const std::vector<double>& v, const std::vector<double>& cpu) {
    std::vector<double> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-24s %7.3f s  (%.3f–%.3f) %7.3f s\n", name, median(v), sorted.front(), sorted.back(), median(cpu));
  };
  line("moment, no change", manual, cpu_manual);
  line("attempt, no change", attempt, cpu_attempt);
  line("put-back", put, cpu_put);
  line("go-back", back, cpu_back);
  line("go-back right after", back_again, cpu_back_again);
  line("moment after go-back", after, cpu_after);
}

// `git` with the repository `git_dir` and the tree `tree`, quietly; fails the bench on an error.
void git(const fs::path& git_dir, const fs::path& tree, const std::string& args) {
  const std::string cmd = "git -c user.name=bench -c user.email=bench@localhost --git-dir='" + git_dir.string() +
                          "' --work-tree='" + tree.string() + "' " + args + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) fail("git " + args);
}

void bench_checkout(const fs::path& work, int rounds, int files, int changed) {
  Bench b(work / "checkout");
  const fs::path tree = work / "git-tree";
  const fs::path git_dir = work / "git.git";
  const std::vector<fs::path> dirs = corpus_folders(b.folder);
  auto bytes_of = [](int i, std::uint64_t version) {
    std::string bytes(static_cast<std::size_t>(1024 + (i * 7919) % 19457), '\0');
    fill(bytes, version * 1000000 + static_cast<std::uint64_t>(i));
    return bytes;
  };
  auto rel_of = [&](int i) {
    return fs::relative(dirs[static_cast<std::size_t>(i * 131) % dirs.size()], b.folder) / ("file" + std::to_string(i));
  };
  const int every = std::max(1, files / std::max(1, changed));
  auto lay_out = [&](std::uint64_t version) {
    for (int i = 0; i < files; ++i) {
      if (version > 1 && i % every != 0) continue;
      const std::string bytes = bytes_of(i, i % every == 0 ? version : 1);
      write_bytes(b.folder / rel_of(i), bytes);
      write_bytes(tree / rel_of(i), bytes);
    }
  };
  lay_out(1);
  const std::int64_t v1 = b.moment("manual");
  git(git_dir, tree, "init -q");
  git(git_dir, tree, "add -A");
  git(git_dir, tree, "commit -q -m v1");
  git(git_dir, tree, "tag v1");
  lay_out(2);
  const std::int64_t v2 = b.moment("manual");
  git(git_dir, tree, "add -A");
  git(git_dir, tree, "commit -q -m v2");
  git(git_dir, tree, "tag v2");
  std::printf("%d files, %d of them changed between the versions\n", files, (files + every - 1) / every);

  std::vector<double> ours, theirs, moment, load;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool to_first = k == 0;
      auto go_back = [&] {
        ours.push_back(seconds_of([&] {
          auto out = rewind_to_snapshot(*b.state, to_first ? v1 : v2);
          if (!out.ok() || !out->failed.empty()) fail("go-back");
        }));
      };
      auto checkout = [&] {
        theirs.push_back(seconds_of([&] { git(git_dir, tree, to_first ? "checkout -q v1" : "checkout -q v2"); }));
      };
      if ((r + k) % 2 == 0) {
        go_back();
        checkout();
      } else {
        checkout();
        go_back();
      }
    }
    moment.push_back(seconds_of([&] { b.moment("manual"); }));
    load.push_back(seconds_of([&] { b.entries(v1); }));
  }
  report("go-back vs git checkout", ours, theirs);
  std::printf("%-30s %9.3f s\n", "moment, no change", median(moment));
  std::printf("%-30s %9.3f s\n", "load one moment's entries", median(load));
}

// The writes of a go-back alone, on the same threads, into an empty folder, with the restore's marker
// written: each file through a temporary created under its name and listed nowhere (as before),
// through an anonymous temporary named just before the rename, listed or not, and through a named one
// listed twice (on volumes without anonymous files). Nothing else differs, so the ratios to the
// first are what naming and listing the temporaries cost.
void bench_listed_writes(Bench& b, std::int64_t m, int rounds) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& [rel, e] : b.entries(m))
    if (e.kind == "file" && e.hash) files.emplace_back(rel, *e.hash);
  const fs::path dest = b.home / "writes";
  const fs::path data = b.store().parent_path();
  const char* names[] = {"writes: named, unlisted", "writes: anonymous, unlisted", "writes: anonymous, listed",
                         "writes: named, listed"};
  std::vector<double> times[4];
  for (int r = 0; r < rounds * 4; ++r) {
    const int v = r % 4;
    const bool anon = v == 1 || v == 2;
    const bool listed = v >= 2;
    for (const auto& [rel, h] : files) fs::create_directories((dest / rel).parent_path());
    blob_restore_testing::set_named_temporaries(!anon);
    const double t = seconds_of([&] {
      RestoreMarker marker(data, 999999);
      marker.begin(dest);
      spread(files.size(), copy_threads(), [&](std::size_t i) {
        const fs::path target = dest / files[i].first;
        const int dir = ::open(target.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        BlobWriteOptions options;
        options.keep_mode = true;
        if (listed) options.marker = &marker;
        if (dir < 0 || !write_blob_at(b.store(), files[i].second, dir, target.filename().native(), options).ok())
          fail("write");
        ::close(dir);
      });
    });
    blob_restore_testing::set_named_temporaries(false);
    times[v].push_back(t);
    fs::remove_all(dest);
  }
  for (int v = 1; v < 4; ++v) report(names[v], times[v], times[0]);
}

// Goes back alternately to v1 and v2, product and reference taking turns; prints the medians.
void bench_go_back(Bench& b, std::int64_t v1, std::int64_t v2, int rounds, const char* name) {
  std::vector<double> ours, ref;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool product = (r + k) % 2 == 0;
      const std::int64_t to = k == 0 ? v1 : v2;
      const double t = seconds_of([&] {
        if (product) {
          auto out = rewind_to_snapshot(*b.state, to);
          if (!out.ok() || !out->failed.empty()) fail("go-back");
        } else {
          b.reference_go_back(to);
        }
      });
      (product ? ours : ref).push_back(t);
    }
  }
  report(name, ours, ref);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  if (argc > 1) {
    work = fs::path(argv[1]) / "restore-bench";
    work += std::to_string(::getpid());
    fs::create_directories(work);
  } else {
    std::string tmpl = (fs::temp_directory_path() / "restore-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    work = tmpl;
  }
  const std::size_t mib = argc > 2 ? std::stoul(argv[2]) : 256;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 5;
  std::printf("work folder %s, large file %zu MiB, %d rounds; medians\n\n", work.c_str(), mib, rounds);
  if (argc > 5 && std::string_view(argv[5]) == "held") {
    bench_held(work, rounds);
    fs::remove_all(work);
    return 0;
  }
  if (argc > 5 && std::string_view(argv[5]) == "checkout") {
    bench_checkout(work, rounds, argc > 6 ? std::stoi(argv[6]) : 60000, argc > 7 ? std::stoi(argv[7]) : 300);
    fs::remove_all(work);
    return 0;
  }
  std::printf("%-30s %11s %11s %8s %9s\n", "scenario", "verified", "reference", "ratio", "added");
  const std::string_view only = argc > 5 ? std::string_view(argv[5]) : std::string_view();
  const bool copies_only = only == "copy";
  const bool writes_only = only == "writes";
  const bool many_only = writes_only || only == "go-back";
  if (!copies_only && !many_only) {
    // One large file in two versions.
    Bench b(work / "put");
    std::string big(mib << 20, '\0');
    fill(big, 1);
    write_bytes(b.folder / "large.bin", big);
    const std::int64_t v1 = b.moment("manual");
    fill(big, 2);
    write_bytes(b.folder / "large.bin", big);
    const std::int64_t v2 = b.moment("manual");
    const std::string h1 = *b.entries(v1).at("large.bin").hash;
    const std::string h2 = *b.entries(v2).at("large.bin").hash;

    for (bool cold : {false, true}) {
      std::vector<double> ours, ref;
      for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
          const bool product = (r + k) % 2 == 0;
          const std::int64_t to = (r * 2 + k) % 2 == 0 ? v1 : v2;
          if (cold) {
            evict(*blob_path(b.store(), h1));
            evict(*blob_path(b.store(), h2));
          }
          const double t = seconds_of([&] {
            if (product) {
              if (!restore_one_file(*b.state, to, "large.bin").ok()) fail("put-back");
            } else {
              b.reference_put_back(to, "large.bin");
            }
          });
          (product ? ours : ref).push_back(t);
        }
      }
      report(cold ? "put-back, cold" : "put-back, warm", ours, ref);
    }

    // The write alone.
    std::vector<double> ours, ref;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds_of([&] {
        if (!write_blob_to(b.store(), h1, b.folder / "large.bin").ok()) fail("write");
      }));
      ref.push_back(seconds_of([&] { reference_write(b.store(), h1, b.folder / "large.bin"); }));
    }
    report("write, large", ours, ref);
  }

  if (!copies_only && !many_only) {
    // A folder: 2,000 small files and 4 large ones, two versions of each.
    Bench b(work / "back");
    constexpr int kSmall = 2000;
    auto lay_out = [&](std::uint64_t version) {
      for (int i = 0; i < kSmall; ++i) {
        std::string bytes(static_cast<std::size_t>(4096 + (i % 31) * 4096), '\0');
        fill(bytes, version * 100000 + static_cast<std::uint64_t>(i));
        write_bytes(b.folder / "d" / std::to_string(i % 40) / std::to_string(i), bytes);
      }
      for (int i = 0; i < 4; ++i) {
        std::string bytes(std::size_t{32} << 20, '\0');
        fill(bytes, version * 100000 + 90000 + static_cast<std::uint64_t>(i));
        write_bytes(b.folder / "media" / std::to_string(i), bytes);
      }
    };
    lay_out(1);
    const std::int64_t v1 = b.moment("manual");
    lay_out(2);
    const std::int64_t v2 = b.moment("manual");
    bench_go_back(b, v1, v2, rounds, "go-back");

    // The small blobs written one after the other, on one thread.
    const EntryMap e1 = b.entries(v1);
    std::vector<std::pair<std::string, std::string>> small;
    for (const auto& [rel, e] : e1)
      if (e.kind == "file" && rel[0] == 'd') small.emplace_back(rel, *e.hash);
    std::vector<double> ours, ref;
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(seconds_of([&] {
        for (const auto& [rel, h] : small)
          if (!write_blob_to(b.store(), h, b.folder / rel).ok()) fail("write");
      }));
      ref.push_back(seconds_of([&] {
        for (const auto& [rel, h] : small) reference_write(b.store(), h, b.folder / rel);
      }));
    }
    report("write, small x2000", ours, ref);
  }

  if (!copies_only) {
    // A folder of 20,000 small files in 1,110 folders, two versions of each.
    Bench b(work / "back-many");
    const std::vector<fs::path> dirs = corpus_folders(b.folder);
    write_corpus_files(dirs, 1);
    const std::int64_t v1 = b.moment("manual");
    write_corpus_files(dirs, 2);
    const std::int64_t v2 = b.moment("manual");
    if (!writes_only) bench_go_back(b, v1, v2, rounds, "go-back, 20,000 files");
    bench_listed_writes(b, v1, rounds);

    // What the go-back's folder checks cost: for each file, its folder taken with get_in_place and
    // asked again with in_place (as before the rename), against the folder cache alone; one thread,
    // in path order, as one of the go-back's threads meets them.
    std::vector<std::string> parents;
    for (const auto& [rel, e] : b.entries(v1))
      if (e.kind == "file") parents.emplace_back(split_last(rel).first);
    std::sort(parents.begin(), parents.end());
    auto root = open_folder(b.folder);
    if (!root.ok()) fail("open folder");
    const int base = root->get();
    std::vector<double> checked, cached;
    for (int r = 0; r < rounds; ++r) {
      checked.push_back(seconds_of([&] {
        DirCache cache;
        for (const std::string& p : parents)
          if (!cache.get_in_place(base, p, false).ok() || !cache.in_place(base)) fail("folder check");
      }));
      cached.push_back(seconds_of([&] {
        DirCache cache;
        for (const std::string& p : parents)
          if (!cache.get(base, p, false).ok()) fail("folder cache");
      }));
    }
    report("folder checks, 20,000 files", checked, cached);
  }

  if (!copies_only && !many_only) {
    // A sparse blob: 4 GiB, 8 KiB of data in the middle.
    const fs::path root = work / "sparse" / "store";
    constexpr off_t kSize = off_t{4} << 30;
    std::string data(8192, '\0');
    fill(data, 7);
    const fs::path src = work / "sparse" / "src.img";
    fs::create_directories(src.parent_path());
    const int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::pwrite(fd, data.data(), data.size(), kSize / 2) != 8192 || ::ftruncate(fd, kSize) != 0)
      fail("sparse");
    ::close(fd);
    // Its digest, from the same hash the restore uses (zeros read from the holes).
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    auto digest = hash_file(in);
    ::close(in);
    if (!digest.ok()) fail("hash");
    const std::string h = hex_lower(digest->digest);
    const fs::path blob = *blob_path(root, h);
    fs::create_directories(blob.parent_path());
    fs::create_directories(root / "tmp");
    fs::rename(src, blob);
    std::vector<double> ours, ref;
    for (int r = 0; r < std::min(rounds, 3); ++r) {
      ours.push_back(seconds_of([&] {
        if (!write_blob_to(root, h, work / "sparse" / "out.img").ok()) fail("sparse write");
      }));
      ref.push_back(seconds_of([&] { reference_write(root, h, work / "sparse" / "ref.img"); }));
    }
    struct stat a {}, r {};
    ::stat((work / "sparse" / "out.img").c_str(), &a);
    ::stat((work / "sparse" / "ref.img").c_str(), &r);
    report("write, sparse 4 GiB", ours, ref);
    std::printf("%-30s %9lld KiB %7lld KiB allocated\n", "", static_cast<long long>(a.st_blocks) / 2,
                static_cast<long long>(r.st_blocks) / 2);
  }

  if (!many_only) {
    // A moment of one large file, saved as a copy.
    const std::size_t copy_mib = argc > 4 ? std::stoul(argv[4]) : 1024;
    Bench b(work / "copy-large");
    std::string big(copy_mib << 20, '\0');
    fill(big, 3);
    write_bytes(b.folder / "large.bin", big);
    big.clear();
    big.shrink_to_fit();
    const std::int64_t m = b.moment("manual");
    bench_copy(b, m, rounds, "copy, large, warm", "copy, large, cold");
  }

  if (!many_only) {
    // A moment of 20,000 small files in 1,110 folders, saved as a copy.
    Bench b(work / "copy-many");
    write_corpus_files(corpus_folders(b.folder), 0);
    const std::int64_t m = b.moment("manual");
    bench_copy(b, m, rounds, "copy, 20,000 files, warm", "copy, 20,000 files, cold");
  }

  fs::remove_all(work);
  return 0;
}
