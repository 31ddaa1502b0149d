// Folder watch benchmark: a build writing many files into a watched folder. Reports how fast the
// watcher drains the events, how many it saw, whether the kernel queue overflowed (a rescan), and
// how much the process grew meanwhile (the handler does constant work: one atomic store per event).
//
// usage: watch_flood_bench [files (default 50000)] [folders (default 50)]

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/watch/watcher.h"
#include "platform/inotify_watcher.h"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 50'000;
  const long dirs = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 50;
  std::string tmpl = (fs::temp_directory_path() / "morrowen-watch-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;

  std::atomic<bool> flag{false};
  std::atomic<long> events{0}, rescans{0};
  auto watcher = morrowen::inotify_watcher_factory().watch(root, [&](morrowen::FsEventKind k) {
    morrowen::on_fs_event(flag, k);
    events.fetch_add(1, std::memory_order_relaxed);
    if (k == morrowen::FsEventKind::rescan) rescans.fetch_add(1, std::memory_order_relaxed);
  });
  if (!watcher.ok()) {
    std::fprintf(stderr, "%s\n", watcher.error().message().c_str());
    return 1;
  }

  long rss_before = rss_kib();
  auto start = SteadyClock::now();
  for (long d = 0; d < dirs; ++d) fs::create_directories(root / ("out" + std::to_string(d)));
  for (long i = 0; i < files; ++i) {
    std::ofstream(root / ("out" + std::to_string(i % dirs)) / ("f" + std::to_string(i) + ".o")) << i;
  }
  auto written = SteadyClock::now();
  // Drained: no new event for 200 ms.
  long seen = events.load();
  auto drained = SteadyClock::now();
  while (SteadyClock::now() - drained < std::chrono::milliseconds(200)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (long now = events.load(); now != seen) {
      seen = now;
      drained = SteadyClock::now();
    }
  }
  long rss_after = rss_kib();

  auto secs = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("files written      %ld in %ld folders, %.2f s (%.0f files/s)\n", files, dirs, secs(written - start),
              static_cast<double>(files) / secs(written - start));
  std::printf("events handled     %ld (%.0f events/s), rescans %ld\n", events.load(),
              static_cast<double>(events.load()) / secs(drained - start), rescans.load());
  std::printf("drained after      %.3f s past the last write\n", secs(drained - written));
  std::printf("flag raised        %s\n", flag.load() ? "yes" : "no");
  std::printf("resident size      %ld KiB before, %ld KiB after (%+ld KiB)\n", rss_before, rss_after,
              rss_after - rss_before);

  watcher->reset();
  fs::remove_all(root);
  return 0;
}
