#pragma once
// Folders as the engine lists and makes them: the owned listing, a names reader that tells a failed
// read from an empty folder, and the few calls that take a folder by path.
//
// readdir answers null both at the end of a listing and when reading fails, told apart only by
// errno; every listing goes through UniqueDir::next, which keeps the two apart, so a folder that
// could not be read never passes for an empty one.

#include <dirent.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/base_fd.h"
#include "core/base/error.h"

namespace morrowen {

// An owned directory listing (DIR*), closed when it goes away; closing keeps errno as it was.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  UniqueDir(UniqueDir&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)), err_(o.err_) {}
  UniqueDir& operator=(UniqueDir&& o) noexcept;
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  DIR* get() const { return dir_; }
  bool valid() const { return dir_ != nullptr; }
  // The listing's descriptor, for the *at calls on its entries.
  int fd() const { return ::dirfd(dir_); }
  // Closes what it holds (errno kept) and holds `dir` instead.
  void reset(DIR* dir = nullptr);

  // The next entry, "." and ".." left out; null at the end of the listing or when reading failed,
  // and then error() is readdir's errno (0 at the end). The entry is valid until the next call.
  const dirent* next();
  int error() const { return err_; }

 private:
  DIR* dir_ = nullptr;
  int err_ = 0;
};

// Opens the folder at `path` (links followed) for listing; an invalid one with errno set on failure.
UniqueDir open_dir(const std::filesystem::path& path);
// Lists the folder open at `fd`, which the answer owns from then on (closed on failure, errno set).
UniqueDir open_dir(UniqueFd fd);

// The names a listing holds, in its order, "." and ".." left out. Fails with the error of reading
// it (or, for a path, of opening it).
Result<std::vector<std::string>> read_dir_names(UniqueDir& dir);
Result<std::vector<std::string>> read_dir_names(const std::filesystem::path& path);

// The folders directly inside `root` (links to folders followed), except the one named `except`,
// in the order the file system lists them. Fails with the error of opening or reading `root`.
Result<std::vector<std::filesystem::path>> list_subfolders(const std::filesystem::path& root,
                                                           std::string_view except);

// Creates `p` and every missing folder on the way (links followed); an existing folder is fine.
Status create_dir_all(const std::filesystem::path& p);

// True when something is at `p`, links followed.
bool exists_following_links(const std::filesystem::path& p);

}  // namespace morrowen
