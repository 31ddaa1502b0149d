#pragma once
// Writing stored content back into a folder, for put-back, go-back and saving a copy.
//
// A blob is written to a hidden temporary beside its target, "." + name + ".morrowen-" + n (the name
// cut short on a UTF-8 boundary when the whole would pass 255 bytes), then renamed over the target
// in one step: a reader of the target sees the old content or the new, never a mixture. Where the
// volume allows, the temporary is an anonymous file (O_TMPFILE) that is given its name only once
// its content is complete and checked, just before the rename; elsewhere it is created under its
// name. Either way the name is always a new one: a name that is taken already, whoever's it is, is
// passed over for the next number, and nothing that this write did not create is ever removed.
// Every byte that lands in the temporary is hashed on its way there (on a helper thread for large
// blobs), and only bytes whose digest is the blob's name are ever renamed over anything. Holes of a
// sparse blob stay holes in the file written, and are hashed as the zeros they read as.
//
// A blob that fails the check is damaged, and is never deleted: it is set aside in its own shard
// folder under "<hash>.damaged" ("<hash>.damaged-2", … when that name is taken), a rename that
// needs no new inode and never leaves the store's file system (a blob that cannot be moved stays
// where it is). The restore that found it records its content as damaged in the index
// (`damaged_blobs`, record_damaged_blobs) once its writes are done. From then on nothing trusts the
// content (DamagedBlobs): a moment reads again every file whose entry names it, so the store gets
// the content back from any file that still holds it, and a restore never counts a file holding it
// as saved. Once the content is stored again, the copy set aside and the record go. The blob
// clean-up and the storage report see a copy set aside as what it is: not a blob, never swept,
// counted as space used. Copies moved into "quarantine" in the data folder by earlier builds count
// as damaged the same way until their content is back.
//
// What a kill leaves: the temporary beside its target, between its naming and the rename. The
// restore's marker lists it, so that it is told from a user's file of the same name; no moment
// records it, and the next start or the next restore into the folder removes it
// (restore_leftovers.h).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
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

struct BlobWriteOptions {
  // When the target is a regular file, the file written takes its permission bits (read, write and
  // execute for owner, group and others) and its group instead of the blob's. Where the group cannot
  // be set (the user is not in it), the file keeps the user's group and its group bits are narrowed
  // to no more than the others' bits: nobody gains access through the group it now has.
  bool keep_mode = false;
  // Called just before the temporary replaces the target, with the target's own metadata (links not
  // followed), or nullptr when nothing is there. An error it answers leaves the target untouched,
  // removes the temporary and is answered by the write.
  std::function<Status(const struct stat* current)> before_replace;
  // When set, receives the written file's own metadata, read once its bytes are checked and its
  // permission bits set, just before it replaces the target (and so the target's after a success).
  struct stat* written = nullptr;
  // The marker of the restore the write belongs to: the temporary is listed in it as soon as it has
  // its name. None for a copy into a new folder.
  RestoreMarker* marker = nullptr;
};

// Writes the blob named `text` as `name` inside the open folder `dir_fd`. Fails with the blob_path
// error, kBlobMissing, "bad path " + quoted_text(name) for a name that is not a plain name,
// kBlobDamaged (the blob is set aside), the error of before_replace, or the OS error of the copy or
// the rename. On every failure the temporary is gone and the target is as it was. The caller holds
// `db`; writes into different folders or names may run on several threads at once.
Status write_blob_at(const std::filesystem::path& root, std::string_view text, int dir_fd, std::string_view name,
                     const BlobWriteOptions& options = {});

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
// A function run with the open folder and the temporary's name just before the temporary is renamed
// over its target (nullptr: none).
void set_before_rename(void (*hook)(int dir_fd, const std::string& tmp));
}  // namespace blob_restore_testing

}  // namespace morrowen
