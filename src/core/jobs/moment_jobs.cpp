#include "core/jobs/moment_jobs.h"

#include <utility>

#include "core/app.h"
#include "core/index/file_changes.h"
#include "core/index/index.h"

namespace morrowen {

Status set_pinned_blocking(const App& app, std::int64_t snapshot_id, bool pinned) {
  auto db = app.st().db.lock();
  return set_snapshot_pinned(*db, snapshot_id, pinned);
}

Result<SnapshotDiff> compute_snapshot_diff(const App& app, std::int64_t older, std::int64_t newer) {
  DiffInput input;
  {
    // Only the reads need the database; the comparison runs without holding up other jobs.
    auto db = app.st().db.lock();
    MORROWEN_TRY(read, read_diff_input(*db, older, newer));
    input = std::move(read);
  }
  return diff_of(std::move(input));
}

Result<std::vector<FileVersion>> file_versions(const App& app, std::int64_t folder_id, std::string_view path) {
  auto db = app.st().db.lock();
  return file_versions(*db, folder_id, path);
}

Result<std::vector<FileSummary>> folder_file_summaries(const App& app, std::int64_t folder_id) {
  auto db = app.st().db.lock();
  return folder_file_summaries(*db, folder_id);
}

}  // namespace morrowen
