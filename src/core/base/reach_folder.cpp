#include "core/base/reach_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace morrowen {
namespace {

// A folder on the way is opened for path walking only: search permission is enough. O_DIRECTORY
// also mounts an automounted folder, as any path walk through it would.
constexpr int kWayFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One name still to resolve; `own` when it is a name of the path itself, not of a link's target.
struct Step {
  std::string name;
  bool own = false;
};

// Puts the names of `path` on the stack so that its first name is resolved next. Empty and "."
// names say nothing; ".." is kept.
void push_names(std::vector<Step>& todo, std::string_view path, bool own) {
  const std::size_t mark = todo.size();
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view name = path.substr(i, j - i);
    if (!name.empty() && name != ".") todo.push_back({std::string(name), own});
    i = j + 1;
  }
  std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
}

ReachedFolder refused(int err, bool others_link = false) {
  ReachedFolder out;
  out.err = err;
  out.others_link = others_link;
  return out;
}

// Whether a link owned by `uid` may be followed: it is ours, or the system's.
bool trusted_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

}  // namespace

ReachedFolder reach_folder(std::string_view path, WhenMissing missing) {
  if (path.empty()) return refused(ENOENT);
  const UniqueFd root(::open("/", kWayFlags));
  if (!root.valid()) return refused(errno);
  UniqueFd cur(path.front() == '/' ? ::fcntl(root.get(), F_DUPFD_CLOEXEC, 0) : ::open(".", kWayFlags));
  if (!cur.valid()) return refused(errno);

  std::vector<Step> todo;
  push_names(todo, path, true);
  int links = 0;
  std::string target(PATH_MAX, '\0');
  while (!todo.empty()) {
    const Step step = std::move(todo.back());
    todo.pop_back();
    const char* name = step.name.c_str();
    // ".." too: up from the folder reached, which is where the kernel goes after a link.
    UniqueFd next(::openat(cur.get(), name, kWayFlags));
    if (next.valid()) {
      cur = std::move(next);
      continue;
    }
    const int err = errno;
    if (err == ENOENT && step.own && missing == WhenMissing::kMake) {
      if (::mkdirat(cur.get(), name, 0777) != 0 && errno != EEXIST) return refused(errno);
      // Opened as if it had been there; made only once, so a name taken away again is missing.
      todo.push_back({step.name, false});
      continue;
    }
    // Opened for what it is, a link is refused as "not a directory" (O_DIRECTORY met the link).
    if (err != ENOTDIR && err != ELOOP) return refused(err);
    // The item itself, whatever it is now, so that the owner looked at is that of the link read.
    UniqueFd item(::openat(cur.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!item.valid() || ::fstat(item.get(), &st) != 0) return refused(errno);
    if (S_ISDIR(st.st_mode)) {
      // A folder by now (a link swapped for one meanwhile): it is reached all the same.
      cur = std::move(item);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return refused(ENOTDIR);
    if (!trusted_owner(st.st_uid)) return refused(EACCES, true);
    if (++links > kMaxLinks) return refused(ELOOP);
    const ssize_t n = ::readlinkat(item.get(), "", target.data(), target.size());
    if (n < 0) return refused(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return refused(ENAMETOOLONG);
    if (n == 0) return refused(ENOENT);
    const std::string_view to(target.data(), static_cast<std::size_t>(n));
    if (to.front() == '/') {
      cur.reset(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
      if (!cur.valid()) return refused(errno);
    }
    push_names(todo, to, false);
  }
  ReachedFolder out;
  out.fd = std::move(cur);
  return out;
}

}  // namespace morrowen
