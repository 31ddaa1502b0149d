#pragma once
// AppState: the one application state of the running process.
//
// Lock rules: the connection is used only while `db` is held. `db` and `watchers` are never held
// together: a holder of `db` never starts or stops a watch, and `watchers` is held only for one
// lookup, insertion or removal. Neither lock is taken on the thread that delivers the page's calls.
// Fields are declared in their drop order: connection, store handle, thumbnail path, then the watches.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "core/guarded.h"
#include "core/sqlite.h"

namespace morrowen {

// The shared handle of the content-addressed store: its root folder (".morrowen/store").
struct BlobStore {
  std::filesystem::path root;
};

class FolderWatch;  // one running watch (watcher.h); dropping it ends the watch
using WatchMap = std::unordered_map<std::int64_t, std::unique_ptr<FolderWatch>>;

struct AppState {
  AppState(Db conn, std::shared_ptr<BlobStore> store, std::filesystem::path thumbs);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<Db> db;
  std::shared_ptr<BlobStore> blob_store;
  std::filesystem::path thumbs_dir;
  Guarded<WatchMap> watchers;
};

// Drops the state in field order (connection first, watches last). The running application never
// calls it: the process ends with the state in place.
void drop_app_state(std::unique_ptr<AppState> state);

}  // namespace morrowen
