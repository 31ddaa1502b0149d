#pragma once
// Writing stored content back into a folder, for put-back, go-back and saving a copy.
//
// A blob is written to a hidden temporary beside its target, "." + name + ".morrowen-" + n (the name
// cut short on a UTF-8 boundary when the whole would pass 255 bytes), which then takes the target's
// place in one step: a reader of the target sees the old content or the new, never a mixture. Where
// the volume allows, the temporary is an anonymous file (O_TMPFILE) that is given its name only once
// its content is complete and checked, just before it takes the target's place; elsewhere it is
// created under its name. Either way the name is always a new one: a name that is taken already,
// whoever's it is, is passed over for the next number, and nothing that this write did not create
// is ever removed. Every byte that lands in the temporary is hashed on its way there (on a helper
// thread for large blobs), and only bytes whose digest is the blob's name ever take a file's place.
// Holes of a sparse blob stay holes in the file written, and are hashed as the zeros they read as.
// The temporary is private (0600) while it is written and takes its final permission bits before it
// has its name (an anonymous one) or before it takes the target's place: the bits the caller gives
// (the moment's, BlobWriteOptions::mode), a replaced file's own (keep_mode), or the blob's.
//
// How the temporary takes the target's place, so that nothing the user saves at the last instant is
// destroyed:
//  - nothing at the target: a rename that refuses to replace (RENAME_NOREPLACE). A file that
//    appeared meanwhile is the user's: it stays, and the write fails with kNotSavedFirst.
//  - a regular file: looked at once more (it must still be in the state the caller checked, see
//    before_replace), then exchanged with the temporary in one step (RENAME_EXCHANGE), so that it is
//    kept under the temporary's name, and looked at there: it must be the same file, of the same
//    size and modification time. When it is not (a save renamed over it, an append, a write), or
//    the caller's after_replace refuses, the two are exchanged back, the new content goes, and the
//    write fails. Only then is the file taken out deleted.
//  - anything else (no caller of the restores lets one through): a plain rename, which a folder
//    refuses.
// Where the volume cannot exchange or refuse to replace (EINVAL), the look at the target just
// before a plain rename is the last check, and a save that lands between the two is lost.
// remove_checked deletes a file the same way: renamed to a temporary name first, looked at there,
// and renamed back when it changed.
//
// A blob that fails the check is damaged, and is never deleted: it is set aside in its own shard
// folder under "<hash>.damaged" ("<hash>.damaged-2", … when that name is taken), a rename that
// needs no new inode and never leaves the store's file system (a blob that cannot be moved stays
// where it is). The restore that found it records its content as damaged in the index
// (`damaged_blobs`, record_damaged_blobs) once its writes are done. From then on nothing trusts the
// content (DamagedBlobs): a moment reads again every file whose entry names it, so the store gets
// the content back from any file that still holds it, and a restore that is to replace or delete
// such a file stores its bytes again first (IntactBlobs). Once the content is stored again, the copy
// set aside and the record go. The blob
// clean-up and the storage report see a copy set aside as what it is: not a blob, never swept,
// counted as space used. Copies moved into "quarantine" in the data folder by earlier builds count
// as damaged the same way until their content is back.
//
// What a kill leaves: the temporary beside its target, between its naming and the rename, or the file
// it replaced or deleted, between its move to the temporary name and its deletion. The restore's
// marker lists each under that name before the name is given (as soon as it is created, for a
// temporary created under its name) or the file moved, so that it is told
// from a user's file of the same name; no moment records it, and the next start or the next restore
// into the folder removes it (restore_leftovers.h). The file moved out had been checked to be stored
// whole (IntactBlobs), and the restore's "pre-restore" moment holds it.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/error.h"
#include "core/index/sqlite.h"

