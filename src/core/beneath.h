#pragma once
// Opening paths inside a folder without ever leaving it.
//
// A protected folder is walked, read and written relative to directory descriptors, never by
// absolute path: a path of any length works (the kernel refuses paths of 4,096 bytes or more), and
// a directory swapped for a symbolic link while we work is never followed out of the folder.
//
// The paths these routines take are "plain": relative, "/"-separated, made of names only (no
// leading "/", no empty, "." or ".." component). Every component is resolved without following a
// symbolic link, the last one included: a link anywhere on the way fails the call (ELOOP or
// ENOTDIR). The kernel's openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the work where it
// exists; elsewhere, and for paths too long for one call, the path is opened piece by piece, each
// piece relative to the directory opened before it. At most two descriptors are open at any time
// during a call, and only the answered one stays open.
//
// The calls are openat-style: they answer a new descriptor (O_CLOEXEC always set) or -1 with errno
// set, and the caller owns and closes what they answer. Safe on any thread.

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace morrowen {

// True for a plain relative path (see above). The empty path is not plain.
bool is_plain_relative_path(std::string_view rel);

// True for the errors that say the process ran out of something rather than that an item is
// missing or unreadable: EMFILE, ENFILE, ENOMEM, ENAMETOOLONG. A walk or a store that meets one of
// them cannot tell what it missed.
bool is_resource_errno(int err);

// Opens `rel` below the directory open at `dir_fd` (O_PATH descriptors are fine) with `flags` as
// for openat (O_NOFOLLOW and O_CLOEXEC are always added; `mode` is used with O_CREAT or O_TMPFILE).
// Directories on the way need only search permission. Fails with EINVAL for a path that is not
// plain, ELOOP or ENOTDIR for a symbolic link on the way or at the end, and any error of openat.
int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode = 0);

// Opens the directory that holds the last component of `rel` (O_DIRECTORY added to `flags`; pass
// O_PATH for a descriptor that only serves the *at calls, O_RDONLY for one that can also be listed
// or synced) and puts that last component into `*name`. For a one-component path the directory is
// `dir_fd` itself, opened anew. Fails as open_beneath does.
//
// With it, anything can be done to an item of a folder without a path: fstatat, unlinkat,
// renameat, mkdirat, linkat or openat (with O_NOFOLLOW) on (the answered descriptor, *name).
int open_parent_beneath(int dir_fd, std::string_view rel, std::string* name, int flags = O_PATH);

}  // namespace morrowen
