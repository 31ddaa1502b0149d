/*
 * Gives tests a uniquely named directory that is removed with its object, and helpers that fill
 * and read files. write_sparse and sparse_bytes take the same chunks, one producing the file and
 * the other its expected content.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/base/beneath.h"

namespace morrowen::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "morrowen-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back permissions a test may have taken away so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so this opens it in time. Links
    // are skipped because chmod would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string noise(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The added 1 keeps seed 0 from giving a zero state, which the shifts below would never leave.
  // Equal seeds repeat the same bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Returns void because the ASSERT macros leave the function with a plain return.
void write_sparse(const fs::path& p, off_t size, const SparseChunks& chunks) {
  const UniqueFd fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << p;
  for (const auto& [at, bytes] : chunks) {
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size())) << p;
  }
  // Comes last to extend the file past its final chunk; the gaps read as zeros.
  ASSERT_EQ(::ftruncate(fd.get(), size), 0) << p;
}

// Chunks must end within size: replace would lengthen the string where ftruncate cuts the file.
std::string sparse_bytes(off_t size, const SparseChunks& chunks) {
  std::string s(static_cast<std::size_t>(size), '\0');
  for (const auto& [at, bytes] : chunks) s.replace(static_cast<std::size_t>(at), bytes.size(), bytes);
  return s;
}

}  // namespace morrowen::testing
