#include "platform/inotify_watcher.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/base_fd.h"

namespace morrowen {
namespace {

// What every directory watch asks for. IN_ONLYDIR: a directory replaced by a file in a race is not
// watched; IN_EXCL_UNLINK: no events from files that are already deleted but still open.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Poll timeouts: how long the queue must be quiet before a rescan, and how often a vanished
// folder is looked for.
constexpr int kRescanQuietMs = 200;
constexpr int kRootRetryMs = 1000;

bool is_limit_error(int err) { return err == ENOSPC || err == ENOMEM; }

Error cannot_watch(const std::string& path, int err) {
  return Error("cannot watch " + path + ": " + Error::from_errno(err).message());
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(std::string root, UniqueFd ino, UniqueFd stop, FsEventHandler handler)
      : root_(std::move(root)), ino_(std::move(ino)), stop_(std::move(stop)), handler_(std::move(handler)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      ssize_t n;
      do {
        n = ::write(stop_.get(), &one, sizeof one);
      } while (n < 0 && errno == EINTR);
      thread_.join();
    }
    // Closing the descriptor drops every kernel watch at once.
  }

  // Adds the folder and everything below it. A failure at the folder itself or at the kernel's
  // limit is answered; a subfolder that vanished or cannot be read is skipped.
  Status add_root() {
    int wd = ::inotify_add_watch(ino_.get(), root_.c_str(), kMask);
    if (wd < 0) {
      int err = errno;
      if (is_limit_error(err)) return Error(kTooManyWatchesText);
      return cannot_watch(root_, err);
    }
    root_wd_ = wd;
    remember(wd, root_);
    return add_below(root_);
  }

