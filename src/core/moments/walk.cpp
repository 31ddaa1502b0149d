#include "core/moments/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <new>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/base_dir.h"
#include "core/base/cores.h"
#include "core/base/beneath.h"

namespace morrowen {

std::int64_t mtime_ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec) / 1'000'000;
}

WalkKind walk_kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkKind::kFile;
  if (S_ISDIR(mode)) return WalkKind::kDir;
  if (S_ISLNK(mode)) return WalkKind::kSymlink;
  return WalkKind::kOther;
}

FileMeta file_meta_of(const struct stat& st) {
  FileMeta m;
  m.kind = walk_kind_of_mode(st.st_mode);
  m.size = static_cast<std::int64_t>(st.st_size);
  m.mtime_ms = mtime_ms_of(st.st_mtim);
  m.inode = static_cast<std::uint64_t>(st.st_ino);
  m.mode = permission_bits(st.st_mode);
  if (m.kind == WalkKind::kFile) m.stamp = file_stamp_of(st);
  return m;
}

namespace {

std::atomic<std::int64_t> g_granularity_ns{0};  // the test seam; 0: unset

std::optional<std::int64_t> ns_of(const struct timespec& t) {
  constexpr std::int64_t kBillion = 1'000'000'000;
  if (t.tv_sec > std::numeric_limits<std::int64_t>::max() / kBillion - 1 ||
      t.tv_sec < std::numeric_limits<std::int64_t>::min() / kBillion + 1)
    return std::nullopt;
  std::int64_t ns = static_cast<std::int64_t>(t.tv_sec) * kBillion + static_cast<std::int64_t>(t.tv_nsec);
  if (const std::int64_t g = g_granularity_ns.load(std::memory_order_relaxed); g > 1) {
    ns -= ((ns % g) + g) % g;
  }
  return ns;
}

}  // namespace

std::optional<FileStamp> file_stamp_of(const struct stat& st) {
  const auto m = ns_of(st.st_mtim);
  const auto c = ns_of(st.st_ctim);
  if (!m || !c) return std::nullopt;
  return FileStamp{*m, *c, static_cast<std::int64_t>(st.st_dev)};
}

bool stamp_is_recent(const FileStamp& stamp, std::int64_t since_ns) {
  const std::int64_t g = g_granularity_ns.load(std::memory_order_relaxed);
  if (g < 0) return false;
  const std::int64_t margin = g > 0 ? g : kTimestampGranularityNs;
  const std::int64_t bound = since_ns - margin;
  return stamp.mtime_ns > bound || stamp.ctime_ns > bound;
}

std::int64_t coarse_realtime_ns() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

namespace walk_testing {
void set_timestamp_granularity(std::int64_t ns) { g_granularity_ns.store(ns, std::memory_order_relaxed); }
}  // namespace walk_testing

