#pragma once
// What a restore that was cut off leaves in a protected folder, and how it goes away.
//
// A put-back or go-back writes each file through a hidden temporary beside it, "." + name +
// ".morrowen-" + n, renamed over the file once its content is checked (blob_restore.h). Where the
// volume allows, the temporary is an anonymous file that takes that name only then, just before the
// rename, so a kill while it is written leaves nothing; elsewhere it has its name from its creation
// on. A kill between naming and rename leaves it behind; so does one between the move of a file
// the restore replaces or deletes out of its place and its deletion. A user may have files of the
// same name shape, and may write them at any time, so neither name nor time makes a file ours; only
// the restore's own list does:
//  - before its first write, a restore leaves a marker in the data folder ("restoring/<folder id>":
//    a header and the folder's path, synced to disk), and removes it when it ends. A marker found at
//    the next start means that restore was cut off.
//  - the marker lists each temporary before it has its name, or, for one created under its name, as
//    soon as it has it, before anything else happens to it: the name with the device, inode and
//    birth time of the file (statx), which no other file can share. A temporary is listed again
//    with its change time as well once it is complete and named (this record replaces the first,
//    the same file's). A file whose change time no longer matches was written since by someone
//    else: a user's rewrite in place is theirs. (Of a temporary cut off before it was complete, no
//    change time is on record, and a rewrite of it cannot be told.) A name refused because it is
//    taken is listed all the same: its record names our file, never the one that took the name.
//  - a file that a restore replaces or deletes is moved to a temporary name first (exchanged with
//    the new content, or renamed), and is listed under that name, with its own identity (no change
//    time: the move itself gives it a new one), before the move. So one name may hold the records
//    of two files, the new content's and the old file's; either is a leftover under it. A file the
//    restore moves out and then cannot move back, because something new took its name meanwhile,
//    stays at the temporary name as the user's: its name is cancelled ("c" record), and nothing
//    listed under it before counts any more.
//  - a leftover is a regular file of the temporary name shape that a record of its folder's marker
//    names and whose identity matches that record. Every other file of that shape is the user's,
//    recorded like any other and never removed: one written after a crash, one made before the
//    marker, and one created under its name that a kill left before its first record (at worst
//    left over; anonymous temporaries are listed before they are named).
//  - a volume that keeps no birth time gets no records: there, what a kill leaves stays, as the user's.
//  - a marker of an earlier build holds the folder's path alone and lists nothing: what its restore
//    left counts as the user's.
//  - a moment's walk leaves leftovers out and tells the restore that is running
//    (SeenRestoreTemporaries) which ones it passed; a restore removes the ones its "pre-restore"
//    walk passed (those of an earlier, cut-off restore), before it writes anything;
//  - the start walks each folder whose marker lists temporaries and removes its leftovers, then
//    removes the marker (clean_after_cut_off_restores, cut_off_restores.h: the walk is the
//    moments' own, so the start's clean-up stands with the restores).
// Records are appended without a sync of their own: a power cut may lose the last ones, and the
// temporaries they named then stay, as the user's. A cancel is synced before it counts as written.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/beneath.h"

namespace morrowen {

// True for a name of the shape write_blob_at gives its temporaries: ".", a UTF-8 name, ".morrowen-"
// and 1 to 20 decimal digits.
bool is_restore_temporary_name(std::string_view name);

// What proves a file to be a restore's temporary: the identity statx gives it, and its change time
// once its content is complete (`sealed`).
struct TemporaryProof {
  std::uint32_t dev_major = 0;
  std::uint32_t dev_minor = 0;
  std::uint64_t ino = 0;
  std::int64_t btime_sec = 0;
  std::uint32_t btime_nsec = 0;
  bool sealed = false;
  std::int64_t ctime_sec = 0;
  std::uint32_t ctime_nsec = 0;
  bool operator==(const TemporaryProof&) const = default;
};

// The proof of the open file `fd`, sealed with its change time when `sealed`; none when the volume
// keeps no birth time (nothing could tell the file from a later one on the same inode) or `fd` is
// not a regular file.
std::optional<TemporaryProof> proof_of(int fd, bool sealed);
// The same from what statx answered (asked for at least kProofMask).
std::optional<TemporaryProof> proof_of(const struct statx& sx, bool sealed);
inline constexpr unsigned kProofMask = STATX_TYPE | STATX_INO | STATX_BTIME | STATX_CTIME;

// The temporaries a marker lists, by name. A record replaces an earlier one of the same file
// (device, inode and birth time) under that name, and stands beside those of other files.
class RestoreTemporaries {
 public:
  void add(std::string name, const TemporaryProof& proof);
  // Forgets every record of `name`.
  void cancel(std::string_view name) { by_name_.erase(std::string(name)); }
  bool empty() const { return by_name_.empty(); }
  // How many names are listed.
  std::size_t size() const { return by_name_.size(); }
  // The records of this name (null when there are none).
  const std::vector<TemporaryProof>* find(std::string_view name) const;

