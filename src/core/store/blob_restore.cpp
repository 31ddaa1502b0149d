#include "core/store/blob_restore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "core/base/base_dir.h"
#include "core/base/base_text.h"
#include "core/base/beneath.h"
#include "core/base/hashing.h"
#include "core/index/data_folder.h"
#include "core/store/restore_leftovers.h"
#include "core/store/store.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

// Large enough to keep system calls rare, small enough to stay in the core's cache between the read
// that fills a piece and the hash that consumes it.
constexpr std::size_t kPiece = std::size_t{128} << 10;
// From this size on the hashing runs on a helper thread, beside the reads and writes.
constexpr off_t kPipelineFrom = off_t{4} << 20;
constexpr int kSlots = 8;
constexpr off_t kReadAhead = off_t{8} << 20;
constexpr std::size_t kQueued = 16;
constexpr std::size_t kNameMax = 255;

// What a hole reads as. Never written.
alignas(64) std::uint8_t g_zeros[kPiece];

// SHA-256 of pieces handed over in order, either at once or on a helper thread. Data pieces live in
// buffers the hasher lends out; a buffer is handed out again only once its last piece is hashed.
class PieceHasher {
 public:
  explicit PieceHasher(bool helper) : helper_(helper) {
    if (helper_) {
      buffers_.reset(new std::uint8_t[kPiece * kSlots]);
      thread_ = std::thread([this] { run(); });
    }
  }
  ~PieceHasher() { stop(); }
  PieceHasher(const PieceHasher&) = delete;
  PieceHasher& operator=(const PieceHasher&) = delete;

  // A buffer of kPiece bytes for the next data piece.
  std::uint8_t* next_buffer() {
    if (!helper_) return inline_buffer();
    const int slot = next_slot_;
    next_slot_ = (next_slot_ + 1) % kSlots;
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return hashed_ >= slot_piece_[slot]; });
    current_slot_ = slot;
    return buffers_.get() + static_cast<std::size_t>(slot) * kPiece;
  }
  // Hands over n bytes: the buffer from the last next_buffer(), or g_zeros for a hole.
  void add(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (!helper_) {
      sha_.update(p, n);
      return;
    }
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queue_.size() < kQueued; });
    queue_.push_back({p, n});
    ++added_;
    if (p != g_zeros) slot_piece_[current_slot_] = added_;
    cv_.notify_all();
  }
  void add_zeros(std::uint64_t n) {
    while (n > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kPiece));
      add(g_zeros, piece);
      n -= piece;
    }
  }
  Sha256Digest finish() {
    stop();
    return sha_.finish();
  }

 private:
  struct Piece {
    const std::uint8_t* p;
    std::size_t n;
  };
  // Hashing at once needs one buffer, kept per thread: restores write many small files.
  static std::uint8_t* inline_buffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kPiece]);
    return buf.get();
  }
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      const Piece piece = queue_.front();
      lock.unlock();
      sha_.update(piece.p, piece.n);
      lock.lock();
      queue_.pop_front();
      ++hashed_;
      cv_.notify_all();
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(m_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

  const bool helper_;
  std::unique_ptr<std::uint8_t[]> buffers_;  // kSlots pieces, with a helper only
  Sha256 sha_;
  int next_slot_ = 0;
  int current_slot_ = 0;
  std::uint64_t slot_piece_[kSlots] = {};  // number of the last piece handed over from each buffer
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Piece> queue_;
  std::uint64_t added_ = 0;
  std::uint64_t hashed_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: started once everything above exists
};