Result<FileMeta> WalkItem::metadata() const {
  if (!meta_) {
    struct stat st {};
    int rc = 0;
    if (parent_fd_ < 0) {
      rc = ::stat(buf_.c_str(), &st);
    } else {
      // The name is the tail of buf_, so it is NUL-terminated.
      rc = ::fstatat(parent_fd_, name_.data(), &st, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != 0) {
      meta_errno_ = errno;
      meta_.emplace(Error::from_errno(meta_errno_));
    } else {
      meta_.emplace(file_meta_of(st));
    }
  }
  return *meta_;
}

namespace {

WalkKind kind_of_dtype(unsigned char t, bool& known) {
  known = true;
  switch (t) {
    case DT_REG: return WalkKind::kFile;
    case DT_DIR: return WalkKind::kDir;
    case DT_LNK: return WalkKind::kSymlink;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK: return WalkKind::kOther;
    default: known = false; return WalkKind::kOther;
  }
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

// A directory's whole listing with its items' metadata, for a walk with read-ahead
// (WalkMetadata::kReadAhead). The walk reads the listing of a directory it opens, unless a helper
// has read it already; the helpers read the items' metadata and, for each item that is a directory,
// its listing with its items' metadata in turn, ahead of the visit.
struct Listing {
  // Who does a piece of reading: nobody yet, a helper now (kReading: with the directory's
  // descriptor; kOpened: a directory's listing, through a descriptor of its own), a helper that has
  // done it, or the walk (which does it itself when it needs it, or has let the directory go).
  enum : std::uint8_t { kFree, kReading, kOpened, kRead, kWalk };
  struct Slot {
    std::atomic<std::uint8_t> meta{kFree};  // the item's metadata
    std::atomic<std::uint8_t> sub{kFree};   // for a directory: its listing read ahead
    int err = 0;  // the metadata's errno; 0: `st` holds it
    struct stat st {};
    std::shared_ptr<Listing> listing;  // the directory's listing, when a helper read it
  };

  explicit Listing(std::vector<std::pair<std::string, unsigned char>> items)
      : names(std::move(items)), slots(new Slot[names.size()]) {}

  const std::vector<std::pair<std::string, unsigned char>> names;
  const std::unique_ptr<Slot[]> slots;
  int list_err = 0;  // the error that ended the listing (0: none)
  dev_t dev = 0;     // the directory the listing is of
  ino_t ino = 0;
  // The directory's descriptor while the walk holds it open for the helpers (set before they see it).
  int dir_fd = -1;
  std::atomic<std::size_t> cursor{0};  // the next item a helper looks at
};

// Reads a directory's listing whole from `dir` (which it may not be, on failure).
std::shared_ptr<Listing> read_listing(UniqueDir& dir) {
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* ent = dir.next()) names.emplace_back(ent->d_name, ent->d_type);
  auto listing = std::make_shared<Listing>(std::move(names));
  listing->list_err = dir.error();
  return listing;
}

// The helpers' count: a few, as the process's cores allow (the walk itself is one more).
unsigned read_ahead_threads() { return static_cast<unsigned>(std::clamp<long>(usable_cores() - 1, 1, 3)); }

// The threads that read ahead of the walk, newest listing first (the walk goes depth first: the
// directory just opened is the one it visits next). A helper opens at most one directory at a time,
// below a directory the walk holds open, and closes it before it takes up anything else.
class ReadAhead {
 public:
  ReadAhead() {
    const unsigned n = read_ahead_threads();
    try {
      for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer helpers, or none: the walk reads what they do not.
    }
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      stopping_.store(true, std::memory_order_relaxed);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The most descriptors the helpers hold at once.
  std::size_t descriptors() const { return threads_.size(); }

  // Hands the listing of a directory the walk holds open at `fd` to the helpers.
  void add(const std::shared_ptr<Listing>& listing, int fd) {
    if (threads_.empty() || !has_work(*listing)) return;
    listing->dir_fd = fd;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(listing);
    }
    wake_.notify_all();
  }

  // Whether the helpers have anything to read in a listing: the metadata of its items, unless a
  // helper read the listing with it, and the listings of the directories among them.
  static bool has_work(const Listing& listing) {
    for (std::size_t i = 0; i < listing.names.size(); ++i) {
      const Listing::Slot& slot = listing.slots[i];
      if (slot.meta.load(std::memory_order_relaxed) != Listing::kRead) return true;
      if (slot.err == 0 && S_ISDIR(slot.st.st_mode)) return true;
    }
    return false;
  }

  // Takes the listing back: no helper starts reading below it after this, and none is still doing
  // so when it returns, so its descriptor may close. What no helper has read is left to the walk.
  void withdraw(const std::shared_ptr<Listing>& listing) {
    if (threads_.empty() || listing->dir_fd < 0) return;
    {
      std::lock_guard lock(mu_);
      const auto it = std::find(queue_.begin(), queue_.end(), listing);
      if (it != queue_.end()) queue_.erase(it);
    }
    const std::size_t n = listing->names.size();
    for (std::size_t i = 0; i < n; ++i) {
      Listing::Slot& slot = listing->slots[i];
      std::uint8_t expected = Listing::kFree;
      slot.meta.compare_exchange_strong(expected, Listing::kWalk, std::memory_order_acq_rel);
      expected = Listing::kFree;
      slot.sub.compare_exchange_strong(expected, Listing::kWalk, std::memory_order_acq_rel);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const Listing::Slot& slot = listing->slots[i];
      while (slot.meta.load(std::memory_order_acquire) == Listing::kReading ||
             slot.sub.load(std::memory_order_acquire) == Listing::kReading)
        std::this_thread::yield();
    }
    listing->dir_fd = -1;
  }

 private:
  void work() {
    for (;;) {
      std::shared_ptr<Listing> listing;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (done_) return;
        listing = queue_.back();
      }
      const std::size_t n = listing->names.size();
      while (!stopping_.load(std::memory_order_relaxed)) {
        const std::size_t i = listing->cursor.fetch_add(1, std::memory_order_relaxed);
        if (i >= n) break;
        read_item(*listing, i);
      }
      std::lock_guard lock(mu_);
      const auto it = std::find(queue_.begin(), queue_.end(), listing);
      if (it != queue_.end()) queue_.erase(it);
    }
  }

  // An item's metadata, unless read already; for a directory, its listing with its items' metadata.
  static void read_item(Listing& listing, std::size_t i) {
    Listing::Slot& slot = listing.slots[i];
    const char* name = listing.names[i].first.c_str();
    std::uint8_t expected = Listing::kFree;
    if (slot.meta.compare_exchange_strong(expected, Listing::kReading, std::memory_order_acq_rel)) {
      if (::fstatat(listing.dir_fd, name, &slot.st, AT_SYMLINK_NOFOLLOW) != 0) slot.err = errno;
      slot.meta.store(Listing::kRead, std::memory_order_release);
    } else if (expected != Listing::kRead) {
      return;  // the walk's
    }
    if (slot.err != 0 || !S_ISDIR(slot.st.st_mode)) return;
    expected = Listing::kFree;
    if (!slot.sub.compare_exchange_strong(expected, Listing::kReading, std::memory_order_acq_rel)) return;
    UniqueFd fd(::openat(listing.dir_fd, name, kDirFlags | O_NOFOLLOW));
    // From here on the directory's descriptor is not needed; the walk may read the listing itself
    // rather than wait (then this one is dropped).
    slot.sub.store(Listing::kOpened, std::memory_order_release);
    try {
      slot.listing = read_below(std::move(fd));
    } catch (const std::bad_alloc&) {
      slot.listing.reset();  // the walk reads it itself, and meets the shortage there
    }
    expected = Listing::kOpened;
    if (!slot.sub.compare_exchange_strong(expected, Listing::kRead, std::memory_order_acq_rel)) slot.listing.reset();
  }

  // The listing of the directory open at `fd`, with its items' metadata; none when it cannot be
  // read whole (the walk then reads it itself and meets what went wrong).
  static std::shared_ptr<Listing> read_below(UniqueFd fd) {
    if (!fd.valid()) return nullptr;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return nullptr;
    UniqueDir dir = open_dir(std::move(fd));
    if (!dir.valid()) return nullptr;
    std::shared_ptr<Listing> listing = read_listing(dir);
    if (listing->list_err != 0) return nullptr;
    listing->dev = st.st_dev;
    listing->ino = st.st_ino;
    for (std::size_t i = 0; i < listing->names.size(); ++i) {
      Listing::Slot& slot = listing->slots[i];
      if (::fstatat(dir.fd(), listing->names[i].first.c_str(), &slot.st, AT_SYMLINK_NOFOLLOW) != 0) slot.err = errno;
      slot.meta.store(Listing::kRead, std::memory_order_relaxed);
    }
    return listing;  // published by the slot's release store
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Listing>> queue_;
  std::vector<std::thread> threads_;
  bool done_ = false;
  std::atomic<bool> stopping_{false};  // done_, seen without the lock between items
};

// One directory on the walk's path from the root to the item being visited.
struct Level {
  UniqueDir dir;  // its listing, read as we go; closed early to spare a descriptor
  UniqueFd fd;    // its descriptor while `dir` is closed (invalid: closed)
  // The rest of the listing, read ahead when the directory was closed early.
  std::vector<std::pair<std::string, unsigned char>> rest;
  // With read-ahead: the whole listing instead (its entries taken from `next` on), and the error
  // that ended it, reported when the walk reaches its end.
  std::shared_ptr<Listing> listing;
  int listing_err = 0;
  std::size_t next = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t path_len = 0;  // the walk's path buffer up to and including this directory's "/"

  int descriptor() const { return dir.valid() ? dir.fd() : fd.get(); }
  bool open() const { return descriptor() >= 0; }
  void close() {
    dir.reset();
    fd.reset();
  }
};

}  // namespace

class Walker {
 public:
  Walker(const WalkVisitor& visit, const WalkErrorVisitor& on_error, bool strict, WalkMetadata metadata)
      : visit_(visit), on_error_(on_error), strict_(strict) {
    if (metadata == WalkMetadata::kReadAhead) {
      ahead_.emplace();
      // The helpers' descriptors count against the bound too.
      max_open_ = kMaxOpenDirs - std::min(ahead_->descriptors(), kMaxOpenDirs - 4);
    }
  }
  // The helpers end before any directory closes.
  ~Walker() { ahead_.reset(); }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // A resource error met by a strict walk, which ended it.
  std::optional<Error>& fatal() { return fatal_; }

  // Walks `root`, or the folder open at `root_fd` (known by the path `root`) when it is given.
  bool run(const std::string& root, int root_fd = -1) {
    // Children are joined to the root without doubling a trailing "/".
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    prefix_ = (base == "/") ? base : base + "/";

    std::string_view name = base;
    if (name != "/") {
      const auto slash = name.rfind('/');
      if (slash != std::string_view::npos) name = name.substr(slash + 1);
    } else {
      name = {};
    }
    std::string root_name(name);

    buf_ = base;
    WalkItem item(buf_);
    item.rel_start_ = buf_.size();
    item.name_ = root_name;
    item.depth_ = 0;
    item.parent_fd_ = -1;
    if (root_fd >= 0) {
      struct stat st {};
      if (::fstat(root_fd, &st) != 0) {
        failed("", errno);
        return true;
      }
      item.meta_.emplace(file_meta_of(st));
    }
    auto meta = item.metadata();
    if (!meta.ok()) {
      failed("", item.metadata_errno());
      return true;
    }
    item.kind_ = meta->kind;
    const WalkStep step = visit_(item);
    if (step == WalkStep::kStop) return false;
    if (step == WalkStep::kSkip || item.kind_ != WalkKind::kDir) return true;

    UniqueFd fd(root_fd >= 0 ? ::openat(root_fd, ".", kDirFlags) : ::open(base.c_str(), kDirFlags));
    if (!fd.valid()) {
      failed("", errno);
      return true;
    }
    buf_ = prefix_;
    if (!push(std::move(fd))) return true;
    return walk();
  }

 private:
  // Reports an item that could not be read. Answers true when the walk must end (a resource error
  // in a strict walk).
  bool failed(std::string_view rel, int err) {
    if (strict_ && is_resource_errno(err)) {
      if (!fatal_) fatal_ = Error::from_errno(err);
      return true;
    }
    if (on_error_) {
      const Error e = Error::from_errno(err);
      errno = err;  // for the callback (see WalkErrorVisitor)
      on_error_(rel, e);
    }
    return false;
  }

  // The relative path of the directory whose path in buf_ takes `path_len` bytes, its "/" included
  // ("" for the root).
  std::string_view rel_up_to(std::size_t path_len) const {
    if (path_len <= prefix_.size()) return {};
    return std::string_view(buf_).substr(prefix_.size(), path_len - prefix_.size() - 1);
  }
  std::string_view rel_of(const Level& level) const { return rel_up_to(level.path_len); }

  // Makes the directory open at fd the deepest level, its path being buf_ (ending in "/").
  // Answers false when it cannot be listed (reported) or the walk must end.
  bool push(UniqueFd fd) {
    struct stat st {};
    const bool stat_ok = ::fstat(fd.get(), &st) == 0;
    // A listing a helper read ahead is taken when it is of this very directory; then the
    // descriptor is all the walk needs of it.
    std::shared_ptr<Listing> ahead = std::exchange(pending_, nullptr);
    if (!stat_ok || !ahead || ahead->dev != st.st_dev || ahead->ino != st.st_ino) ahead.reset();
    UniqueDir dir;
    if (!ahead) {
      dir = stat_ok ? open_dir(std::move(fd)) : UniqueDir();
      if (!dir.valid()) {
        failed(rel_up_to(buf_.size()), errno);
        return false;
      }
    }
    Level& level = levels_.emplace_back();
    if (ahead) {
      level.fd = std::move(fd);
    } else {
      level.dir = std::move(dir);
    }
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.path_len = buf_.size();
    if (ahead_) {
      level.listing = ahead ? std::move(ahead) : read_listing(level.dir);
      level.listing_err = level.listing->list_err;
      ahead_->add(level.listing, level.descriptor());
    }
    if (levels_.size() == 1) lowest_open_ = 1;
    // Too many open: close the shallowest open level below the root, keeping the rest of its
    // listing. The deepest levels, the ones in use now, stay open.
    while (levels_.size() - lowest_open_ + 1 > max_open_ && lowest_open_ + 2 < levels_.size()) {
      if (!set_aside(levels_[lowest_open_])) return false;
      ++lowest_open_;
    }
    return true;
  }

  // Closes a level, reading the rest of its listing into memory first. Answers false when the walk
  // must end.
  bool set_aside(Level& level) {
    if (level.listing) {
      let_go(level);
    } else if (level.dir.valid()) {
      while (const dirent* ent = level.dir.next()) level.rest.emplace_back(ent->d_name, ent->d_type);
      if (level.dir.error() != 0 && failed(rel_of(level), level.dir.error())) return false;
    }
    level.close();
    return true;
  }

  // Opens the level again after the walk came back up to it from `child` (still open, or not).
  // A directory that is not the one first seen there is reported as vanished and not listed further.
  bool reopen(Level& level, const Level& child) {
    auto same = [&](int fd) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
    };
    UniqueFd fd;
    int err = ENOENT;
    if (child.open()) {
      fd.reset(::openat(child.descriptor(), "..", kDirFlags));
      if (!fd.valid()) err = errno;
      if (fd.valid() && !same(fd.get())) fd.reset();
    }
    if (!fd.valid() && levels_.front().open()) {
      // From the root, name by name: the directory was moved within the tree, or ".." failed.
      fd = open_beneath(levels_.front().descriptor(), rel_of(level), kDirFlags);
      if (!fd.valid()) err = errno;
      if (fd.valid() && !same(fd.get())) {
        fd.reset();
        err = ENOENT;
      }
    }
    if (!fd.valid()) {
      level.rest.clear();
      level.next = level.listing ? level.listing->names.size() : 0;
      level.listing_err = 0;
      return !failed(rel_of(level), err);
    }
    level.fd = std::move(fd);
    return true;
  }

  // The next entry of the deepest level, or false when its listing is done.
  bool next_entry(Level& level, std::string_view& name, unsigned char& type) {
    if (level.listing) {
      if (level.next >= level.listing->names.size()) {
        if (const int err = std::exchange(level.listing_err, 0); err != 0) {
          buf_.resize(level.path_len);
          if (failed(rel_of(level), err)) stop_ = true;
        }
        return false;
      }
      const auto& [n, t] = level.listing->names[level.next++];
      name = n;
      type = t;
      return true;
    }
    if (level.dir.valid()) {
      const dirent* ent = level.dir.next();
      if (!ent) {
        if (level.dir.error() != 0) {
          buf_.resize(level.path_len);
          if (failed(rel_of(level), level.dir.error())) stop_ = true;
        }
        return false;
      }
      name = ent->d_name;
      type = ent->d_type;
      return true;
    }
    if (level.next >= level.rest.size()) return false;
    const auto& [n, t] = level.rest[level.next++];
    name = n;
    type = t;
    return true;
  }

  bool walk() {
    while (!levels_.empty() && !stop_) {
      Level& level = levels_.back();
      std::string_view nm;
      unsigned char type = DT_UNKNOWN;
      if (!level.open() || !next_entry(level, nm, type)) {
        if (stop_) break;
        finish_level();
        continue;
      }

      buf_.resize(level.path_len);
      buf_.append(nm);
      WalkItem item(buf_);
      item.rel_start_ = prefix_.size();
      item.name_ = std::string_view(buf_).substr(level.path_len);
      item.depth_ = static_cast<int>(levels_.size());
      item.parent_fd_ = level.descriptor();
      if (level.listing) take_read_ahead(item, *level.listing, level.next - 1);
      bool known = false;
      item.kind_ = kind_of_dtype(type, known);
      if (!known) {
        auto meta = item.metadata();
        if (!meta.ok()) {
          if (failed(item.rel(), item.metadata_errno())) break;
          continue;
        }
        item.kind_ = meta->kind;
      }

      const WalkStep step = visit_(item);
      if (step == WalkStep::kStop) return false;
      if (step == WalkStep::kSkip || item.kind_ != WalkKind::kDir) continue;

      std::shared_ptr<Listing> sub = level.listing ? take_sub_listing(*level.listing, level.next - 1) : nullptr;
      UniqueFd child(::openat(level.descriptor(), item.name_.data(), kDirFlags | O_NOFOLLOW));
      if (!child.valid()) {
        const int err = errno;
        if (failed(item.rel(), err)) break;
        continue;
      }
      buf_.push_back('/');
      pending_ = std::move(sub);
      if (!push(std::move(child)) && fatal_) break;
    }
    for (Level& l : levels_) let_go(l);
    levels_.clear();
    return true;
  }

  // The item's metadata as a helper read it, if one did; else the item is the walk's to read.
  void take_read_ahead(const WalkItem& item, Listing& listing, std::size_t index) {
    Listing::Slot& slot = listing.slots[index];
    // A helper reading it now is not waited for: the walk reads it itself.
    std::uint8_t now = slot.meta.load(std::memory_order_acquire);
    while (now == Listing::kFree) {
      if (slot.meta.compare_exchange_weak(now, Listing::kWalk, std::memory_order_acq_rel)) return;
    }
    if (now != Listing::kRead) return;
    if (slot.err != 0) {
      item.meta_errno_ = slot.err;
      item.meta_.emplace(Error::from_errno(slot.err));
    } else {
      item.meta_.emplace(file_meta_of(slot.st));
    }
  }

  // The listing a helper read ahead of the directory item `index` of `listing`, if one did.
  static std::shared_ptr<Listing> take_sub_listing(Listing& listing, std::size_t index) {
    Listing::Slot& slot = listing.slots[index];
    if (!settled(slot.sub)) return nullptr;
    return std::move(slot.listing);
  }

  // Answers whether a helper has done a piece of reading; else it is the walk's from now on. A
  // helper that is at it with the directory's descriptor is waited for (one system call); one that
  // has gone on to read through a descriptor of its own is not (a helper kept off its core must not
  // hold the walk up): its work is dropped.
  static bool settled(std::atomic<std::uint8_t>& state) {
    std::uint8_t now = state.load(std::memory_order_acquire);
    for (;;) {
      if (now == Listing::kRead) return true;
      if (now == Listing::kWalk) return false;
      if (now == Listing::kFree || now == Listing::kOpened) {
        if (state.compare_exchange_weak(now, Listing::kWalk, std::memory_order_acq_rel)) return false;
        continue;
      }
      std::this_thread::yield();
      now = state.load(std::memory_order_acquire);
    }
  }

  // The helpers let go of a level's listing before its descriptor closes.
  void let_go(Level& level) {
    if (level.listing && ahead_) ahead_->withdraw(level.listing);
  }

  // Leaves the deepest level, opening its parent again when it was closed meanwhile.
  void finish_level() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
    let_go(done);
    if (levels_.empty()) return;
    Level& parent = levels_.back();
    if (!parent.open()) {
      if (!reopen(parent, done)) stop_ = true;
      lowest_open_ = levels_.size() - 1;
    }
    buf_.resize(parent.path_len);
  }

  const WalkVisitor& visit_;
  const WalkErrorVisitor& on_error_;
  const bool strict_;
  std::optional<Error> fatal_;
  bool stop_ = false;
  std::string prefix_;
  std::string buf_;
  std::vector<Level> levels_;
  std::optional<ReadAhead> ahead_;  // after levels_: the helpers end before the levels go
  std::size_t max_open_ = kMaxOpenDirs;  // the most levels the walk itself holds open
  std::shared_ptr<Listing> pending_;     // read ahead for the directory push() opens next
  std::size_t lowest_open_ = 1;  // levels_[1 .. lowest_open_ - 1] are closed; the root never is
};

bool walk_tree(const std::filesystem::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error,
               WalkMetadata metadata) {
  Walker w(visit, on_error, false, metadata);
  return w.run(root.string());
}

Result<bool> walk_tree_strict(const std::filesystem::path& root, const WalkVisitor& visit,
                              const WalkErrorVisitor& on_error, WalkMetadata metadata) {
  Walker w(visit, on_error, true, metadata);
  const bool finished = w.run(root.string());
  if (w.fatal()) return std::move(*w.fatal());
  return finished;
}

Result<bool> walk_tree_strict_at(int root_fd, const std::filesystem::path& root, const WalkVisitor& visit,
                                 const WalkErrorVisitor& on_error, WalkMetadata metadata) {
  Walker w(visit, on_error, true, metadata);
  const bool finished = w.run(root.string(), root_fd);
  if (w.fatal()) return std::move(*w.fatal());
  return finished;
}

}  // namespace morrowen