 private:
  std::unordered_map<std::string, std::vector<TemporaryProof>> by_name_;
};

// The temporaries listed by the marker of the restore running in, or cut off in, the folder with
// this id. None when there is no marker; empty for a marker that lists nothing (one of an earlier
// build included). Either way, every file of the temporary shape not listed is the user's.
std::optional<RestoreTemporaries> restore_marker_temporaries(const std::filesystem::path& data_folder,
                                                             std::int64_t folder_id);

// True when `name` in the open folder `dir_fd` is a restore's leftover: a regular file (links not
// followed) of the temporary name shape that `listed` names, with the identity of one of its
// records.
bool is_restore_leftover(int dir_fd, std::string_view name, const RestoreTemporaries& listed);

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
// when it is still a leftover that `listed` names (is_restore_leftover), reached without following a
// link. Nothing is removed without a list. Failures are dropped. Answers how many were removed.
std::size_t remove_restore_temporaries(int folder_fd, const std::vector<std::string>& rels,
                                       const std::optional<RestoreTemporaries>& listed);

// The marker of a restore in progress in one folder. Written (and synced) by begin(), removed when
// the marker goes away. Failures are dropped: without a marker, or without a record, what a kill
// leaves counts as the user's (recorded, never removed), which loses nothing.
class RestoreMarker {
 public:
  RestoreMarker(std::filesystem::path data_folder, std::int64_t folder_id);
  ~RestoreMarker();
  RestoreMarker(const RestoreMarker&) = delete;
  RestoreMarker& operator=(const RestoreMarker&) = delete;

  // Writes the marker, replacing one a cut-off restore left. Before any write of the restore, on
  // one thread.
  void begin(const std::filesystem::path& folder_path);
  // What the marker a cut-off restore left listed, as begin() found it (none when there was none):
  // what the "pre-restore" walk judged leftovers by.
  const std::optional<RestoreTemporaries>& earlier() const { return earlier_; }
  // Lists the temporary `name` with its proof; from any thread. Dropped before begin(), after a
  // failed write, or without a proof.
  void list(std::string_view name, const std::optional<TemporaryProof>& proof);
  // Cancels every record of `name`: what is there now is the user's. From any thread. A cancel that
  // cannot be written is dropped, and writable() turns false: the caller must then keep the file
  // some other way.
  void cancel(std::string_view name);
  // Whether records can still be written (begin() wrote the marker and no write failed since).
  bool writable() const { return fd_.valid() && !broken_.load(std::memory_order_relaxed); }

 private:
  std::filesystem::path path_;
  std::optional<RestoreTemporaries> earlier_;
  UniqueFd fd_;  // open for appending once begin() wrote the header
  std::atomic<bool> broken_{false};
  bool written_ = false;
};

// The markers' folder in the data folder.
std::filesystem::path restore_markers_folder(const std::filesystem::path& data_folder);

// A marker as read back: the protected folder it names, and the temporaries it lists (nothing for
// an earlier build's marker).
struct RestoreMarkerText {
  std::string folder;
  RestoreTemporaries listed;
};

// The marker `name` of the folder open at `dir_fd` (AT_FDCWD: `name` is a path), read without
// following a link at its name. None when it is not a regular file, cannot be read, or is neither
// this build's marker nor an earlier one's.
std::optional<RestoreMarkerText> read_restore_marker(int dir_fd, const char* name);

}  // namespace morrowen