namespace morrowen {

class RestoreMarker;

inline constexpr const char* kBlobMissing = "Morrowen’s copy of this version is missing";
inline constexpr const char* kBlobDamaged = "Morrowen’s copy of this version is damaged";
// A file that a restore leaves as it is: its current content is not stored whole, it is not a
// regular file, or it changed (or one appeared) at the last instant.
inline constexpr const char* kNotSavedFirst =
    "the current version of this file couldn’t be saved first, so it was left as it is";

struct BlobWriteOptions {
  // The permission bits of the file written (read, write and execute for owner, group and others;
  // set-user-ID and set-group-ID never), exactly, whatever the umask; none: the blob's. Set on the
  // temporary before it has a name, so it is never more open than the file it becomes. When the
  // target is a regular file and keep_mode is set, that file's bits are taken instead.
  std::optional<std::uint32_t> mode;
  // When the target is a regular file, the file written takes its permission bits (read, write and
  // execute for owner, group and others) and its group instead of the blob's. Where the group cannot
  // be set (the user is not in it), the file keeps the user's group and its group bits are narrowed
  // to no more than the others' bits: nobody gains access through the group it now has.
  bool keep_mode = false;
  // Called once the temporary's bytes are checked, before anything else, with the target's own
  // metadata (links not followed), or nullptr when nothing is there. An error it answers leaves the
  // target untouched, removes the temporary and is answered by the write. For a regular file,
  // `checked` comes filled with that metadata; the hook may put there the metadata of the
  // descriptor it read the file through (IntactBlobs::check): the file must still be in that state
  // (device, inode, size, modification and change times) when it is replaced, or the write fails
  // with kNotSavedFirst.
  std::function<Status(const struct stat* current, struct stat* checked)> before_replace;
  // Called right after the temporary took the target's place, while a regular file it replaced is
  // still kept under the temporary's name. An error puts the target back as it was (the new content
  // removed) and is answered by the write.
  std::function<Status()> after_replace;
  // When set, receives the written file's own metadata, read once its bytes are checked and its
  // permission bits set, just before it replaces the target.
  struct stat* written = nullptr;
  // The marker of the restore the write belongs to: the temporary is listed in it before it has its
  // name, and a file it replaces before it is moved. None for a copy into a new folder.
  RestoreMarker* marker = nullptr;
};

// Writes the blob named `text` as `name` inside the open folder `dir_fd`. Fails with the blob_path
// error, kBlobMissing, "bad path " + quoted_text(name) for a name that is not a plain name,
// kBlobDamaged (the blob is set aside), the error of before_replace, or the OS error of the copy or
// the rename. On every failure the temporary is gone and the target is as it was. The caller holds
// `db`; writes into different folders or names may run on several threads at once.
Status write_blob_at(const std::filesystem::path& root, std::string_view text, int dir_fd, std::string_view name,
                     const BlobWriteOptions& options = {});

// Deletes the regular file `name` in the open folder `dir_fd`, which the caller checked as `checked`
// (see before_replace): looked at once more, renamed to a temporary name (listed in `marker` with
// the file's identity first), looked at there (the same file, size and modification time) and, when
// `after_rename` agrees, deleted. A file that changed, or that `after_rename` refuses, is renamed
// back; when something new took its name meanwhile, both stay, the file at the temporary name as
// the user's (its record in `marker` cancelled). Fails with kNotSavedFirst when the file changed, with
// the error of `after_rename`, or with the OS error; a file that is gone already is no failure.
// Where the volume cannot rename without replacing, the look just before the deletion is the last.
Status remove_checked(int dir_fd, const std::string& name, const struct stat& checked, RestoreMarker* marker,
                      const std::function<Status()>& after_rename = {});

// What a restore checks before it replaces or deletes a regular file: that the file's bytes are the
// content a moment holds for it, and that the store holds that content whole, so that the moment
// can bring it back. The file is read once; until its content's blob is found whole in this job,
// the blob is read beside it and compared byte for byte (bytes that hash to the name and equal the
// blob's prove the blob whole, without a second digest). A blob that differs is set aside (as a
// write that finds it damaged sets it aside) and the file's bytes are stored again; so is a blob
// that is missing. Thread-safe: one per restore job, shared by its threads. The caller holds `db`.
class IntactBlobs {
 public:
  explicit IntactBlobs(std::filesystem::path store_root) : root_(std::move(store_root)) {}

  // Reads the file `name` in the open folder `dir_fd`, found there as `found` (links not
  // followed), and checks that its bytes are the content `hash`; with `store`, also that the store
  // holds them whole, storing them again if need be. Answers the metadata of the descriptor it
  // read, taken before the read: the state in which the file may be replaced or deleted. Fails when
  // `name` is not that regular file any more, cannot be read, changed while it was read, holds other
  // bytes, or (with `store`) when the store cannot take them.
  Result<struct stat> check(int dir_fd, const std::string& name, const struct stat& found, std::string_view hash,
                            bool store);
  // The contents whose blobs check found damaged and set aside, for record_damaged_blobs.
  std::vector<std::string> damaged() const;

