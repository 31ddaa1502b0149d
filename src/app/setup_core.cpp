#include "app/setup_core.h"

#include <optional>
#include <utility>

#include "app/data_folder_lock.h"
#include "core/home.h"
#include "core/index/data_folder.h"
#include "core/index/index.h"
#include "core/restore/cut_off_restores.h"
#include "core/base/runtime.h"
#include "core/jobs/watch_jobs.h"

namespace morrowen {

Status setup_core(App& app, const StateHandOver& hand_over, MaintenanceSchedule schedule) {
  const auto home = home_dir();
  if (!home) return Error("no home directory");

  const std::filesystem::path data = *home / kDataFolderName;
  // Before anything is made, opened or emptied in the data folder: all of it must be the user's own.
  MORROWEN_TRY_STATUS(check_data_folder(data));
  // Before anything touches the data folder's contents: one process per folder.
  MORROWEN_TRY_STATUS(lock_data_folder(data));
  MORROWEN_TRY(dirs, prepare_data_folder(*home));
  MORROWEN_TRY(conn, open_index_database(dirs.data));
  // Partial copies left in a folder by a restore that was cut off (only folders with a marker).
  clean_after_cut_off_restores(dirs.data);

  auto state = std::make_unique<AppState>(std::move(conn), std::make_shared<BlobStore>(BlobStore{dirs.store}),
                                          dirs.thumbs);
  app.state = &hand_over(std::move(state));

  // The folder list it answers is not needed here.
  MORROWEN_TRY(folders, sync_watchers(app));
  (void)folders;

  app.runtime->spawn(maintenance_loop(app, schedule));
  return {};
}

void close_index_at_exit(AppState& state, bool wait) {
  std::optional<Guarded<Db>::Lock> db;
  if (wait) {
    db.emplace(state.db.lock());
  } else {
    db = state.db.try_lock();
    if (!db) return;
  }
  **db = Db();
  // Never released: the process is ending, and nothing may use the connection again.
  new Guarded<Db>::Lock(std::move(*db));
}

}  // namespace morrowen
