#pragma once
// AppState: the one application state of the running process.
//
// Lock rules: the connection is used only while `db` is held. `db` and `watchers` are never held
// together: a holder of `db` never starts or stops a watch, and `watchers` is held only for one
// lookup, insertion or removal. Neither lock is taken on the thread that delivers the page's calls.
// Fields are declared in their drop order: connection, store handle, thumbnail path, then the watches.
// The destructor drops them in that order explicitly (C++ on its own would run it backwards); the
// services go after all of them, once nothing runs that could use them.

#include <filesystem>
#include <memory>

#include "core/base/guarded.h"
#include "core/index/sqlite.h"
#include "core/services.h"
#include "core/watch/watcher.h"

namespace morrowen {

// The shared handle of the content-addressed store: its root folder (".morrowen/store").
struct BlobStore {
  std::filesystem::path root;
};

struct AppState {
  AppState(Db conn, std::shared_ptr<BlobStore> store, std::filesystem::path thumbs);
  // Drops the fields in declaration order: closes the connection, releases the store handle, frees
  // the thumbnail path, then drops every watch (stopping its loop and its file-system watcher).
  // `db` stays held from the closing of the connection until the watches are gone, so a watch loop
  // that ticks meanwhile finds it busy (it only ever tries it) and never meets a closed connection.
  // No job may be running or start on this state (nothing else may be waiting for `db`).
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  Guarded<Db> db;
  std::shared_ptr<BlobStore> blob_store;
  std::filesystem::path thumbs_dir;
  Guarded<WatchMap> watchers;
  // The clock and the test hooks (services.h). Set before any job runs on the state.
  Services services;
};

// Drops the state in field order (connection first, watches last; see ~AppState). The running
// application never calls it: the process ends with the state in place.
void drop_app_state(std::unique_ptr<AppState> state);

}  // namespace morrowen
