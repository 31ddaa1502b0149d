#pragma once
// Open descriptors and threads of this process, for tests that look for leaks.

#include <filesystem>
#include <system_error>

namespace morrowen::testing {

struct ProcCounts {
  int fds = 0;
  int threads = 0;
  bool operator==(const ProcCounts&) const = default;
};

inline int count_entries(const char* dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

inline ProcCounts proc_counts() { return {count_entries("/proc/self/fd"), count_entries("/proc/self/task")}; }

}  // namespace morrowen::testing
