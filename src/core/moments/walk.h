#pragma once
// The directory walker of moments and folder checks.
//
// walk_tree reports the root first, then every item below it, each directory before its contents,
// in the order the file system lists them (no sorting). Symbolic links are reported as links and
// never entered; the root itself is followed when it is a link. Directories are opened relative to
// their parent's descriptor with O_NOFOLLOW, so a directory swapped for a link during the walk is
// never followed out of the tree, and no path is ever handed to the kernel whole, so depth and path
// length have no limit. An item that cannot be read (a directory that cannot be opened or listed,
// an item that vanished) is reported to the error callback and skipped.
//
// walk_tree_strict_at walks a root its caller opened instead of one it looks up by path, so a
// moment walks the very folder it opened without another user's link (open_folder, beneath.h).
//
// Descriptors: at most kMaxOpenDirs directories are open at once, however deep the tree. Below
// that depth the shallowest open directory (never the root) is closed, the rest of its listing kept
// in memory; when the walk comes back up to it, it is opened again through ".." of the directory
// just finished (or from the root, name by name), and its device and inode must match the ones seen
// when it was first opened: a directory moved away meanwhile is reported as vanished.
//
// The walk itself runs on the caller's thread and iterates (no recursion), so a deep tree costs
// memory for its path, not stack.
//
// Read-ahead (WalkMetadata::kReadAhead): each directory's listing is read whole when the walk
// enters it, and a few helper threads read its items' metadata (fstatat relative to its descriptor,
// links not followed) and the listings of its sub-directories with their items' metadata (each
// opened relative to it with O_NOFOLLOW, then closed) while the visit goes on. The visit still runs
// on the caller's thread, in the same order, and metadata() answers what was read, once per item,
// after the walk began; what no helper got to yet is read by the walk itself. The walk opens every
// directory it enters itself, as above, and takes a listing read ahead only when the directory it
// opened has the device and inode the helper saw. No helper touches a directory's descriptor once
// the walk has let it go (closed early, finished or ended). Each helper holds at most one
// descriptor at a time, and the walk holds that many fewer, so kMaxOpenDirs still bounds the whole.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/file_stamp.h"

namespace morrowen {

enum class WalkKind : std::uint8_t {
  kFile,     // a regular file
  kDir,      // a directory
  kSymlink,  // a symbolic link (never followed)
  kOther,    // a named pipe, socket or device
};

// An item's own metadata (links not followed).
struct FileMeta {
  WalkKind kind = WalkKind::kOther;
  std::int64_t size = 0;
  std::int64_t mtime_ms = 0;  // see mtime_ms_of
  std::uint64_t inode = 0;
  std::optional<FileStamp> stamp;  // see file_stamp_of
  std::uint32_t mode = 0;          // permission_bits of its mode
};

// Whole seconds × 1000 + nanoseconds / 1,000,000 (rounded down); 0 for a time before 1970.
std::int64_t mtime_ms_of(const struct timespec& t);
WalkKind walk_kind_of_mode(mode_t mode);
FileMeta file_meta_of(const struct stat& st);

// The stamp of `st`; none when a time lies outside what 64 bits of nanoseconds hold (before 1678 or
// after 2262), so that such a file never looks unchanged.
std::optional<FileStamp> file_stamp_of(const struct stat& st);

// How coarse file times may be. Linux cannot tell a volume's timestamp granularity: FAT keeps
// modification times to 2 s, ext4 with 128-byte inodes and some network file systems to 1 s, and
// even volumes that keep nanoseconds take them from a clock that moves once per scheduler tick
// (1–10 ms). So every volume is taken to be as coarse as the coarsest common one.
inline constexpr std::int64_t kTimestampGranularityNs = 2'000'000'000;

// True when a file whose stamp is `stamp` may be changed again, after `since_ns` (the time a
// moment began, on the clock that stamps files: coarse_realtime_ns), without its stamp changing:
// either of its times is not older than `since_ns` by the granularity. Its content, read after
// `since_ns`, proves nothing about the file once the read is over; only reading it again does.
// (This is the "racily clean" entry of version control tools.)
bool stamp_is_recent(const FileStamp& stamp, std::int64_t since_ns);

// Now on the clock that stamps file times (the coarse real-time clock), in ns since the epoch.
std::int64_t coarse_realtime_ns();

class WalkItem {
 public:
  // Path relative to the root, components joined by "/"; empty for the root itself.
  std::string_view rel() const { return std::string_view(buf_).substr(rel_start_); }
  // The item's own name; for the root, the last component of the root path as given.
  std::string_view name() const { return name_; }
  // The root path as given, joined with rel (no trailing "/" for the root).
  const std::string& full_path() const { return buf_; }
  bool is_root() const { return depth_ == 0; }
  int depth() const { return depth_; }
  // The kind from the directory listing (links not followed); the root's kind follows a link.
  WalkKind kind() const { return kind_; }
  bool is_dir() const { return kind_ == WalkKind::kDir; }
  // Reads the item's own metadata (links not followed; the root followed). Fails with the system's
  // error when the item vanished. Read at most once per item.
  Result<FileMeta> metadata() const;
  // The errno of a failed metadata() (0 when it succeeded or was not read).
  int metadata_errno() const { return meta_errno_; }
  // The descriptor of the directory holding the item (-1 for the root), valid during the visit
  // only: what the *at calls take together with name().
  int parent_fd() const { return parent_fd_; }

