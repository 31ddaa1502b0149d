#pragma once
// A temporary root holding a home folder (set as $HOME for the test's lifetime) with its data
// folder prepared, a real AppState over it, a runtime, and a watcher factory that records starts
// without watching anything. Folders for a test live under home or beside it under root.

#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/fs_watcher.h"
#include "core/index/index.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/jobs/moment_jobs.h"
#include "core/jobs/watch_jobs.h"
#include "core/jobs/storage_jobs.h"
#include "core/base/runtime.h"
#include "core/watch/watcher.h"
#include "support/temp_dir.h"

namespace morrowen::testing {

// Starts nothing; counts the watches it was asked for.
class CountingWatcherFactory final : public FsWatcherFactory {
 public:
  Result<std::unique_ptr<FsWatcher>> watch(const std::filesystem::path&, FsEventHandler) override {
    ++started;
    return std::unique_ptr<FsWatcher>(std::make_unique<Idle>());
  }
  std::atomic<int> started{0};

 private:
  struct Idle final : FsWatcher {};
};

// Sets an environment variable for the scope, restoring the previous value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct HomeEnv {
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  ScopedEnv home_var{"HOME", home.string()};
  DataFolder dirs;
  std::unique_ptr<AppState> state;
  CountingWatcherFactory watchers;
  WatchTiming timing{nullptr, std::chrono::hours(1)};  // the watch loops never tick during a test
  Runtime runtime{Runtime::Options{.workers = 2}};
  App app;

  HomeEnv() {
    std::filesystem::create_directories(home);
    auto d = prepare_data_folder(home);
    if (!d.ok()) std::abort();
    dirs = *d;
    auto db = open_index_database(dirs.data);
    if (!db.ok()) std::abort();
    state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{dirs.store}),
                                       dirs.thumbs);
    app.state = state.get();
    app.runtime = &runtime;
    app.fs_watchers = &watchers;
    app.watch_timing = &timing;
  }
  ~HomeEnv() {
    // Watches first (their loops end at their next wait), then the runtime, then the state.
    state->watchers.lock()->clear();
    runtime.shutdown();
  }
  HomeEnv(const HomeEnv&) = delete;
  HomeEnv& operator=(const HomeEnv&) = delete;

  Guarded<Db>::Lock db() { return state->db.lock(); }
};

}  // namespace morrowen::testing
