#pragma once
// Trees deeper than the descriptor limit and paths longer than the kernel takes in one call, made,
// read and removed with descriptors; a lowered descriptor limit for the duration of a test.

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

#include "core/base/beneath.h"

namespace morrowen::testing {

// Files of one level of a chain: (name, bytes).
using LevelFiles = std::function<std::vector<std::pair<std::string, std::string>>(int level)>;

// The relative path of `depth` directories named `name`, each inside the one before.
inline std::string chain_path(int depth, const std::string& name) {
  std::string rel;
  for (int i = 0; i < depth; ++i) rel += (i ? "/" : "") + name;
  return rel;
}

// Makes `depth` directories named `name`, each inside the one before, below `base` (which must
// exist), and puts files(level) into the directory of each level (1 is base/name).
inline bool make_deep_chain(const std::filesystem::path& base, int depth, const std::string& name,
                            const LevelFiles& files = {}) {
  UniqueFd fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  for (int level = 1; level <= depth; ++level) {
    if (::mkdirat(fd.get(), name.c_str(), 0755) != 0) return false;
    fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    if (!files) continue;
    for (const auto& [file, bytes] : files(level)) {
      const UniqueFd f(::openat(fd.get(), file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!f.valid() || ::write(f.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        return false;
      }
    }
  }
  return true;
}

// The content of the file at `rel` below `root`, whatever the path's length, read one folder at a
// time with plain openat calls, never through a linked folder; "<no folder>" or "<no file>" when it
// cannot be reached.
inline std::string read_below(const std::filesystem::path& root, const std::string& rel) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::size_t i = 0;
  for (std::size_t j; dir.valid() && (j = rel.find('/', i)) != std::string::npos; i = j + 1)
    dir.reset(::openat(dir.get(), rel.substr(i, j - i).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return "<no folder>";
  const UniqueFd fd(::openat(dir.get(), rel.substr(i).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "<no file>";
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(r));
  return out;
}

// Removes a chain made by make_deep_chain, whatever its depth: the top directory's files go, its
// child moves up in its place, and so on, with two descriptors at a time.
inline void remove_deep_chain(const std::filesystem::path& base, const std::string& name) {
  const UniqueFd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return;
  const std::string moving = ".chain-moving-up";
  for (;;) {
    const UniqueFd d(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d.valid()) break;
    if (DIR* listing = ::fdopendir(::dup(d.get()))) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != ".." && n != name) names.emplace_back(n);
      }
      ::closedir(listing);
      for (const std::string& n : names) {
        if (::unlinkat(d.get(), n.c_str(), 0) != 0) ::unlinkat(d.get(), n.c_str(), AT_REMOVEDIR);
      }
    }
    const bool child = ::renameat(d.get(), name.c_str(), top.get(), moving.c_str()) == 0;
    ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR);
    if (!child || ::renameat(top.get(), moving.c_str(), top.get(), name.c_str()) != 0) break;
  }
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
