#include "core/state.h"

#include "core/watcher.h"

namespace morrowen {

AppState::AppState(Db conn, std::shared_ptr<BlobStore> store, std::filesystem::path thumbs)
    : db(std::move(conn)), blob_store(std::move(store)), thumbs_dir(std::move(thumbs)) {}

AppState::~AppState() = default;

void drop_app_state(std::unique_ptr<AppState> state) { state.reset(); }

}  // namespace morrowen
