/*
 * Lists folders and makes them, turning errno into an Error on the way out. The functions that
 * list follow one course: open, check valid() before the first next(), call next() until it
 * answers null, then ask error() why it stopped. Nothing may disturb errno between a failing call
 * and the line that reads it.
 */
#include "core/base/base_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace morrowen {

UniqueDir& UniqueDir::operator=(UniqueDir&& o) noexcept {
  if (this != &o) {
    reset(std::exchange(o.dir_, nullptr));
    // Comes after reset, which clears err_; the other way round the moved listing's read error
    // would be lost.
    err_ = o.err_;
  }
  return *this;
}

void UniqueDir::reset(DIR* dir) {
  if (dir_) {
    const int saved = errno;
    ::closedir(dir_);
    errno = saved;
  }
  dir_ = dir;
  err_ = 0;
}

const dirent* UniqueDir::next() {
  for (;;) {
    // readdir leaves errno alone at the end of a listing, so a value left from an earlier call
    // would pass for a read error.
    errno = 0;
    const dirent* e = ::readdir(dir_);
    if (!e) {
      err_ = errno;
      return nullptr;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") return e;
  }
}

UniqueDir open_dir(const std::filesystem::path& path) { return UniqueDir(::opendir(path.c_str())); }

UniqueDir open_dir(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  // Only on success: after a failed fdopendir, fd still owns the descriptor and closes it on
  // return, with errno kept.
  if (d) fd.release();  // the listing owns it now
  return UniqueDir(d);
}

Result<std::vector<std::string>> read_dir_names(UniqueDir& dir) {
  std::vector<std::string> names;
  while (const dirent* e = dir.next()) names.emplace_back(e->d_name);
  if (dir.error() != 0) return Error::from_errno(dir.error());
  return names;
}

Result<std::vector<std::string>> read_dir_names(const std::filesystem::path& path) {
  UniqueDir dir = open_dir(path);
  if (!dir.valid()) return Error::from_errno(errno);
  return read_dir_names(dir);
}

Result<std::vector<std::filesystem::path>> list_subfolders(const std::filesystem::path& root,
                                                           std::string_view except) {
  UniqueDir dir = open_dir(root);
  if (!dir.valid()) return Error::from_errno(errno);
  std::vector<std::filesystem::path> out;
  while (const dirent* e = dir.next()) {
    if (std::string_view(e->d_name) == except) continue;
    std::filesystem::path p = root / e->d_name;
    struct stat st {};
    // An entry that stat cannot reach, such as a dangling link or one removed meanwhile, is
    // skipped and does not fail the listing.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(p));
  }
  if (dir.error() != 0) return Error::from_errno(dir.error());
  return out;
}

Status create_dir_all(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return Error::from_errno(ec.value());
  return {};
}

bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace morrowen
