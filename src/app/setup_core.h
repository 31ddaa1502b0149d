#pragma once
// The start-up steps that need no GUI, shared by the shell's `setup` and the headless harness:
//   1. find the home folder ("no home directory" when there is none);
//   2. check the data folder (check_data_folder, data_folder.h): it and whatever the start uses in
//      it must be the user's own folders and files, not links; anything else ends the start here
//      with a sentence naming the item, before anything in it is made, opened or emptied;
//   3. lock the data folder for this process (data_folder_lock.h), creating it when missing; a
//      folder another process holds ends the start here, before anything in it is touched;
//   4. prepare the data folder (".morrowen" with "store", a fresh "store/tmp" and "thumbs");
//   5. open the index database, and remove what restores that were cut off left in their folders;
//   6. build the one AppState and hand it to the caller's store;
//   7. bring the folder watches in line with the folder list (sync_watchers);
//   8. start the daily maintenance loop as a detached task on the runtime.
// Runs on the calling thread (the shell's main thread); the first failing step's error is returned
// for the caller to report, and what earlier steps did stays done.

#include <functional>
#include <memory>

#include "core/app.h"
#include "core/base/error.h"
#include "core/jobs/maintenance_jobs.h"
#include "core/state.h"

namespace morrowen {

// Takes ownership of the built state (the shell's typed state store) and answers where it now
// lives; it must stay there, unmoved, for the rest of the process.
using StateHandOver = std::function<AppState&(std::unique_ptr<AppState>)>;

// `app` must carry its runtime and may carry the event sink, the front-app probe and the watcher
// factory; on success of step 6 its `state` points at the handed-over state. `schedule` is the
// maintenance timing (the product passes the default: 60 s, then a day after each run).
Status setup_core(App& app, const StateHandOver& hand_over, MaintenanceSchedule schedule = {});

// At the end of the process: closes the index (its log is folded into it and removed) and keeps
// `db` held from then on, so that no background job (an automatic moment, the maintenance loop)
// meets the closed connection before the process ends. A job that holds `db` now is waited for when
// `wait`; otherwise the index stays open, and the next start folds its log in.
void close_index_at_exit(AppState& state, bool wait);

}  // namespace morrowen
