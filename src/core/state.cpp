/*
 * Builds the application state and tears it down in a fixed order.
 */
#include "core/state.h"

#include "core/watch/watcher.h"

namespace morrowen {

AppState::AppState(Db conn, std::shared_ptr<BlobStore> store, std::filesystem::path thumbs)
    : db(std::move(conn)), blob_store(std::move(store)), thumbs_dir(std::move(thumbs)) {}

AppState::~AppState() {
  auto conn = db.lock();
  *conn = Db();
  blob_store.reset();
  std::filesystem::path().swap(thumbs_dir);
  WatchMap watches;
  // The guard ends with this statement, so `watchers` is free again while the watches are
  // destroyed.
  watches.swap(*watchers.lock());
  watches.clear();
}

void drop_app_state(std::unique_ptr<AppState> state) { state.reset(); }

}  // namespace morrowen
