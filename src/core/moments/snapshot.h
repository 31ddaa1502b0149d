#pragma once
// Taking a moment: the walk with its exclusions, storing new content, writing the moment in one
// transaction, and attributing the changes to the application in front.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/base/error.h"
#include "core/base/glob.h"
#include "core/index/index.h"
#include "core/index/sqlite.h"

namespace morrowen {

class FrontAppProbe;

// Names left out wherever they occur (exact, case-sensitive comparison with an item's own name);
// a directory of such a name is not entered.
inline constexpr std::array<std::string_view, 3> kExcludedNames{".git", "node_modules", ".morrowen"};

// The built-in exclusion globs, before the user's own.
inline constexpr std::array<std::string_view, 7> kFixedExclusionGlobs{
    "**/.morrowen/**", "**/node_modules/**", "**/.git/**", "**/.DS_Store",
    "**/target/**",    "**/__pycache__/**",  "**/.venv/**",
};

// The glob set of the walks: the fixed globs, then one per user exclusion in order. An exclusion
// with neither "/" nor "*" stands for a folder of that name anywhere ("**/" + name + "/**"); any
// other is used as written. A pattern the matcher refuses is skipped. Never fails.
GlobSet build_exclusions(const std::vector<std::string>& exclusions);

// True when an item's own name is one of kExcludedNames.
bool is_excluded_name(std::string_view name);

// A regular file as a safety moment holds it: the hash of its content, stored whole when the moment
// was taken, and the size, inode and stamp the file had when the moment found it.
struct HeldFile {
  std::string hash;
  std::int64_t size = 0;
  std::int64_t inode = 0;
  FileStamp stamp;
  // Its stamp was too recent when the moment began (stamp_is_recent): the same size, inode and stamp
  // do not show that it still holds this content; reading it again does.
  bool recent = false;
};

// What a put-back or go-back and its safety moments tell each other.
struct RestoreHandOver {
  // In: the folder the restore reached (open_folder, beneath.h) and changes, open; -1: none. The
  // moment walks this folder and records its identity, never what the folder's path names by then:
  // a folder renamed into place after the restore reached its own would otherwise be recorded in
  // place of the one the restore changes. The descriptor stays the caller's.
  int folder_fd = -1;
  // In: the files the restore has just written and checked against their hash, by relative path:
  // hash and thumbnail name of the content, with the size, inode, stamp and permission bits read
  // from the written file just after it was renamed into place (and found to be the file written).
  // The moment takes a file's hash and thumbnail from here, without reading it, while the file still
  // has that size, inode and stamp, exactly as it does with the previous moment's entries; its bits
  // it records as the walk finds them.
  EntryMap written;
  // In: whether to fill `held`.
  bool want_held = false;
  // Out: the files the moment left out because they could not be opened or read and the previous
  // moment had no entry for them (relative paths, in walk order). Such a file is in neither moment:
  // a restore cannot take it back.
  std::vector<std::string> unreadable;
  // Out, with want_held: the regular files the moment holds, by relative path: those it read and
  // stored, and those whose previous entry it took because their size, inode and stamp had not
  // changed and the content was not known damaged. A file it could not read is not held, whatever
  // entry it kept for it; neither is one that changed while it was read.
  std::unordered_map<std::string, HeldFile> held;
  // Out: what the moment could not see, so that neither it nor anything below it is in the moment:
  // folders it could not list (or not to the end) and items whose metadata it could not read, by
  // relative path ("" for the folder itself), in walk order, each with the system's error. Items
  // that vanished or changed kind while the walk went on are not among them, nor paths that are not
  // UTF-8 (moments never record those).
  struct Unseen {
    std::string path;
    int err = 0;
  };
  std::vector<Unseen> unseen;
};

// Walks `folder_path` and records a moment of it: entries for every file and directory the
// exclusions keep (symbolic links, named pipes, sockets and devices are left out), each with the
// permission bits the walk found (walk.h: never the set-ID or sticky bits), and with the moment the
// device and inode of the folder's descriptor (FolderIdentity, index.h); new content
// stored in the blob store, hashes and thumbnails reused from the folder's newest moment for files
// whose size, inode and stamp (walk.h) are unchanged and whose content is not known damaged. A file's
// recorded size is the length of the bytes whose digest is recorded. A file whose stamp was too
// recent when the moment began is recorded without a stamp, so the next moment reads it again; an
// "auto" attempt that finds nothing changed gives the previous moment's entries the stamps of the
// files it read again and found as recorded, so that the moment after it need not read them. Written in one transaction; on failure nothing of the moment
// is in the database (blobs already stored stay). New content is hashed and copied on a pool of
// threads (one per core) while the walk goes on, and made durable and named in one batch before
// the moment commits; the entries keep walk order. Files are opened relative to the folder, so
// depth and path length have no limit. The caller holds `db`.
// Answers the new moment's id; for kind "auto" when nothing changed (same paths, same hashes) it
// records nothing and answers the previous moment's id, after giving that moment the permission bits
// and the folder identity found now (set_stamps), so that it stays what a restore to it should
// bring back. A change of bits alone is thus recorded by every other kind of moment, as a change of
// the entry that no summary or comparison shows (file_changes.h).
// Fails, recording nothing, with the system's error when the store cannot take a file's content
// (a full disk, an I/O error while writing, syncing, linking or renaming in the store) or when the
// process runs out of descriptors or memory while walking or opening (is_resource_errno): a moment
// never silently lacks a file or holds an older version because of the store. A file that itself
// cannot be opened or read keeps its previous entry with the bits it has now (or is left out
// without one), and a directory that cannot be read or an item that vanished is left out, as
// always. A folder that cannot be reached without another user's link on the way, or is missing,
// fails it with "the folder isn’t there any more — was it moved or renamed?" before anything of it
// is read (open_folder, beneath.h).
// `restore` is for the safety moments of put-back and go-back only (see RestoreHandOver); with its
// folder_fd set, that folder is walked and `folder_path` is never looked up.
Result<std::int64_t> build_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                    const std::filesystem::path& thumbs_dir,
                                    const std::filesystem::path& folder_path, std::int64_t folder_id,
                                    std::string_view kind, const std::optional<std::string>& label,
                                    const std::vector<std::string>& exclusions,
                                    RestoreHandOver* restore = nullptr);

