#pragma once
// Trees deeper than the descriptor limit and paths longer than the kernel takes in one call, made
// and removed with descriptors; a lowered descriptor limit for the duration of a test.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morrowen::testing {

// Files of one level of a chain: (name, bytes).
using LevelFiles = std::function<std::vector<std::pair<std::string, std::string>>(int level)>;

// Makes `depth` directories named `name`, each inside the one before, below `base` (which must
// exist), and puts files(level) into the directory of each level (1 is base/name).
inline bool make_deep_chain(const std::filesystem::path& base, int depth, const std::string& name,
                            const LevelFiles& files = {}) {
  int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  for (int level = 1; level <= depth; ++level) {
    const int next = ::mkdirat(fd, name.c_str(), 0755) == 0
                         ? ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                         : -1;
    ::close(fd);
    if (next < 0) return false;
    fd = next;
    if (!files) continue;
    for (const auto& [file, bytes] : files(level)) {
      const int f = ::openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (f < 0 || ::write(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (f >= 0) ::close(f);
        ::close(fd);
        return false;
      }
      ::close(f);
    }
  }
  ::close(fd);
  return true;
}

// Removes a chain made by make_deep_chain, whatever its depth: the top directory's files go, its
// child moves up in its place, and so on, with two descriptors at a time.
inline void remove_deep_chain(const std::filesystem::path& base, const std::string& name) {
  const int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  const std::string moving = ".chain-moving-up";
  for (;;) {
    const int d = ::openat(top, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) break;
    if (DIR* listing = ::fdopendir(::dup(d))) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && n != name) names.emplace_back(n);
      }
      ::closedir(listing);
      for (const std::string& n : names) {
        if (::unlinkat(d, n.c_str(), 0) != 0) ::unlinkat(d, n.c_str(), AT_REMOVEDIR);
      }
    }
    const bool child = ::renameat(d, name.c_str(), top, moving.c_str()) == 0;
    ::close(d);
    ::unlinkat(top, name.c_str(), AT_REMOVEDIR);
    if (!child || ::renameat(top, moving.c_str(), top, name.c_str()) != 0) break;
  }
  ::close(top);
}

// Removes the chain when it goes away, so that a failed test leaves nothing the temporary folder's
// clean-up could not take.
struct DeepChainGuard {
  std::filesystem::path base;
  std::string name;
  ~DeepChainGuard() { remove_deep_chain(base, name); }
};

// The number of descriptors open in this process.
inline int open_descriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n - 1;  // the listing's own
}

// The descriptor limit under which exactly `free` more descriptors can be opened (a new descriptor
// takes the lowest free number, so the holes below the highest one count).
inline rlim_t limit_leaving(int free) {
  std::vector<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::stoi(e->d_name);
      if (fd != ::dirfd(d)) open.push_back(fd);
    }
    ::closedir(d);
  }
  int limit = 0;
  for (int available = 0; available < free; ++limit) {
    if (std::count(open.begin(), open.end(), limit) == 0) ++available;
  }
  return static_cast<rlim_t>(limit);
}

// Lowers the soft limit of open descriptors while it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
};

}  // namespace morrowen::testing