 private:
  bool intact(std::string_view hash) const;
  Status store_again(int fd, std::string_view hash);

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::unordered_set<std::string> intact_;
  std::vector<std::string> damaged_;
  std::mutex store_mu_;  // one content stored again at a time
};

// The hidden temporary for `name` with counter value n: "." + name (bytes that are not UTF-8 written
// as U+FFFD) + ".morrowen-" + n, the name cut on a character boundary so the whole fits 255 bytes.
std::string temporary_sibling_name(std::string_view name, std::uint64_t n);

// The data folder that holds the store root.
std::filesystem::path data_folder_of(const std::filesystem::path& store_root);
// Where earlier builds moved damaged blobs: "quarantine" in the data folder, beside the store root.
std::filesystem::path quarantine_folder(const std::filesystem::path& store_root);

// The contents that earlier builds moved into the quarantine folder and that are still missing
// from the store. A quarantined copy whose blob is back (a moment stored the content anew) is
// deleted on the way. Costs one failed open while nothing was ever quarantined (no folder there, or
// something else under its name). Fails when the folder is there but cannot be opened or listed:
// what it holds must not be trusted unseen. The caller holds
// `db`, so no restore writes meanwhile.
Result<std::unordered_set<std::string>> quarantined_blobs_missing(const std::filesystem::path& store_root);

// True for the name of a damaged blob set aside in a shard folder: a ContentHash, ".damaged", and
// perhaps "-" and a number.
bool is_set_aside_name(std::string_view name);
// The copies of `hash` set aside as damaged in its shard folder (none for a text that is not a
// ContentHash, or without a shard folder). Fails when the shard folder cannot be listed.
Result<std::vector<std::filesystem::path>> set_aside_copies(const std::filesystem::path& store_root,
                                                            std::string_view hash);

// True when a write failed because the blob it was to write is damaged (kBlobDamaged, kDamaged).
bool is_damaged_blob_error(const Error& e);

// Records contents whose blobs writes found damaged. The caller holds `db`.
Status record_damaged_blobs(const Db& conn, const std::vector<std::string>& hashes);

// The contents nothing may trust: those recorded damaged whose blob is not whole under its name
// again, and those an earlier build quarantined. A moment reads again every file whose previous
// entry names one of them; a restore counts no file holding one as saved.
class DamagedBlobs {
 public:
  DamagedBlobs() = default;
  // Reads the records. A recorded content whose blob is under its name again is checked: whole (the
  // moment that stored it anew could not clear the record), its record and copies set aside go;
  // still damaged (it could not be moved), it is set aside now. Fails with the database's error,
  // or when the quarantine folder cannot be listed. The caller holds `db`.
  static Result<DamagedBlobs> load(const Db& conn, const std::filesystem::path& store_root);

  bool contains(std::string_view hash) const { return !hashes_.empty() && hashes_.count(std::string(hash)) != 0; }
  bool empty() const { return hashes_.empty(); }
  std::size_t size() const { return hashes_.size(); }

  // Once a moment made its new blobs durable: each content whose blob is back (stored anew by that
  // moment) is whole again, and its copies set aside and its record (or its copy in an earlier
  // build's quarantine) go. Failures leave the record, which the next load checks again. The caller
  // holds `db`.
  void forget_stored_again(const Db& conn);

 private:
  std::filesystem::path root_;
  std::unordered_set<std::string> hashes_;
  std::vector<std::string> recorded_missing_;  // recorded, and no blob under the name when loaded
  std::vector<std::string> quarantined_;       // in an earlier build's quarantine, no blob when loaded
};

namespace blob_restore_testing {
// Temporaries are created under their name at once, as on a volume without anonymous files (false:
// anonymous where the volume allows).
void set_named_temporaries(bool named);
// A function run with the open folder and the temporary's name just before the temporary takes its
// target's place, or a file to be deleted is renamed to it, after every look at the target
// (nullptr: none).
void set_before_rename(void (*hook)(int dir_fd, const std::string& tmp));
// Renames that exchange or refuse to replace fail with EINVAL, as on a volume without them (false:
// as the volume answers).
void set_rename_flags_refused(bool refused);
}  // namespace blob_restore_testing

}  // namespace morrowen
