#pragma once
// A temporary folder for one test, removed with everything inside it when the test ends.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morrowen::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);

// Bytes that differ from position to position, and from seed to seed.
std::string noise(std::size_t size, unsigned seed);

// Pieces of a sparse file: (offset, bytes); the rest is holes.
using SparseChunks = std::vector<std::pair<off_t, std::string>>;
// Writes a file of `size` bytes that is holes but for `chunks` (a failure fails the test).
void write_sparse(const std::filesystem::path& p, off_t size, const SparseChunks& chunks);
// The bytes such a file reads as.
std::string sparse_bytes(off_t size, const SparseChunks& chunks);

}  // namespace morrowen::testing
