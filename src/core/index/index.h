#pragma once
// The index database's records and the shared queries (the data folder and opening the index:
// data_folder.h).
//
// Every query takes the open connection; the caller holds AppState's `db` lock. Failures carry
// SQLite's (or the operating system's) message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/clock.h"
#include "core/base/error.h"
#include "core/base/file_stamp.h"
#include "core/index/data_folder.h"
#include "core/index/sqlite.h"

namespace morrowen {

// A protected folder as the page sees it.
struct Folder {
  std::int64_t id = 0;
  std::string path;
  std::optional<std::string> label;
  std::string mode;  // "continuous" or "manual"
  std::int64_t auto_interval_secs = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> last_snapshot_at;
  std::int64_t snapshot_count = 0;
  bool paused = false;
  // Computed when loaded: the path is an existing directory, reached following only the links that
  // the user or root owns (reach_folder.h).
  bool exists = false;
};

// One moment. The three cached fields are null in the database until summaries are computed.
struct Snapshot {
  std::int64_t id = 0;
  std::int64_t folder_id = 0;
  std::int64_t taken_at = 0;
  std::optional<std::string> label;
  std::string kind;  // "auto", "manual", "pre-restore", "rewind"
  std::int64_t total_bytes = 0;
  std::int64_t file_count = 0;
  bool pinned = false;
  std::optional<std::string> summary;
  std::optional<std::int64_t> changed;
  std::optional<std::int64_t> bytes_delta;
};

// One file or directory of a moment.
struct SnapshotEntry {
  std::string path;
  std::optional<std::string> hash;  // none for a directory
  std::int64_t size = 0;
  std::int64_t mtime = 0;
  std::int64_t inode = 0;
  std::string kind;  // "file" or "dir"
  std::optional<std::string> thumb;
  // The file's stamp when it was read, which with its size and inode shows a later moment that the
  // file is still the one whose content `hash` names (file_stamp.h). None for a directory, for a
  // file the moment could not read (it kept an earlier entry), for one read while its times were
  // too recent to prove anything afterwards, and for rows recorded before stamps were kept: the
  // next moment reads such a file again rather than take its hash.
  std::optional<FileStamp> stamp = std::nullopt;
  // Its permission bits (kPermissionBits of its mode, file_stamp.h) when the moment found it. None
  // for entries recorded before the bits were kept: see mode_or_private.
  std::optional<std::uint32_t> mode = std::nullopt;
};

// The bits a restore gives a file or folder it creates for `e`: those the moment recorded, or, for
// an entry recorded before the bits were kept, owner-only (0600 for a file, 0700 for a folder), since
// nothing tells who else was meant to read it. Never more than kPermissionBits.
inline constexpr std::uint32_t kPrivateFileMode = 0600;
inline constexpr std::uint32_t kPrivateDirMode = 0700;
inline std::uint32_t mode_or_private(const SnapshotEntry& e) {
  if (e.mode) return *e.mode & kPermissionBits;
  return e.kind == "dir" ? kPrivateDirMode : kPrivateFileMode;
}

// One row of `whodunnit`.
struct ChangeRecord {
  std::int64_t folder_id = 0;
  std::string path;
  std::optional<std::string> app;
  std::string kind;  // "create", "edit", "overwrite", "delete"
  std::int64_t ts = 0;
};

using EntryMap = std::unordered_map<std::string, SnapshotEntry>;

// A file entry's stamp as the `stamp` column of `entries` keeps it, next to the entry's `mtime` in
// ms: three numbers, each as a signed LEB128 varint (zigzag, 7 bits a byte, low bits first): the
// modification time's nanoseconds beyond `mtime` × 1,000,000, the change time less the modification
// time, and the device; differences taken modulo 2^64, so every stamp comes back exactly. Written by
// most tools, a file's change time is its modification time, so a stamp takes 6 or 7 bytes. A
// value that does not decode whole (a row written before stamps were kept has null) is no stamp.
struct StampBytes {
  std::array<std::uint8_t, 30> bytes{};
  std::size_t size = 0;
};
StampBytes stamp_bytes(const FileStamp& stamp, std::int64_t mtime_ms);
std::optional<FileStamp> stamp_from_bytes(const void* bytes, std::size_t size, std::int64_t mtime_ms);

Result<std::vector<Folder>> load_folders(const Db& conn);
Result<std::optional<Folder>> folder_by_id(const Db& conn, std::int64_t id);
// The folder's newest moment in (taken_at, id) order (of two taken at one instant, the later
// recorded), the one a new moment compares against; none when it has none.
Result<std::optional<std::int64_t>> latest_snapshot_id(const Db& conn, std::int64_t folder_id);

// The protected folder a moment walked, as the kernel tells one directory from another: the device
// and inode of the descriptor the walk used. Stored with the moment (snapshots.folder_dev and
// folder_ino, each number's 64 bits as a signed integer); null for moments recorded before it was
// kept, and for one whose folder could not be opened.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// The identity the moment recorded: none when it recorded none or there is no such moment. The
// caller holds `db`.
Result<std::optional<FolderIdentity>> moment_folder_identity(const Db& conn, std::int64_t snapshot_id);
Result<EntryMap> load_entries(const Db& conn, std::int64_t snapshot_id);
// Fails with "that moment no longer exists" or "folder not found".
Result<Folder> folder_of_snapshot(const Db& conn, std::int64_t snapshot_id);

// How many moments the index holds, of every folder. The caller holds `db`.
Result<std::int64_t> count_snapshots(const Db& conn);

// Keeps the moment from clean-ups (pinned) or gives it back to them. An id without a moment changes
// nothing and succeeds. The caller holds `db`.
Status set_snapshot_pinned(const Db& conn, std::int64_t snapshot_id, bool pinned);

}  // namespace morrowen