  Status start_thread() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Error(std::string("cannot start the watcher thread: ") + e.what());
    }
    return {};
  }

 private:
  void remember(int wd, const std::string& path) {
    auto it = dirs_.find(wd);
    if (it != dirs_.end()) {
      if (it->second == path) return;
      wds_.erase(it->second);
    }
    dirs_[wd] = path;
    wds_[path] = wd;
  }

  void forget(int wd) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto back = wds_.find(it->second);
    if (back != wds_.end() && back->second == wd) wds_.erase(back);
    dirs_.erase(it);
  }

  // Watches every directory below `top` (not `top` itself), without following symbolic links.
  Status add_below(const std::string& top) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      std::string dir = std::move(todo.back());
      todo.pop_back();
      DIR* d = ::opendir(dir.c_str());
      if (d == nullptr) continue;  // vanished or unreadable: nothing to watch below it
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        std::string child = dir + "/" + e->d_name;
        bool is_dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir) continue;
        int wd = ::inotify_add_watch(ino_.get(), child.c_str(), kMask | IN_DONT_FOLLOW);
        if (wd < 0) {
          if (is_limit_error(errno)) {
            ::closedir(d);
            return Error(kTooManyWatchesText);
          }
          continue;  // vanished, replaced by a file, or unreadable
        }
        remember(wd, child);
        todo.push_back(std::move(child));
      }
      ::closedir(d);
    }
    return {};
  }

  // Adds a directory that appeared below the folder, with everything already inside it.
  void add_subtree(const std::string& dir) {
    int wd = ::inotify_add_watch(ino_.get(), dir.c_str(), kMask | IN_DONT_FOLLOW);
    if (wd < 0) {
      if (is_limit_error(errno)) handler_(FsEventKind::error);
      return;
    }
    remember(wd, dir);
    if (!add_below(dir).ok()) handler_(FsEventKind::error);
  }

  // Drops the watches of a directory that left its place, and of everything below it. (When it
  // moved within the folder, the matching "moved to" event adds it again under its new name.)
  void drop_subtree(const std::string& dir) {
    std::string prefix = dir + "/";
    std::vector<int> gone;
    for (const auto& [wd, path] : dirs_) {
      if (path == dir || path.compare(0, prefix.size(), prefix) == 0) gone.push_back(wd);
    }
    for (int wd : gone) {
      ::inotify_rm_watch(ino_.get(), wd);
      forget(wd);
    }
  }

  // The folder itself was deleted or moved away: nothing below the old place is watched any more.
  void lose_root() {
    if (root_gone_) return;
    root_gone_ = true;
    std::vector<int> all;
    all.reserve(dirs_.size());
    for (const auto& entry : dirs_) all.push_back(entry.first);
    for (int wd : all) ::inotify_rm_watch(ino_.get(), wd);
    dirs_.clear();
    wds_.clear();
    root_wd_ = -1;
    rescan_due_ = false;
  }

  void try_rearm() {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    root_gone_ = false;
    if (!add_root().ok()) {
      lose_root();  // try again later
      handler_(FsEventKind::error);
      return;
    }
    handler_(FsEventKind::create);
  }

  void handle(const inotify_event& ev) {
    const std::uint32_t m = ev.mask;
    if (m & IN_Q_OVERFLOW) {
      handler_(FsEventKind::rescan);
      if (!root_gone_) rescan_due_ = true;
      return;
    }
    if (m & IN_IGNORED) {
      // The kernel dropped this watch (its directory is gone or was unmounted).
      bool was_root = ev.wd == root_wd_ && !root_gone_;
      forget(ev.wd);
      if (was_root) {
        handler_(FsEventKind::remove);
        lose_root();
      }
      return;
    }
    auto dir = dirs_.find(ev.wd);
    if (dir == dirs_.end()) return;  // an event still queued for a watch already dropped
    const bool named = ev.len > 0 && ev.name[0] != '\0';
    if (m & (IN_CREATE | IN_MOVED_TO)) {
      handler_(FsEventKind::create);
      if ((m & IN_ISDIR) && named) add_subtree(dir->second + "/" + ev.name);
    }
    if (m & (IN_DELETE | IN_MOVED_FROM)) {
      handler_(FsEventKind::remove);
      if ((m & IN_MOVED_FROM) && (m & IN_ISDIR) && named) drop_subtree(dir->second + "/" + ev.name);
    }
    if (m & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) handler_(FsEventKind::modify);
    if (m & IN_UNMOUNT) handler_(FsEventKind::remove);
    if ((m & (IN_DELETE_SELF | IN_MOVE_SELF)) && ev.wd == root_wd_) {
      handler_(FsEventKind::remove);
      lose_root();
    }
    // A subfolder's own delete or move is already reported by its parent.
  }

  void read_events() {
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(ino_.get(), buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN or EINTR: poll again
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      handle(*ev);
      p += sizeof(inotify_event) + ev->len;
    }
  }

  void run() {
    pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      int timeout = root_gone_ ? kRootRetryMs : (rescan_due_ ? kRescanQuietMs : -1);
      int n = ::poll(fds, 2, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        handler_(FsEventKind::error);
        return;
      }
      if (fds[1].revents != 0) return;
      if (n == 0) {
        if (root_gone_) {
          try_rearm();
        } else if (rescan_due_) {
          // The queue has been quiet for a moment: pick up directories whose events were dropped.
          rescan_due_ = false;
          if (!add_below(root_).ok()) handler_(FsEventKind::error);
        }
        continue;
      }
      if (fds[0].revents & POLLIN) read_events();
    }
  }

  std::string root_;
  UniqueFd ino_;
  UniqueFd stop_;
  FsEventHandler handler_;
  // Only the reading thread touches these once it runs.
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> directory
  std::unordered_map<std::string, int> wds_;   // directory -> watch descriptor
  int root_wd_ = -1;
  bool root_gone_ = false;
  bool rescan_due_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FsWatcher>> InotifyWatcherFactory::watch(const std::filesystem::path& root,
                                                                FsEventHandler handler) {
  const std::string path = root.native();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return cannot_watch(path, errno);
  if (!S_ISDIR(st.st_mode)) return cannot_watch(path, ENOTDIR);

  UniqueFd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino.valid()) {
    int err = errno;
    if (err == EMFILE) return Error(kTooManyInstancesText);
    return Error::from_errno(err);
  }
  UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop.valid()) return Error::from_errno(errno);

  auto w = std::make_unique<InotifyWatcher>(path, std::move(ino), std::move(stop), std::move(handler));
  if (Status added = w->add_root(); !added.ok()) return std::move(added).error();
  if (Status started = w->start_thread(); !started.ok()) return std::move(started).error();
  return std::unique_ptr<FsWatcher>(std::move(w));
}

FsWatcherFactory& inotify_watcher_factory() {
  static InotifyWatcherFactory factory;
  return factory;
}

}  // namespace morrowen
