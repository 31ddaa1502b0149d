#pragma once
// The data folder: where Morrowen keeps the index, the stored contents and its working files.
//
//   ~/.morrowen/                0700, the user's own
//     lock                      one process per data folder (app/data_folder_lock.h)
//     index.db, -wal, -shm      the index (index_schema.h); 0600; -journal only while SQLite needs one
//     store/                    the stored contents (store.h), with "tmp", its scratch folder, emptied
//                               at every start
//     thumbs/                   thumbnails (thumbs.h)
//     restoring/                markers of restores that were cut off (restore_leftovers.h)
//     quarantine/               damaged copies set aside by earlier builds (blob_restore.h)
//     run/                      the runtime files, when the user has no runtime folder
//
// Whose. The data folder holds copies of private files, and the start empties and writes what it
// finds there. So the data folder itself and every item above that the start creates, opens,
// empties or reads (the markers in "restoring" included) must be the user's own (owned by the
// effective user), of the kind above, and reached without following a symbolic link; the home
// folder above it may be reached through links. Anything else ends the start with a sentence that
// names the item and why (a link, another user's item, an item of another kind), before anything
// is created, emptied or opened for writing: check_data_folder runs first and changes nothing.
// What is missing is made with mkdirat/openat relative to the descriptor of the folder checked
// above it (folders 0700, files 0600 with O_EXCL), and whatever is opened is checked again through
// its own descriptor, so an item swapped in after the check is still refused. The data folder is
// tightened to 0700 and the index files to 0600 when found open to others.
//
// Left as it is: a home folder that others may write into lets them rename the data folder away
// while the process runs; the start refuses what it finds and checks, right after SQLite opened
// the index by its path, that the path still leads to the folder and the file it checked.

#include <filesystem>
#include <string>

#include "core/base/base_fd.h"
#include "core/base/error.h"
#include "core/index/sqlite.h"

namespace morrowen {

inline constexpr const char* kDataFolderName = ".morrowen";
inline constexpr const char* kLockFileName = "lock";
inline constexpr const char* kRunFolderName = "run";
inline constexpr const char* kStoreFolderName = "store";
inline constexpr const char* kScratchFolderName = "tmp";  // inside "store"
inline constexpr const char* kMarkersFolderName = "restoring";
inline constexpr const char* kQuarantineFolderName = "quarantine";

struct DataFolder {
  std::filesystem::path data;
  std::filesystem::path store;
  std::filesystem::path thumbs;
};

// Checks, changing nothing, that the data folder `data` and every item of it the start uses are
// the user's own, of their kind, and not links (above). Missing items (the whole folder included)
// pass: they are made later. Fails with the sentence for the first item that is not, or with the
// operating system's error when an item cannot be looked at (the home being a file, say). Any
// thread.
Status check_data_folder(const std::filesystem::path& data);

// Opens the data folder `data` (O_RDONLY | O_DIRECTORY), made (0700, with its missing parents) when
// it is missing; its parent is reached as given, the folder itself never through a link. A folder
// of the user's that others may enter is closed to them (0700). Fails with check_data_folder's
// sentence when it is a link, another user's or not a folder, or with the operating system's error.
Result<UniqueFd> open_data_folder(const std::filesystem::path& data);

// Opens the folder `name` of the folder open at `parent` (O_RDONLY | O_DIRECTORY), made (0700)
// when missing. Fails with the sentence when it is a link, another user's or not a folder (`shown`
// is its path there), or with the operating system's error.
Result<UniqueFd> open_own_folder_at(int parent, const std::string& name, const std::filesystem::path& shown);

// Opens the file `name` of the folder open at `parent` with `flags` (O_NOFOLLOW and O_CLOEXEC
// added), made (0600, O_EXCL) when missing. An existing item is judged before it is opened, so a
// pipe or a device is never opened. Fails with the sentence when it is a link, another user's or not
// a file, or with the operating system's error.
Result<UniqueFd> open_own_file_at(int parent, const std::string& name, const std::filesystem::path& shown,
                                  int flags);

// Creates home/.morrowen with "store", "store/tmp" (emptied: its items removed through descriptors,
// a link removed itself and never followed, failures ignored) and "thumbs", after check_data_folder
// passed. Fails with its sentence, or with the first error of making a folder.
Result<DataFolder> prepare_data_folder(const std::filesystem::path& home);

// Opens (creating when absent), configures and migrates data/index.db. The data folder is opened as
// open_data_folder does; index.db and its -wal, -shm and -journal files must be the user's own
// files, not links, before SQLite opens them, and are checked again after. A new index.db is made
// 0600 before SQLite opens it.
Result<Db> open_index_database(const std::filesystem::path& data);

}  // namespace morrowen