// The digest of the first `size` bytes of `from`, its holes (looked for with `look_for_holes`)
// hashed as zeros. With `to` (not -1) the data is also written to `to` at the same offsets, holes
// left unwritten, and `to` ends where the bytes read ended. A file that ends early is hashed as far
// as it goes.
Result<Sha256Digest> hash_copying(int from, int to, off_t size, bool look_for_holes) {
  PieceHasher hasher(size >= kPipelineFrom);
  bool seek_data = look_for_holes;  // false once the file system cannot tell data from holes
  off_t pos = 0;
  off_t written_end = 0;
  off_t asked_to = 0;
  bool ended = false;
  while (pos < size && !ended) {
    off_t data = pos;
    if (seek_data) {
      data = ::lseek(from, pos, SEEK_DATA);
      if (data < 0) {
        if (errno == ENXIO) {
          data = size;  // nothing but a hole up to the end
        } else {
          seek_data = false;
          data = pos;
        }
      }
    }
    data = std::min(data, size);
    hasher.add_zeros(static_cast<std::uint64_t>(data - pos));
    pos = data;
    if (pos >= size) break;
    off_t hole = size;
    if (seek_data) {
      hole = ::lseek(from, data, SEEK_HOLE);
      if (hole < 0 || hole <= data) hole = size;
    }
    hole = std::min(hole, size);
    while (pos < hole) {
      // Ask for the next stretch ahead of the reads, so a blob that is not in memory streams from
      // the disk while the pieces before it are written and hashed.
      if (asked_to < std::min(hole, pos + kReadAhead)) {
        const off_t from_here = std::max(asked_to, pos);
        asked_to = std::min(hole, pos + 2 * kReadAhead);
        ::posix_fadvise(from, from_here, asked_to - from_here, POSIX_FADV_WILLNEED);
      }
      std::uint8_t* buf = hasher.next_buffer();
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(kPiece)));
      const ssize_t r = pread_some(from, buf, want, pos);
      if (r < 0) return Error::from_errno(errno);
      if (r == 0) {
        ended = true;  // shorter than it said it was: hashed as far as it goes
        break;
      }
      if (to >= 0) MORROWEN_TRY_STATUS(pwrite_all(to, buf, static_cast<std::size_t>(r), pos));
      hasher.add(buf, static_cast<std::size_t>(r));
      pos += r;
      written_end = pos;
    }
  }
  // A trailing hole comes from the file's length.
  if (to >= 0 && pos != written_end && ::ftruncate(to, pos) != 0) return Error::from_errno(errno);
  return hasher.finish();
}

bool clone_refused(int err) {
  switch (err) {
    case EOPNOTSUPP:
    case EXDEV:
    case EINVAL:
    case ENOTTY:
    case ENOSYS:
      return true;
    default:
      return false;
  }
}

// Copies the blob into the open temporary `out`: a copy-on-write clone where the volume allows,
// read back and hashed, else a copy hashed on its way. Answers the digest of what `out` holds. Dense
// blobs skip the look for holes.
Result<Sha256Digest> fill_temporary(int in, int out, const struct stat& st) {
  if (::ioctl(out, FICLONE, in) == 0) return hash_copying(out, -1, st.st_size, has_holes(st));
  if (!clone_refused(errno)) return Error::from_errno(errno);
  return hash_copying(in, out, st.st_size, has_holes(st));
}