 private:
  friend class Walker;
  WalkItem(std::string& buf) : buf_(buf) {}
  std::string& buf_;
  std::size_t rel_start_ = 0;
  std::string_view name_;
  int depth_ = 0;
  WalkKind kind_ = WalkKind::kOther;
  int parent_fd_ = -1;  // -1 for the root: metadata by path
  mutable std::optional<Result<FileMeta>> meta_;
  mutable int meta_errno_ = 0;
};

// How a walk reads its items' metadata.
enum class WalkMetadata : std::uint8_t {
  kOnDemand,   // only when the visitor asks (WalkItem::metadata), on the caller's thread
  kReadAhead,  // every item's, ahead of the visit, on helper threads: for visitors that read it all
};

// What the visitor wants next.
enum class WalkStep : std::uint8_t {
  kContinue,  // go on; a directory is entered
  kSkip,      // go on; a directory is not entered
  kStop,      // end the walk now
};

using WalkVisitor = std::function<WalkStep(const WalkItem&)>;
// rel: the relative path of the item that could not be read ("" for the root). While it runs,
// errno holds the system's error (ENOENT for an item that vanished, EACCES for a folder that may not
// be listed, …).
using WalkErrorVisitor = std::function<void(std::string_view rel, const Error&)>;

// The most directories a walk holds open at once (the root included).
inline constexpr std::size_t kMaxOpenDirs = 32;

// Walks `root`. Answers false when the visitor stopped the walk, true otherwise.
bool walk_tree(const std::filesystem::path& root, const WalkVisitor& visit,
               const WalkErrorVisitor& on_error = {}, WalkMetadata metadata = WalkMetadata::kOnDemand);

// As walk_tree, for callers that must not miss an item silently: an error that says the process ran
// out of something (is_resource_errno: no descriptor, no memory, a name too long) ends the walk at
// once and is answered, since what it hid is unknown. Other unreadable items go to on_error and are
// skipped as by walk_tree. Answers false when the visitor stopped the walk, true otherwise.
Result<bool> walk_tree_strict(const std::filesystem::path& root, const WalkVisitor& visit,
                              const WalkErrorVisitor& on_error = {},
                              WalkMetadata metadata = WalkMetadata::kOnDemand);

// As walk_tree_strict, for the folder open at `root_fd` (any descriptor of it; O_PATH will do),
// which is never looked up by path. `root` is the path it is known by, for full_path() and the
// root's name() only. The descriptor stays the caller's.
Result<bool> walk_tree_strict_at(int root_fd, const std::filesystem::path& root, const WalkVisitor& visit,
                                 const WalkErrorVisitor& on_error = {},
                                 WalkMetadata metadata = WalkMetadata::kOnDemand);

// Test seam: makes every volume look as coarse as `ns` (file_stamp_of rounds both times down to a
// multiple of it, and stamp_is_recent uses it in place of kTimestampGranularityNs); 0 goes back to
// the volume's own times and kTimestampGranularityNs. A negative `ns` keeps the volume's own times
// and makes no stamp recent, as if every file had been changed long before: for tests that count
// what moments read.
namespace walk_testing {
void set_timestamp_granularity(std::int64_t ns);
}  // namespace walk_testing

}  // namespace morrowen
