#pragma once
// What a restore that was cut off leaves in a protected folder, and how it goes away.
//
// A put-back or go-back writes each file through a hidden temporary beside it (blob_restore.h). A
// kill between a temporary's creation and its rename leaves it there, partly written. Such a file is
// never the user's:
//  - a moment's walk never records a regular file of that name shape, and tells the restore that
//    is running (SeenRestoreTemporaries) which ones it passed;
//  - a restore removes the ones its "pre-restore" walk passed, before it writes anything;
//  - before its first write, a restore leaves a marker in the data folder ("restoring/<folder id>",
//    holding the folder's path, synced to disk), and removes it when it ends. A marker found at the
//    next start means that restore was cut off: that folder alone is walked and cleaned.
// Only regular files whose whole name has the shape "." + name + ".morrowen-" + digits are removed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace morrowen {

// True for a name of the shape write_blob_at gives its temporaries: ".", a UTF-8 name, ".morrowen-"
// and 1 to 20 decimal digits.
bool is_restore_temporary_name(std::string_view name);

// Called by a moment's walk (from any thread) for each file it leaves out because of its name;
// `rel` is its path relative to the folder. Kept by the SeenRestoreTemporaries alive, if any.
void saw_restore_temporary(std::string_view rel);

// Collects, while it lives, what saw_restore_temporary reports. Made by a restore around its safety
// moment, under `db`, so no other moment's walk reports meanwhile.
class SeenRestoreTemporaries {
 public:
  SeenRestoreTemporaries();
  ~SeenRestoreTemporaries();
  SeenRestoreTemporaries(const SeenRestoreTemporaries&) = delete;
  SeenRestoreTemporaries& operator=(const SeenRestoreTemporaries&) = delete;

  std::vector<std::string> paths;

 private:
  SeenRestoreTemporaries* outer_;
};

// Removes the temporaries at the relative paths `rels` below the open folder `folder_fd`: each only
// when it is still a regular file of the temporary name shape, reached without following a link.
// Failures are dropped. Answers how many were removed.
std::size_t remove_restore_temporaries(int folder_fd, const std::vector<std::string>& rels);

// The marker of a restore in progress in one folder. Written (and synced) by begin(), removed when
// the marker goes away. Failures are dropped: without a marker, the leftovers of a kill still go at
// the next restore into the folder, and are never recorded meanwhile.
class RestoreMarker {
 public:
  RestoreMarker(std::filesystem::path data_folder, std::int64_t folder_id);
  ~RestoreMarker();
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;

  void begin(const std::filesystem::path& folder_path);

 private:
  std::filesystem::path path_;
  bool written_ = false;
};

// The markers' folder in the data folder.
std::filesystem::path restore_markers_folder(const std::filesystem::path& data_folder);

// At start, before anything else uses the data folder: for every marker, removes the temporaries
// left anywhere in the folder it names (links not followed, the always-excluded names not entered),
// then the marker. Never fails; answers how many temporaries were removed.
std::size_t clean_after_cut_off_restores(const std::filesystem::path& data_folder);

}  // namespace morrowen
