#pragma once
// Which files moments read: the source of every file whose content a moment hashes or stores
// (BlobBatch staging it) while a StagedFiles lives. One at a time.

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/store/store.h"

namespace morrowen::testing {

class StagedFiles {
 public:
  StagedFiles() {
    {
      std::lock_guard lock(mutex());
      seen().clear();
    }
    store_testing::set_before_stage(&note);
  }
  ~StagedFiles() { store_testing::set_before_stage(nullptr); }
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // The sources staged so far, as the store was given them, sorted.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mutex());
      for (const std::filesystem::path& p : seen()) out.push_back(p.generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Their last names, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mutex());
      for (const std::filesystem::path& p : seen()) out.push_back(p.filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::filesystem::path>& seen() {
    static std::vector<std::filesystem::path> v;
    return v;
  }
  static Status note(const std::filesystem::path& source) {
    std::lock_guard lock(mutex());
    seen().push_back(source);
    return {};
  }
};

}  // namespace morrowen::testing
