#pragma once
// What a restore that was cut off leaves in a protected folder, and how it goes away.
//
// A put-back or go-back writes each file through a hidden temporary beside it (blob_restore.h). A
// kill between a temporary's creation and its rename leaves it there, partly written. A user may
// have files of the same name shape, so the name alone never makes a file ours; time does:
//  - before its first write, a restore leaves a marker in the data folder ("restoring/<folder id>",
//    holding the folder's path, synced to disk), and removes it when it ends. A marker found at the
//    next start means that restore was cut off.
//  - a leftover is a regular file whose whole name has the shape "." + name + ".morrowen-" + digits
//    and whose change time (ctime, which no program can set back) is at or after the marker's. A
//    file of that shape in a folder without a marker, or changed before the marker was written, is
//    the user's: recorded like any other, never removed.
//  - a moment's walk leaves leftovers out and tells the restore that is running
//    (SeenRestoreTemporaries) which ones it passed; a restore removes the ones its "pre-restore"
//    walk passed (those of an earlier, cut-off restore), before it writes anything;
//  - the start walks each folder a marker names and removes its leftovers, then the marker.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowen {

// True for a name of the shape write_blob_at gives its temporaries: ".", a UTF-8 name, ".morrowen-"
// and 1 to 20 decimal digits.
bool is_restore_temporary_name(std::string_view name);

// The time of the marker of the restore running in, or cut off in, the folder with this id: files of
// the temporary name shape changed at or after it are that restore's. None when there is no marker:
// then every such file is the user's.
std::optional<struct timespec> restore_marker_time(const std::filesystem::path& data_folder,
                                                   std::int64_t folder_id);

// True when `name` in the open folder `dir_fd` is a restore's leftover: a regular file (links not
// followed) of the temporary name shape whose change time is at or after `since`.
bool is_restore_leftover(int dir_fd, std::string_view name, const struct timespec& since);

// Called by a moment's walk (from any thread) for each leftover it leaves out; `rel` is its path
// relative to the folder. Kept by the SeenRestoreTemporaries alive, if any.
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

// Removes the leftovers at the relative paths `rels` below the open folder `folder_fd`: each only
// when it is still a leftover of the marker of time `since` (is_restore_leftover), reached without
// following a link. Nothing is removed without a time. Failures are dropped. Answers how many were
// removed.
std::size_t remove_restore_temporaries(int folder_fd, const std::vector<std::string>& rels,
                                       const std::optional<struct timespec>& since);

// The marker of a restore in progress in one folder. Written (and synced) by begin(), removed when
// the marker goes away. Failures are dropped: without a marker, what a kill leaves counts as the
// user's (recorded, never removed), which loses nothing.
class RestoreMarker {
 public:
  RestoreMarker(std::filesystem::path data_folder, std::int64_t folder_id);
  ~RestoreMarker();
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;

  // Writes the marker, replacing (and so renewing the time of) one a cut-off restore left.
  void begin(const std::filesystem::path& folder_path);
  // The time of the marker a cut-off restore left, as begin() found it (none when there was none):
  // what the "pre-restore" walk judged leftovers by.
  const std::optional<struct timespec>& earlier() const { return earlier_; }

 private:
  std::filesystem::path path_;
  std::optional<struct timespec> earlier_;
  bool written_ = false;
};

// The markers' folder in the data folder.
std::filesystem::path restore_markers_folder(const std::filesystem::path& data_folder);

// At start, before anything else uses the data folder: for every marker, removes the leftovers of
// its time anywhere in the folder it names (links not followed, the always-excluded names not
// entered), then the marker. Never fails; answers how many leftovers were removed.
std::size_t clean_after_cut_off_restores(const std::filesystem::path& data_folder);

}  // namespace morrowen
