#pragma once
// Putting files back: one file put back in place, the whole folder taken back to a moment, and a
// moment saved as a copy beside the folder.
//
// Put-back and go-back are the only operations that change a protected folder's files; each is
// bracketed by a "pre-restore" moment before and a "rewind" moment after. Neither ever writes or
// deletes outside the protected folder: a relative path that is not made of plain names is
// refused, and so is any path that would pass through a symbolic link below the folder. Neither
// ever replaces or deletes a regular file unless its bytes, read just before, are the content the
// "pre-restore" moment holds for its path and the store holds that content whole (the blob compared
// byte for byte, or stored again from the file: IntactBlobs, blob_restore.h); times prove nothing
// there, since a write through a shared mapping moves none. A file that moment could not read
// (whatever entry it kept), left out by the exclusions, or changed since, stays as it is; so does
// anything moments never hold (a symbolic link, a named pipe, a socket, a device). A file is
// exchanged with its new content, or moved aside to be deleted, in one step, and checked once more
// where it was moved: a save that lands at the last instant is put back (blob_restore.h). A file
// that is replaced keeps its permission bits and group. A file or folder made where nothing stands
// gets the bits the moment recorded for it (mode_or_private, index.h: owner-only for an entry
// recorded before bits were kept); a folder is made private and open to its owner (0700) and takes
// its bits only once the job has written everything below it, deepest first (MadeFolders,
// beneath.h), so bits that close a folder to its owner lose nothing. A folder there already keeps
// its bits.
// Every file is reached through directory descriptors (beneath.h), so neither path length nor depth
// has a limit, and every byte written is checked against its content hash (blob_restore.h).
//
// Which folder they change. The folder is reached by its path once, without another user's link on
// the way (open_folder, beneath.h), and both safety moments walk that folder, never the path again.
// It is changed only while it is the folder the moment restored to was taken of (every moment
// records the device and inode of the folder it walked), or else a folder of the user's own: one
// deleted and made anew at the path, or brought back from a backup, is restored into as before. A
// folder of another user's at the path (who renamed the protected folder away, as anyone who may
// write its parent can, a team folder's members for one, and made a folder of their own there)
// counts as gone: the job fails with the missing folder's sentence before any moment is recorded,
// and nothing in it is read, written or deleted, so the moment's files never land where that user
// can read them. The moment restored to is compared, not the folder's newest: every moment,
// automatic ones included, records whatever folder stands at the path, so the newest may already
// be the other user's, while a moment of that user's folder holds only what stood in it, where
// that user could read it already. A moment recorded before identities were kept is not checked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"
#include "core/services.h"

namespace morrowen {

// The result of a put-back or a copy. Fields in their JSON order.
struct RestoreOutcome {
  std::string path;                 // absolute path written: the file, or the new folder of a copy
  bool overwritten = false;         // always false
  std::vector<std::string> failed;  // relative paths not written, ascending byte order

  bool operator==(const RestoreOutcome&) const = default;
};

// The result of a go-back. Fields in their JSON order.
struct RewindOutcome {
  std::int64_t pre_id = 0;          // the "pre-restore" moment, offered for undoing the go-back
  std::vector<std::string> failed;  // relative paths not removed or not put back, ascending byte order

