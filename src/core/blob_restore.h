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
// blobs), and only bytes whose digest is the blob's name are ever renamed over anything. A blob that
// fails the check is damaged: it is moved aside into "quarantine" in the data folder (beside the
// store, so the blob clean-up and the storage report never see it), and the next moment that meets
// its content stores it anew instead of trusting the damaged copy. Holes of a sparse blob stay holes
// in the file written, and are hashed as the zeros they read as.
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

#include "core/error.h"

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
// kBlobDamaged (the blob is quarantined), the error of before_replace, or the OS error of the copy or
// the rename. On every failure the temporary is gone and the target is as it was. The caller holds
// `db`; writes into different folders or names may run on several threads at once.
Status write_blob_at(const std::filesystem::path& root, std::string_view text, int dir_fd, std::string_view name,
                     const BlobWriteOptions& options = {});

// The hidden temporary for `name` with counter value n: "." + name (bytes that are not UTF-8 written
// as U+FFFD) + ".morrowen-" + n, the name cut on a character boundary so the whole fits 255 bytes.
std::string temporary_sibling_name(std::string_view name, std::uint64_t n);

// The data folder that holds the store root.
std::filesystem::path data_folder_of(const std::filesystem::path& store_root);
// Where damaged blobs are moved: "quarantine" in the data folder, beside the store root.
std::filesystem::path quarantine_folder(const std::filesystem::path& store_root);

// The contents a moment must read again rather than take from its previous entries: the hashes
// whose blobs were quarantined and are still missing from the store. A file holding such content
// usually keeps its size, time and inode, so without this a moment would go on naming the missing
// blob for as long as the file stays untouched, and its content would never be stored again. A
// quarantined copy whose blob is back (a moment stored the content anew) is deleted on the way.
// Costs one failed open while nothing was ever quarantined. The caller holds `db`, so no restore
// quarantines meanwhile.
std::unordered_set<std::string> quarantined_blobs_missing(const std::filesystem::path& store_root);

namespace blob_restore_testing {
// Temporaries are created under their name at once, as on a volume without anonymous files (false:
// anonymous where the volume allows).
void set_named_temporaries(bool named);
// A function run with the open folder and the temporary's name just before the temporary is renamed
// over its target (nullptr: none).
void set_before_rename(void (*hook)(int dir_fd, const std::string& tmp));
}  // namespace blob_restore_testing

}  // namespace morrowen
