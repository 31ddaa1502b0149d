#pragma once
// What a moment keeps of a file beyond its content: the stamp that shows a later moment the file
// has not changed, and the permission bits. The walk reads them (walk.h), the index stores them
// (index.h) and the restores give the bits back.

#include <sys/stat.h>

#include <cstdint>

namespace morrowen {

// What tells one state of a file from another beyond its size and inode: its modification and
// change times to the nanosecond (ns since the epoch) and its device. A write, a truncation, a
// rename onto it or a change of its times or permissions gives it a new change time, which nobody
// can set; so while size, inode and stamp stay the same, its content has not changed since the
// stamp was read, provided that stamp was clearly older than the read (see stamp_is_recent, walk.h).
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t dev = 0;
  bool operator==(const FileStamp&) const = default;
};

// The permission bits a moment records of a file or folder: read, write and execute for its owner,
// its group and others. Set-user-ID, set-group-ID and sticky are never recorded, so a restore can
// never give them.
inline constexpr std::uint32_t kPermissionBits = 0777;
inline std::uint32_t permission_bits(mode_t mode) { return static_cast<std::uint32_t>(mode) & kPermissionBits; }

}  // namespace morrowen