// Reads exactly n bytes at `at` into `buf`, short only at the end of the file. -1 on failure.
ssize_t pread_full(int fd, std::uint8_t* buf, std::size_t n, off_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = pread_some(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Reads the open file `fd` from its start to its end, handing its bytes to `hasher`, and answers
// how many there were. With `blob` (not -1), compares them with the blob's, piece by piece, and
// sets `same` when the blob holds exactly those bytes (a blob that cannot be read differs).
Result<std::uint64_t> read_comparing(int fd, int blob, PieceHasher& hasher, bool& same) {
  thread_local std::unique_ptr<std::uint8_t[]> other(new std::uint8_t[kPiece]);
  same = blob >= 0;
  off_t pos = 0;
  for (;;) {
    std::uint8_t* buf = hasher.next_buffer();
    const ssize_t r = pread_some(fd, buf, kPiece, pos);
    if (r < 0) return Error::from_errno(errno);
    if (r == 0) break;
    const auto n = static_cast<std::size_t>(r);
    if (same) same = pread_full(blob, other.get(), n, pos) == r && std::memcmp(buf, other.get(), n) == 0;
    hasher.add(buf, n);
    pos += r;
  }
  if (same) {
    std::uint8_t past = 0;
    same = pread_some(blob, &past, 1, pos) == 0;
  }
  return static_cast<std::uint64_t>(pos);
}

constexpr std::string_view kSetAside = ".damaged";
// Copies of one content set aside at most; a blob found damaged once more stays where it is.
constexpr unsigned kMaxSetAside = 1000;

std::string set_aside_name(std::string_view hash, unsigned n) {
  std::string name(hash);
  name += kSetAside;
  if (n > 1) {
    name += '-';
    name += std::to_string(n);
  }
  return name;
}

// Moves a damaged blob aside within its shard folder, under the first free set-aside name, so that
// its name is free for the content to be stored anew. A rename within one folder needs no new inode
// and cannot cross file systems; when it fails anyway the blob stays where it is. Its bytes are
// never deleted. A blob that is gone already (another write set it aside) is left so.
void set_aside(const fs::path& blob) {
  const fs::path shard = blob.parent_path();
  const std::string hash = blob.filename().native();
  for (unsigned n = 1; n <= kMaxSetAside; ++n) {
    const fs::path aside = shard / set_aside_name(hash, n);
    if (::renameat2(AT_FDCWD, blob.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return;
    // A file system that cannot refuse to replace: look first (no other writer while `db` is held).
    struct stat st {};
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (errno == ENOENT) (void)::rename(blob.c_str(), aside.c_str());
    return;
  }
}

// A blob whose bytes do not match its name: set aside, so it is never trusted again. The restore
// that meets the failure records the content as damaged (record_damaged_blobs).
void quarantine(const fs::path& /*root*/, std::string_view /*text*/, const fs::path& blob) { set_aside(blob); }

// True when the blob at `blob` holds exactly the bytes named `hash`.
bool blob_is_whole(const fs::path& blob, std::string_view hash) {
  UniqueFd fd(::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) return false;
  auto digest = hash_file(fd.get());
  return digest.ok() && hex_lower(digest->digest) == hash;
}

// The copies set aside and the record of a content that is whole in the store again.
void forget_damaged(const Db& conn, const fs::path& root, const std::string& hash) {
  // Copies that could not be listed would stay set aside for good once the record is gone: the
  // record stays, and the next look at the damaged contents tries again.
  auto copies = set_aside_copies(root, hash);
  if (!copies.ok()) return;
  for (const fs::path& copy : *copies) (void)::unlink(copy.c_str());
  if (auto st = conn.prepare("DELETE FROM damaged_blobs WHERE hash = ?"); st.ok()) {
    st->bind(1, hash);
    (void)st->run();
  }
}

// `e`, or kBlobMissing when the blob is not there (links followed), which is answered before any
// other failure. Looked at only once something failed: a write costs no look of its own.
Error unless_missing(const fs::path& blob, Error e) {
  struct stat st {};
  return ::stat(blob.c_str(), &st) != 0 ? Error(kBlobMissing) : std::move(e);
}

bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Giving up after this many taken names: only a folder full of such names, or a bug, gets there.
constexpr int kNameTries = 1000;

std::atomic<bool> g_named_temporaries{false};
std::atomic<void (*)(int, const std::string&)> g_before_rename{nullptr};
// Set once an anonymous file could not be given a name for want of /proc and of the privilege to do
// without it: from then on temporaries are created under their names.
std::atomic<bool> g_cannot_name_anonymous{false};

// The volume or the kernel has no anonymous files (O_TMPFILE).
bool anonymous_refused(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// A new temporary for `name`, created in `dir_fd` under the first free name: a name that is taken,
// by a leftover or by a file of the user's, is passed over, never opened or removed.
Result<std::pair<UniqueFd, std::string>> create_named(int dir_fd, std::string_view name) {
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  for (int i = 0; i < kNameTries; ++i) {
    std::string tmp = temporary_sibling_name(name, next_temp_name_number());
    UniqueFd fd(::openat(dir_fd, tmp.c_str(), kCreate, 0600));
    if (fd.valid()) return std::pair<UniqueFd, std::string>(std::move(fd), std::move(tmp));
    if (errno != EEXIST) return Error::from_errno(errno);
  }
  return Error::from_errno(EEXIST);
}

// Gives the anonymous file `fd` the first free temporary name for `name` in `dir_fd`, and answers
// it. Each name is listed in `marker` before the link that gives it, so that a kill right after the
// link leaves a file the marker proves ours; a name refused as taken keeps a record that names our
// file, never the one there. Sets `unavailable` when no anonymous file can be named on this system.
Result<std::string> name_anonymous(int fd, int dir_fd, std::string_view name, RestoreMarker* marker,
                                   bool& unavailable) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const std::optional<TemporaryProof> proof = marker ? proof_of(fd, false) : std::nullopt;
  for (int i = 0; i < kNameTries; ++i) {
    const std::string tmp = temporary_sibling_name(name, next_temp_name_number());
    if (marker) marker->list(tmp, proof);
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return tmp;
    if (errno == EEXIST) continue;
    // ENOENT with /proc in place is the folder's: it is gone.
    if (errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return Error::from_errno(errno);
    if (::linkat(fd, "", dir_fd, tmp.c_str(), AT_EMPTY_PATH) == 0) return tmp;
    if (errno == EEXIST) continue;
    unavailable = errno == EPERM || errno == ENOENT || errno == EINVAL;
    return Error::from_errno(errno);
  }
  return Error::from_errno(EEXIST);
}

// Removes the temporary `tmp` on a failure, only while its name still leads to the file this write
// created (`own`): a file put in its place since is someone else's.
void remove_if_ours(int dir_fd, const std::string& tmp, const struct stat& own) {
  struct stat now {};
  if (::fstatat(dir_fd, tmp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == own.st_dev &&
      now.st_ino == own.st_ino)
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
}

// Group bits no wider than the others' bits: what the file's new group may do, when the group it had
// cannot be kept, is what anybody may.
mode_t group_no_wider_than_others(mode_t mode) {
  return (mode & ~mode_t{070}) | (mode & 070 & ((mode & 07) << 3));
}

// The volume (or the kernel) cannot exchange, or refuse to replace, in a rename.
bool rename_flags_refused(int err) { return err == EINVAL || err == ENOSYS; }

std::atomic<bool> g_rename_flags_refused{false};

// renameat2 within one folder, as on a volume without its flags while the test seam says so.
int rename_in(int dir_fd, const std::string& from, const std::string& to, unsigned flags) {
  if (flags != 0 && g_rename_flags_refused.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), flags);
}

void before_rename_seam(int dir_fd, const std::string& tmp) {
  if (auto hook = g_before_rename.load(std::memory_order_relaxed)) hook(dir_fd, tmp);
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool same_time(const struct statx_timestamp& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && static_cast<long>(a.tv_nsec) == b.tv_nsec;
}

// The target looked at once more, just before it is moved: still in the state it was checked in.
bool still_as_checked(const struct statx& sx, const struct stat& checked) {
  constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
  return (sx.stx_mask & kNeeded) == kNeeded && S_ISREG(sx.stx_mode) &&
         makedev(sx.stx_dev_major, sx.stx_dev_minor) == checked.st_dev && sx.stx_ino == checked.st_ino &&
         static_cast<off_t>(sx.stx_size) == checked.st_size && same_time(sx.stx_mtime, checked.st_mtim) &&
         same_time(sx.stx_ctime, checked.st_ctim);
}

// The file found under the temporary's name once the target was moved there: the one checked, with
// its size and modification time. (Its change time is the move's own.)
bool taken_out_as_checked(int dir_fd, const std::string& tmp, const struct stat& checked) {
  struct stat st {};
  return ::fstatat(dir_fd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_dev == checked.st_dev && st.st_ino == checked.st_ino && st.st_size == checked.st_size &&
         same_time(st.st_mtim, checked.st_mtim);
}

// Looks at the regular file `name` once more and lists it in `marker` under `tmp` with its identity,
// before it is moved there. Fails with kNotSavedFirst when it is no longer as checked.
Status list_before_move(int dir_fd, const std::string& name, const std::string& tmp, const struct stat& checked,
                        RestoreMarker* marker) {
  struct statx sx {};
  constexpr unsigned kMask = kProofMask | STATX_SIZE | STATX_MTIME;
  if (::statx(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kMask, &sx) != 0)
    return errno == ENOENT ? Error(kNotSavedFirst) : Error::from_errno(errno);
  if (!still_as_checked(sx, checked)) return Error(kNotSavedFirst);
  if (marker) marker->list(tmp, proof_of(sx, false));
  return {};
}

// What a restore moved out under the temporary name `tmp` and could not move back stays there as
// the user's: cancelled in the marker, or, when the cancel cannot be written, moved on to a name no
// record names.
void keep_as_users(int dir_fd, const std::string& tmp, const std::string& name, RestoreMarker* marker) {
  if (!marker) return;
  marker->cancel(tmp);
  if (marker->writable()) return;
  for (int i = 0; i < kNameTries; ++i) {
    const std::string free = temporary_sibling_name(name, next_temp_name_number());
    if (rename_in(dir_fd, tmp, free, RENAME_NOREPLACE) == 0 || errno != EEXIST) return;
  }
}

// The complete temporary `tmp` takes the place of `name`, where nothing was (`checked` null), a
// regular file in the state `checked`, or something else. See the file's header.
Status take_place(int dir_fd, const std::string& tmp, const std::string& name, const struct stat* checked,
                  const BlobWriteOptions& options) {
  if (!checked || !S_ISREG(checked->st_mode)) {
    bool placed = false;
    if (!checked) {
      before_rename_seam(dir_fd, tmp);
      placed = rename_in(dir_fd, tmp, name, RENAME_NOREPLACE) == 0;
      if (!placed && errno == EEXIST) return Error(kNotSavedFirst);  // the user's, new: it stays
      if (!placed && !rename_flags_refused(errno)) return Error::from_errno(errno);
      if (!placed) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Error(kNotSavedFirst);
      }
    } else {
      before_rename_seam(dir_fd, tmp);
    }
    if (!placed && ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return Error::from_errno(errno);
    if (!options.after_replace) return {};
    Status s = options.after_replace();
    // Undone by moving the new file back to its temporary name, from where the caller removes it.
    if (!s.ok() && !checked) (void)rename_in(dir_fd, name, tmp, RENAME_NOREPLACE);
    return s;
  }

  MORROWEN_TRY_STATUS(list_before_move(dir_fd, name, tmp, *checked, options.marker));
  before_rename_seam(dir_fd, tmp);
  if (rename_in(dir_fd, tmp, name, RENAME_EXCHANGE) != 0) {
    if (!rename_flags_refused(errno)) return Error::from_errno(errno);
    // No exchange on this volume: the look just made was the last.
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return Error::from_errno(errno);
    return options.after_replace ? options.after_replace() : Status{};
  }
  Status verdict;
  if (!taken_out_as_checked(dir_fd, tmp, *checked)) {
    verdict = Error(kNotSavedFirst);
  } else if (options.after_replace) {
    verdict = options.after_replace();
  }
  if (verdict.ok()) {
    // A deletion that fails leaves the file where the marker lists it: the next start removes it.
    (void)::unlinkat(dir_fd, tmp.c_str(), 0);
    return {};
  }
  // Back as it was: the file taken out at its name again, the new content at the temporary name.
  if (rename_in(dir_fd, tmp, name, RENAME_EXCHANGE) == 0) return verdict;
  // The new content is gone from the name meanwhile: the file taken out goes back alone.
  if (errno == ENOENT && rename_in(dir_fd, tmp, name, RENAME_NOREPLACE) == 0)
    return verdict;
  keep_as_users(dir_fd, tmp, name, options.marker);
  return verdict;
}

// One write of the open blob `in` as `name`, through an anonymous temporary when `anonymous`, else
// through one created under its name. Sets `damaged` when the bytes do not match `text`, and
// `unavailable` when the anonymous temporary could not be named (nothing was left behind then).
Status write_once(int in, const struct stat& blob_st, std::string_view text, int dir_fd, const std::string& name,
                  const BlobWriteOptions& options, bool anonymous, bool& damaged, bool& unavailable) {
  // Private until it takes its final permission bits just before it is named. Always a new file, so
  // nothing is ever written through a name that might be another file's hard link.
  UniqueFd out;
  std::string tmp;  // its name in the folder, once it has one
  if (anonymous) {
    out = UniqueFd(::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!out.valid() && !anonymous_refused(errno)) return Error::from_errno(errno);
    anonymous = out.valid();
  }
  if (!anonymous) {
    MORROWEN_TRY(created, create_named(dir_fd, name));
    out = std::move(created.first);
    tmp = std::move(created.second);
    // Listed before any content: a kill from here on leaves a file the marker proves ours.
    if (options.marker) options.marker->list(tmp, proof_of(out.get(), false));
  }

  struct stat own {};
  Status s = [&]() -> Status {
    if (::fstat(out.get(), &own) != 0) return Error::from_errno(errno);
    MORROWEN_TRY(digest, fill_temporary(in, out.get(), blob_st));
    if (hex_lower(digest) != text) {
      damaged = true;
      return Error(ErrorCode::kDamaged, kBlobDamaged);
    }
    struct stat current {};
    const bool present = ::fstatat(dir_fd, name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) return Error::from_errno(errno);
    struct stat checked = current;
    if (options.before_replace) MORROWEN_TRY_STATUS(options.before_replace(present ? &current : nullptr, &checked));
    mode_t mode = options.mode ? static_cast<mode_t>(*options.mode & 0777) : blob_st.st_mode & 07777;
    // Like a write into the file itself, the new content does not inherit set-user-ID or set-group-ID.
    if (options.keep_mode && present && S_ISREG(checked.st_mode)) {
      mode = checked.st_mode & 0777;
      // The group first: changing it clears bits that the mode then sets.
      if (own.st_gid != checked.st_gid && ::fchown(out.get(), static_cast<uid_t>(-1), checked.st_gid) != 0)
        mode = group_no_wider_than_others(mode);
    }
    if (::fchmod(out.get(), mode) != 0) return Error::from_errno(errno);
    if (anonymous) {
      MORROWEN_TRY(named, name_anonymous(out.get(), dir_fd, name, options.marker, unavailable));
      tmp = std::move(named);
    }
    // Complete: listed (again) with its change time, which a rewrite by anyone else would move.
    if (options.marker) options.marker->list(tmp, proof_of(out.get(), true));
    if (options.written && ::fstat(out.get(), options.written) != 0) return Error::from_errno(errno);
    // A file that replaces another starts on its way to the disk now, as a plain rename over it
    // would have made ext4 do (an exchange does not): after a crash the name holds the old bytes or
    // the new ones rather than an empty file.
    if (present && S_ISREG(checked.st_mode)) (void)::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (out.close() != 0) return Error::from_errno(errno);
    return take_place(dir_fd, tmp, name, present ? &checked : nullptr, options);
  }();
  if (!s.ok()) {
    out.reset();
    if (!tmp.empty() && own.st_ino != 0) remove_if_ours(dir_fd, tmp, own);
  }
  return s;
}

// write_blob_at once the name is known to be good.
Status write_checked(const fs::path& root, std::string_view text, const fs::path& blob, int dir_fd,
                     const std::string& name, const BlobWriteOptions& options) {
  UniqueFd in(::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!in.valid()) return unless_missing(blob, Error::from_errno(errno));
  struct stat blob_st {};
  if (::fstat(in.get(), &blob_st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(blob_st.st_mode))
    return Error("the source path is neither a regular file nor a symlink to a regular file");

  bool anonymous = !g_named_temporaries.load(std::memory_order_relaxed) &&
                   !g_cannot_name_anonymous.load(std::memory_order_relaxed);
  bool damaged = false;
  bool unavailable = false;
  Status s = write_once(in.get(), blob_st, text, dir_fd, name, options, anonymous, damaged, unavailable);
  if (unavailable) {
    g_cannot_name_anonymous.store(true, std::memory_order_relaxed);
    s = write_once(in.get(), blob_st, text, dir_fd, name, options, false, damaged, unavailable);
  }
  if (!s.ok() && damaged) {
    in.reset();
    quarantine(root, text, blob);
  }
  return s;
}

}  // namespace

std::string temporary_sibling_name(std::string_view name, std::uint64_t n) {
  std::string shown = utf8_lossy(name);
  const std::string tail = ".morrowen-" + std::to_string(n);
  const std::size_t room = kNameMax - 1 - tail.size();
  if (shown.size() > room) {
    // utf8_lossy answers valid UTF-8: stepping back over continuation bytes lands on a boundary.
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown.resize(cut);
  }
  return "." + shown + tail;
}

fs::path data_folder_of(const fs::path& store_root) {
  fs::path root = store_root;
  if (!root.has_filename()) root = root.parent_path();  // "store/" names the same folder as "store"
  return root.parent_path();
}

fs::path quarantine_folder(const fs::path& store_root) { return data_folder_of(store_root) / kQuarantineFolderName; }

Result<std::unordered_set<std::string>> quarantined_blobs_missing(const fs::path& store_root) {
  std::unordered_set<std::string> missing;
  UniqueDir dir = open_dir(quarantine_folder(store_root));
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return missing;  // no such folder: nothing quarantined
    return Error::from_errno(errno);
  }
  while (const dirent* e = dir.next()) {
    const std::string_view name = e->d_name;
    if (!is_content_hash(name)) continue;
    if (blob_exists(store_root, name)) {
      // Healed: the store holds the content again, whole, under its name.
      (void)::unlinkat(dir.fd(), e->d_name, 0);
    } else {
      missing.emplace(name);
    }
  }
  if (dir.error() != 0) return Error::from_errno(dir.error());
  return missing;
}

bool is_set_aside_name(std::string_view name) {
  if (name.size() < 64 + kSetAside.size() || !is_content_hash(name.substr(0, 64))) return false;
  name.remove_prefix(64);
  if (name.substr(0, kSetAside.size()) != kSetAside) return false;
  name.remove_prefix(kSetAside.size());
  if (name.empty()) return true;
  if (name[0] != '-' || name.size() < 2 || name.size() > 11) return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::vector<fs::path>> set_aside_copies(const fs::path& store_root, std::string_view hash) {
  std::vector<fs::path> out;
  auto blob = blob_path(store_root, hash);
  if (!blob.ok()) return out;
  const fs::path shard = blob->parent_path();
  UniqueDir dir = open_dir(shard);
  if (!dir.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return out;  // no shard folder, so nothing set aside
    return Error::from_errno(errno);
  }
  while (const dirent* e = dir.next()) {
    const std::string_view name = e->d_name;
    if (name.substr(0, 64) == hash && is_set_aside_name(name)) out.push_back(shard / e->d_name);
  }
  if (dir.error() != 0) return Error::from_errno(dir.error());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_damaged_blob_error(const Error& e) { return e.code() == ErrorCode::kDamaged; }

Status record_damaged_blobs(const Db& conn, const std::vector<std::string>& hashes) {
  if (hashes.empty()) return {};
  MORROWEN_TRY(st, conn.prepare("INSERT OR IGNORE INTO damaged_blobs(hash) VALUES(?)"));
  for (const std::string& h : hashes) {
    st.rewind();
    st.bind(1, h);
    MORROWEN_TRY_STATUS(st.run());
  }
  return {};
}

Result<DamagedBlobs> DamagedBlobs::load(const Db& conn, const fs::path& store_root) {
  DamagedBlobs out;
  out.root_ = store_root;
  std::vector<std::string> recorded;
  {
    MORROWEN_TRY(st, conn.prepare("SELECT hash FROM damaged_blobs"));
    for (;;) {
      MORROWEN_TRY(row, st.step());
      if (!row) break;
      MORROWEN_TRY(hash, st.col_text(0));
      recorded.push_back(std::move(hash));
    }
  }
  for (std::string& hash : recorded) {
    auto blob = blob_path(store_root, hash);
    if (!blob.ok()) continue;  // names nothing a moment could hold
    struct stat st {};
    if (::stat(blob->c_str(), &st) == 0) {
      // Under its name again: stored anew since (and the record outlived that moment), or never
      // moved aside. Its bytes tell which.
      if (blob_is_whole(*blob, hash)) {
        forget_damaged(conn, store_root, hash);
        continue;
      }
      set_aside(*blob);
    } else {
      out.recorded_missing_.push_back(hash);
    }
    out.hashes_.insert(std::move(hash));
  }
  MORROWEN_TRY(quarantined, quarantined_blobs_missing(store_root));
  for (const std::string& hash : quarantined) {
    out.quarantined_.push_back(hash);
    out.hashes_.insert(hash);
  }
  return out;
}

void DamagedBlobs::forget_stored_again(const Db& conn) {
  auto back = [&](const std::string& hash) { return hashes_.count(hash) != 0 && blob_exists(root_, hash); };
  for (const std::string& hash : recorded_missing_) {
    if (!back(hash)) continue;
    forget_damaged(conn, root_, hash);
    hashes_.erase(hash);
  }
  for (const std::string& hash : quarantined_) {
    if (!back(hash)) continue;
    (void)::unlink((quarantine_folder(root_) / hash).c_str());
    hashes_.erase(hash);
  }
  auto gone = [&](const std::string& h) { return hashes_.count(h) == 0; };
  recorded_missing_.erase(std::remove_if(recorded_missing_.begin(), recorded_missing_.end(), gone),
                          recorded_missing_.end());
  quarantined_.erase(std::remove_if(quarantined_.begin(), quarantined_.end(), gone), quarantined_.end());
}

Status remove_checked(int dir_fd, const std::string& name, const struct stat& checked, RestoreMarker* marker,
                      const std::function<Status()>& after_rename) {
  std::string tmp;
  for (int i = 0; tmp.empty(); ++i) {
    if (i == kNameTries) return Error::from_errno(EEXIST);
    const std::string candidate = temporary_sibling_name(name, next_temp_name_number());
    if (Status s = list_before_move(dir_fd, name, candidate, checked, marker); !s.ok()) {
      struct stat st {};
      // Gone already: nothing is left to delete.
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return {};
      return s;
    }
    before_rename_seam(dir_fd, candidate);
    if (rename_in(dir_fd, name, candidate, RENAME_NOREPLACE) == 0) {
      tmp = candidate;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return {};
    if (!rename_flags_refused(errno)) return Error::from_errno(errno);
    // No rename that refuses to replace on this volume: the look just made was the last.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return Error::from_errno(errno);
    return {};
  }
  Status verdict;
  if (!taken_out_as_checked(dir_fd, tmp, checked)) {
    verdict = Error(kNotSavedFirst);
  } else if (after_rename) {
    verdict = after_rename();
  }
  if (verdict.ok() && ::unlinkat(dir_fd, tmp.c_str(), 0) == 0) return {};
  if (verdict.ok()) verdict = Error::from_errno(errno);
  if (rename_in(dir_fd, tmp, name, RENAME_NOREPLACE) != 0)
    keep_as_users(dir_fd, tmp, name, marker);
  return verdict;
}

bool IntactBlobs::intact(std::string_view hash) const {
  std::lock_guard lock(mu_);
  return intact_.count(std::string(hash)) != 0;
}

std::vector<std::string> IntactBlobs::damaged() const {
  std::lock_guard lock(mu_);
  return damaged_;
}

Result<struct stat> IntactBlobs::check(int dir_fd, const std::string& name, const struct stat& found,
                                       std::string_view hash, bool store) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != found.st_dev || st.st_ino != found.st_ino)
    return Error("not the file that was looked at");
  const bool compare = store && !intact(hash);
  UniqueFd blob;
  if (compare) {
    MORROWEN_TRY(path, blob_path(root_, hash));
    blob.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  }
  PieceHasher hasher(st.st_size >= kPipelineFrom);
  bool same = false;
  MORROWEN_TRY(length, read_comparing(fd.get(), blob.get(), hasher, same));
  const std::string digest = hex_lower(hasher.finish());
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return Error::from_errno(errno);
  if (static_cast<off_t>(length) != st.st_size || after.st_size != st.st_size ||
      !same_time(after.st_mtim, st.st_mtim) || !same_time(after.st_ctim, st.st_ctim))
    return Error("the file changed while it was read");
  if (digest != hash) return Error("the file holds other content");
  if (!compare) return st;
  if (same) {
    std::lock_guard lock(mu_);
    intact_.emplace(hash);
    return st;
  }
  MORROWEN_TRY_STATUS(store_again(fd.get(), hash));
  return st;
}

// The blob of `hash` is missing or differs from the bytes of `fd`, which hash to it: a copy there is
// set aside, and the bytes are stored anew.
Status IntactBlobs::store_again(int fd, std::string_view hash) {
  std::lock_guard lock(store_mu_);
  if (intact(hash)) return {};  // stored again by another thread meanwhile
  MORROWEN_TRY(blob, blob_path(root_, hash));
  struct stat st {};
  if (::lstat(blob.c_str(), &st) == 0) {
    set_aside(blob);
    if (::lstat(blob.c_str(), &st) == 0) return Error(ErrorCode::kDamaged, kBlobDamaged);
    std::lock_guard damaged_lock(mu_);
    damaged_.emplace_back(hash);
  }
  BlobBatch batch(root_);
  MORROWEN_TRY(staged, batch.stage_fd(fd));
  if (staged.hash != hash) return Error("the file changed while it was stored");
  if (!staged.pending) return Error("the store answered content it does not hold");
  ShardSync sync;
  MORROWEN_TRY_STATUS(batch.commit(sync));
  MORROWEN_TRY_STATUS(sync.flush());
  if (!batch.committed(*staged.pending)) return Error("the content could not be stored again");
  std::lock_guard intact_lock(mu_);
  intact_.emplace(hash);
  return {};
}

Status write_blob_at(const fs::path& root, std::string_view text, int dir_fd, std::string_view name,
                     const BlobWriteOptions& options) {
  MORROWEN_TRY(blob, blob_path(root, text));
  if (!plain_name(name)) return unless_missing(blob, Error("bad path " + quoted_text(name)));
  return write_checked(root, text, blob, dir_fd, std::string(name), options);
}

Status write_blob_to(const fs::path& root, std::string_view text, const fs::path& target) {
  MORROWEN_TRY(blob, blob_path(root, text));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return unless_missing(blob, Error("bad path " + quoted_text(target.native())));
  }
  const fs::path parent = target.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return unless_missing(blob, Error::from_errno(errno));
  return write_checked(root, text, blob, dir.get(), name.native(), BlobWriteOptions{});
}

namespace blob_restore_testing {
void set_named_temporaries(bool named) { g_named_temporaries.store(named); }
void set_before_rename(void (*hook)(int dir_fd, const std::string& tmp)) { g_before_rename.store(hook); }
void set_rename_flags_refused(bool refused) { g_rename_flags_refused.store(refused); }
}  // namespace blob_restore_testing

}  // namespace morrowen
