#include "core/moments/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/base_dir.h"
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

// One directory on the walk's path from the root to the item being visited.
struct Level {
  UniqueDir dir;  // its listing, read as we go; closed early to spare a descriptor
  UniqueFd fd;    // its descriptor while `dir` is closed (invalid: closed)
  // The rest of the listing, read ahead when the directory was closed early.
  std::vector<std::pair<std::string, unsigned char>> rest;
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
  Walker(const WalkVisitor& visit, const WalkErrorVisitor& on_error, bool strict)
      : visit_(visit), on_error_(on_error), strict_(strict) {}

  // A resource error met by a strict walk, which ended it.
  std::optional<Error>& fatal() { return fatal_; }

  bool run(const std::string& root) {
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
    auto meta = item.metadata();
    if (!meta.ok()) {
      failed("", item.metadata_errno());
      return true;
    }
    item.kind_ = meta->kind;
    const WalkStep step = visit_(item);
    if (step == WalkStep::kStop) return false;
    if (step == WalkStep::kSkip || item.kind_ != WalkKind::kDir) return true;

    UniqueFd fd(::open(base.c_str(), kDirFlags));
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
    UniqueDir dir = ::fstat(fd.get(), &st) == 0 ? open_dir(std::move(fd)) : UniqueDir();
    if (!dir.valid()) {
      failed(rel_up_to(buf_.size()), errno);
      return false;
    }
    Level& level = levels_.emplace_back();
    level.dir = std::move(dir);
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    level.path_len = buf_.size();
    if (levels_.size() == 1) lowest_open_ = 1;
    // Too many open: close the shallowest open level below the root, keeping the rest of its
    // listing. The deepest levels, the ones in use now, stay open.
    while (levels_.size() - lowest_open_ + 1 > kMaxOpenDirs && lowest_open_ + 2 < levels_.size()) {
      if (!set_aside(levels_[lowest_open_])) return false;
      ++lowest_open_;
    }
    return true;
  }

  // Closes a level, reading the rest of its listing into memory first. Answers false when the walk
  // must end.
  bool set_aside(Level& level) {
    if (level.dir.valid()) {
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
      level.next = 0;
      return !failed(rel_of(level), err);
    }
    level.fd = std::move(fd);
    return true;
  }

  // The next entry of the deepest level, or false when its listing is done.
  bool next_entry(Level& level, std::string_view& name, unsigned char& type) {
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

      UniqueFd child(::openat(level.descriptor(), item.name_.data(), kDirFlags | O_NOFOLLOW));
      if (!child.valid()) {
        const int err = errno;
        if (failed(item.rel(), err)) break;
        continue;
      }
      buf_.push_back('/');
      if (!push(std::move(child)) && fatal_) break;
    }
    levels_.clear();
    return true;
  }

  // Leaves the deepest level, opening its parent again when it was closed meanwhile.
  void finish_level() {
    Level done = std::move(levels_.back());
    levels_.pop_back();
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
  std::size_t lowest_open_ = 1;  // levels_[1 .. lowest_open_ - 1] are closed; the root never is
};

bool walk_tree(const std::filesystem::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  Walker w(visit, on_error, false);
  return w.run(root.string());
}

Result<bool> walk_tree_strict(const std::filesystem::path& root, const WalkVisitor& visit,
                              const WalkErrorVisitor& on_error) {
  Walker w(visit, on_error, true);
  const bool finished = w.run(root.string());
  if (w.fatal()) return std::move(*w.fatal());
  return finished;
}

}  // namespace morrowen
