#pragma once
// One process per data folder. The application and the command harness hold an exclusive lock
// (flock) on the data folder's file "lock" for the life of the process, taken before anything else
// touches the folder: emptying "store/tmp", opening the index, the daily clean-up. Two processes on
// one folder would otherwise empty each other's scratch copies and sweep blobs the other is about
// to commit.
//
// The holder writes its pid into the file, so that a refused process can name it. The file is never
// deleted. The kernel drops the lock when the holder ends, however it ends (SIGKILL included), so a
// crashed run never blocks the next start. The descriptor is close-on-exec: helper programs the
// holder starts never inherit the lock.

#include <filesystem>

#include "core/base/error.h"

namespace morrowen {

// Opens the data folder as open_data_folder does (made 0700 with its missing parents when missing;
// the user's own folder, not a link) and takes the lock of its file "lock" (made 0600 when missing;
// the user's own file, not a link) for the rest of the process. Asking again for a folder this
// process already holds succeeds. Errors: another process holds it ("another Morrowen is using
// {folder} (pid {n})", code kHeldByAnother), the folder or the lock file is not the user's own
// (data_folder.h's sentence), or either cannot be made (the operating system's text). A refused
// call writes nothing into the lock file. Any thread; `setup_core` calls it right after the data
// folder's check.
Status lock_data_folder(const std::filesystem::path& data);

// True when `e` is lock_data_folder's refusal because another process holds the folder (its code).
bool is_data_folder_busy(const Error& e);

}  // namespace morrowen
