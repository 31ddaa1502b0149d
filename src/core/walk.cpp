/*
 * Walks a directory tree depth first, handing each entry to the visitor before its contents; the
 * visitor's answer decides whether to go on, skip the contents or stop. Paths are built in one
 * shared buffer that grows on the way down and is cut back for each entry, and a directory stays
 * open while its children are opened relative to it. Failures go to the error visitor and the walk
 * continues, so a false result means only that the visitor stopped it.
 */
#include "core/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace morrowen {

// Fractions are cut, not rounded: 1 s and 999,999,999 ns give 1999. Times before 1970 give 0.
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
  return m;
}

// The first call asks the system and keeps the answer, failures included, so later calls repeat
// it. The root, which has no parent descriptor, is followed if it is a link; entries below it are
// not.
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
      meta_.emplace(Error::from_errno(errno));
    } else {
      meta_.emplace(file_meta_of(st));
    }
  }
  return *meta_;
}

namespace {

// Some filesystems give no type: `known` is then false, the returned kind means nothing, and the
// caller has to ask metadata().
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

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

}  // namespace

class Walker {
 public:
  Walker(const WalkVisitor& visit, const WalkErrorVisitor& on_error) : visit_(visit), on_error_(on_error) {}

  bool run(const std::string& root) {
    // Children are joined to the root without doubling a trailing "/".
    std::string base = root;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // "/a/b//" gives the prefix "/a/b/", while "/" stays "/".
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
      report("", meta.error());
      return true;
    }
    item.kind_ = meta->kind;
    const WalkStep step = visit_(item);
    if (step == WalkStep::kStop) return false;
    if (step == WalkStep::kSkip || item.kind_ != WalkKind::kDir) return true;

    const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      report("", Error::from_errno(errno));
      return true;
    }
    buf_ = prefix_;
    return walk_dir(fd, 1);
  }

 private:
  void report(std::string_view rel, const Error& e) {
    if (on_error_) on_error_(rel, e);
  }

  // Walks the directory open at fd (owned), whose full path is buf_ (ending in "/").
  bool walk_dir(int fd, int depth) {
    // Takes over fd on success, so DirCloser closes both; on failure fd is still to be closed
    // here.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      const int err = errno;
      ::close(fd);
      report(rel_of_dir(), Error::from_errno(err));
      return true;
    }
    DirCloser closer{d};
    const std::size_t dir_len = buf_.size();
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (!ent) {
        if (errno != 0) {
          const int err = errno;
          buf_.resize(dir_len);
          report(rel_of_dir(), Error::from_errno(err));
        }
        break;
      }
      const char* nm = ent->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;

      buf_.resize(dir_len);
      buf_.append(nm);
      WalkItem item(buf_);
      item.rel_start_ = prefix_.size();
      // Taken only after the append, which may move the buffer this view points into.
      item.name_ = std::string_view(buf_).substr(dir_len);
      item.depth_ = depth;
      item.parent_fd_ = ::dirfd(d);
      bool known = false;
      item.kind_ = kind_of_dtype(ent->d_type, known);
      if (!known) {
        auto meta = item.metadata();
        if (!meta.ok()) {
          report(item.rel(), meta.error());
          continue;
        }
        item.kind_ = meta->kind;
      }

      const WalkStep step = visit_(item);
      if (step == WalkStep::kStop) return false;
      if (step == WalkStep::kSkip || item.kind_ != WalkKind::kDir) continue;

      // The entry may have changed since its type was read: O_NOFOLLOW refuses a link, and
      // O_DIRECTORY anything else that is not a directory. Opening relative to the held descriptor
      // keeps a renamed parent from leading elsewhere.
      const int child = ::openat(::dirfd(d), nm, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (child < 0) {
        report(item.rel(), Error::from_errno(errno));
        continue;
      }
      // May move the buffer, so `item` must not be used from here on.
      buf_.push_back('/');
      if (!walk_dir(child, depth + 1)) return false;
    }
    buf_.resize(dir_len);
    return true;
  }

  // With the root "/a", "/a/b/" gives "b" and "/a/" gives an empty string.
  std::string_view rel_of_dir() const {
    std::string_view rel = std::string_view(buf_).substr(std::min(prefix_.size(), buf_.size()));
    if (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
    return rel;
  }

  const WalkVisitor& visit_;
  const WalkErrorVisitor& on_error_;
  std::string prefix_;
  std::string buf_;
};

bool walk_tree(const std::filesystem::path& root, const WalkVisitor& visit, const WalkErrorVisitor& on_error) {
  Walker w(visit, on_error);
  return w.run(root.string());
}

}  // namespace morrowen
