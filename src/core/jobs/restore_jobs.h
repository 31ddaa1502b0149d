#pragma once
// The jobs behind the commands that put a file back, take a folder back and save a moment as a copy
// (restore.h has what each does on the connection). Each runs on the blocking pool and takes `db`
// for its whole run: a put-back or go-back holds it from before its "pre-restore" moment until after
// its "rewind" moment, so no other moment, clean-up or restore runs in between. None sends an event.

#include <cstdint>
#include <string_view>

#include "core/base/error.h"
#include "core/restore/restore.h"

namespace morrowen {

struct App;
struct AppState;

// Job of `restore_file_replace`: restore_one_file into the state's store and thumbnail folder, with
// its services, `db` held throughout. The caller must not hold it.
Result<RestoreOutcome> restore_one_file(AppState& state, std::int64_t snapshot_id, std::string_view path);

// Job of `rewind_folder`: rewind_to_snapshot as above, `db` held throughout. The caller must not
// hold it.
Result<RewindOutcome> rewind_to_snapshot(AppState& state, std::int64_t snapshot_id);

// Job of `restore_folder`: copy_snapshot_to_new_folder from the state's store, `db` held for the
// whole copy, file writes included. The caller must not hold it.
Result<RestoreOutcome> restore_folder_blocking(const App& app, std::int64_t snapshot_id);

}  // namespace morrowen
