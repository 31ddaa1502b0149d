#pragma once
// A real AppState over a temporary home folder: data folder prepared, database opened.

#include <memory>

#include "core/app.h"
#include "core/index/index.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/jobs/moment_jobs.h"
#include "core/jobs/storage_jobs.h"
#include "support/temp_dir.h"

namespace morrowen::testing {

struct TestApp {
  TempDir home;
  DataFolder dirs;
  std::unique_ptr<AppState> state;
  App app;

  TestApp() {
    auto d = prepare_data_folder(home.path());
    if (!d.ok()) std::abort();
    dirs = *d;
    auto db = open_index_database(dirs.data);
    if (!db.ok()) std::abort();
    state = std::make_unique<AppState>(std::move(db).value(), std::make_shared<BlobStore>(BlobStore{dirs.store}),
                                       dirs.thumbs);
    app.state = state.get();
  }
  // Holds `db` until the returned lock goes away: `auto db = t.db(); load_folders(*db);`
  Guarded<Db>::Lock db() { return state->db.lock(); }
};

}  // namespace morrowen::testing