// A moment of the folder with this id under the stored settings' exclusions (build_snapshot into
// the store at `store_root` and the thumbnails at `thumbs_dir`), followed by the attribution of its
// changes to the application `probe` names (in a transaction of its own: its failure never costs the
// moment). The caller holds `db` throughout. Fails with "folder not found", "the folder isn’t there
// any more — was it moved or renamed?" or the database error, leaving the database as it was.
// Paused and manual folders are recorded too.
Result<std::int64_t> take_snapshot(const Db& conn, const std::filesystem::path& store_root,
                                   const std::filesystem::path& thumbs_dir, std::int64_t folder_id,
                                   std::string_view kind, const std::optional<std::string>& label,
                                   FrontAppProbe* probe);

// Writes one `whodunnit` row per path that changed between moments prev and id ("create", "edit",
// "overwrite", then "delete"), all naming the application in front (asked once), in one
// transaction. Failures stop or skip the attribution silently; the rows written before a row that
// failed are committed. The caller holds `db`.
void attribute_changes(const Db& conn, std::int64_t folder_id, std::int64_t prev, std::int64_t id,
                       FrontAppProbe* probe);

// The ChangeKind of a path present in both moments whose hash differs: "edit" when the inodes are
// equal or either is 0, else "overwrite". Answers none when the hashes are equal.
std::optional<std::string_view> change_kind(const SnapshotEntry& old_entry, const SnapshotEntry& new_entry);

// Inserts one `whodunnit` row stamped with the current time. The caller holds `db`.
Status record_change(const Db& conn, std::int64_t folder_id, std::string_view path,
                     const std::optional<std::string>& app, std::string_view kind);

// The name of the application in front, cleaned; none when the probe is missing or answers
// nothing usable, or when this application itself is in front.
std::optional<std::string> frontmost_app_name(FrontAppProbe* probe);

}  // namespace morrowen
