// Dropping the application state: its fields go in declaration order.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fs_watcher.h"
#include "core/index/index.h"
#include "core/base/runtime.h"
#include "core/state.h"
#include "core/watch/watcher.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;

// A watcher that reports, when it is dropped, what it sees of the state around it.
struct ReportingWatcher final : FsWatcher {
  std::function<void()> on_drop;
  ~ReportingWatcher() override { on_drop(); }
};

TEST(AppStateDrop, ConnectionStoreAndThumbsGoBeforeAnyWatch) {
  testing::TempDir root;
  auto dirs = prepare_data_folder(root.path());
  ASSERT_TRUE(dirs.ok());
  auto db = open_index_database(dirs->data);
  ASSERT_TRUE(db.ok());
  const fs::path wal = dirs->data / "index.db-wal";
  // The last connection to close removes the write-ahead log: that is how a watch sees it closed.
  ASSERT_TRUE(fs::exists(wal));

  auto store = std::make_shared<BlobStore>(BlobStore{dirs->store});
  std::weak_ptr<BlobStore> store_seen = store;
  auto state = std::make_unique<AppState>(std::move(db).value(), std::move(store), dirs->thumbs);
  AppState* raw = state.get();

  std::vector<std::string> seen;
  for (int id : {1, 2, 3}) {
    auto watcher = std::make_unique<ReportingWatcher>();
    watcher->on_drop = [&seen, &wal, &store_seen, raw] {
      const bool db_free = raw->db.try_lock().has_value();
      seen.push_back(std::string("wal ") + (fs::exists(wal) ? "present" : "gone") + ", store " +
                     (store_seen.expired() ? "released" : "held") + ", thumbs " +
                     (raw->thumbs_dir.empty() ? "freed" : "kept") + ", db " + (db_free ? "free" : "held"));
    };
    auto [stop, stopped] = make_stop_signal();
    raw->watchers.lock()->emplace(id, std::make_unique<FolderWatch>(std::move(watcher), std::move(stop)));
  }

  drop_app_state(std::move(state));
  EXPECT_EQ(seen, std::vector<std::string>(3, "wal gone, store released, thumbs freed, db held"));
}

}  // namespace
}  // namespace morrowen