  bool operator==(const RewindOutcome&) const = default;
};

// Puts one file back as it was in the moment, or deletes the current regular file when the moment
// did not have it (a folder there is left alone). Its safety moments go into the store at
// `store_root` and the thumbnail folder `thumbs_dir`, and it runs the hooks of `services`. The caller
// holds `db` for the whole call, both safety moments included (restore_jobs.h). Fails with "that
// isn’t a file inside this folder" before anything is looked at when the path is refused (not a
// plain relative path, base_path.h, once one trailing "/" that names a folder is set aside); with
// "the current version couldn’t be saved first, so nothing was changed: " and the reason when the
// "pre-restore" moment cannot be recorded (a full or failing data disk); and with kNotSavedFirst,
// "the current version of this file couldn’t be saved first, so it was left as it is" (after the
// "pre-restore" moment, with nothing changed) when the file there is not stored as it is, is not a
// regular file, or changes (or one appears) at the last instant; and with "the file’s folder was
// moved while the file was put back, so nothing was changed" when the file's folder leaves its
// place below the folder just before or just after the file is moved (the move undone where the
// folder went). Missing parent folders take the bits of the moment's folders at their paths, 0700
// where it has none. The "rewind" moment carries the relative path as its label and takes the file
// written without reading it again; once the file is written or deleted, the job answers its
// outcome even when that moment cannot be recorded. `failed` is always empty.
Result<RestoreOutcome> restore_one_file(const Db& conn, const std::filesystem::path& store_root,
                                        const std::filesystem::path& thumbs_dir, const Services& services,
                                        std::int64_t snapshot_id, std::string_view path);

// Takes the whole folder back to a moment: removes what the moment did not have (longest paths
// first), creates its folders, writes its files (skipping those already equal; on several threads).
// When the "pre-restore" moment cannot be recorded it fails, changing nothing, with the same
// "the current version couldn’t be saved first, so nothing was changed: " and the reason.
// Single failures go to `failed` and the job goes on; so does a file the "pre-restore" moment does
// not hold as it is now, which is left as it is (one that moment could not read at all included,
// wherever it lies), and an item no moment holds where the job would write or delete (a link, a
// named pipe, a socket, a device). What that moment could not see (a folder it could not list, an
// item it could not look at) is listed too while it is still there; when the folder itself cannot
// be listed, the job fails with the same sentence and the reason, changing nothing. Nothing is
// written into or deleted from a folder that has left its place below the folder meanwhile (renamed
// away, or swapped for a link): a file caught on its way into or out of it is put back as it was
// and listed. The files written are handed to the "rewind" moment, which does not read them again.
// Once anything in the folder was changed, the job answers `preId` and `failed` even when the
// "rewind" moment cannot be recorded; an error answer means nothing was changed. Store, thumbnail
// folder and services as for restore_one_file; the caller holds `db` for the whole call, both safety
// moments included (restore_jobs.h).
Result<RewindOutcome> rewind_to_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                         const std::filesystem::path& thumbs_dir, const Services& services,
                                         std::int64_t snapshot_id);

// Writes a moment out as a new folder "<name> (Morrowen copy, <local time>)" beside the protected
// folder (numbered " 2", " 3", … while taken), or in ~/Desktop (made when missing) when the parent
// is gone or can be reached only through a link another user owns (reach_folder.h), or in the
// temporary folder without a home. The new folder is made by this call (mkdirat in the folder
// beside, which is never left for another through a link) and opened without following a link; a
// name that exists, or whose new folder is another by the time it is opened, takes the next number,
// so nothing is ever written into a folder the copy did not make. Every file and folder of the copy
// gets the bits the moment recorded for it; the new folder itself gets the bits the protected
// folder has now (reached as by open_folder), or 0700 when it cannot be reached, since what it holds
// was kept from others by that folder; folders take their bits last. Records nothing. Files are
// written on several threads; a file whose blob is missing or damaged is listed in `failed`. Fails
// with the system's error when the folder beside cannot be reached or the new folder made. The
// caller holds `db` for the whole call.
Result<RestoreOutcome> copy_snapshot_to_new_folder(const Db& conn, const std::filesystem::path& store_root,
                                                   std::int64_t snapshot_id);

// Test seam: runs `hook` with the path of each name the copy tries for its new folder, just before
// it makes the folder there (`made` false) and just after, before it opens it (`made` true). An
// empty hook runs nothing. Set it while no copy runs.
namespace copy_testing {
void set_folder_hook(std::function<void(const std::filesystem::path& candidate, bool made)> hook);
}  // namespace copy_testing

// The name of a copy: "{} (Morrowen copy, {})" with the folder name and `taken_at` as local time
// "%Y-%m-%d %H.%M" (empty when the time cannot be formatted), followed by " " and `number` when it
// is 2 or more. `folder_name` is UTF-8; when the whole would pass the 255 bytes of a file name, the
// folder name is cut on a character boundary so that it fits, the number included.
std::string copy_folder_name(std::string_view folder_name, std::int64_t taken_at_ms, std::uint64_t number = 1);

// One item of a go-back's removal list, borrowed from the current entry map.
struct RemovalItem {
  std::string_view path;
  std::string_view kind;
};

// The iterator over the current entries that a go-back removes: those absent from the target map or
// of another kind there (every current entry when the target map is empty).
struct RemovalCursor {
  RemovalCursor(const EntryMap& current_entries, const EntryMap& target_entries)
      : current(&current_entries), target(&target_entries), it(current_entries.begin()) {}
  const EntryMap* current;
  const EntryMap* target;
  EntryMap::const_iterator it;
};
// The next entry to remove, or none when the current entries are used up.
std::optional<RemovalItem> next_entry_to_remove(RemovalCursor& cursor);

// Stable sort by byte length of the path, longest first.
void sort_longest_path_first(std::vector<RemovalItem>& items);
// Stable sort in ascending byte order (a prefix sorts before what it is a prefix of).
void sort_paths(std::vector<std::string>& paths);

}  // namespace morrowen
