#include "core/index/data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/base/base_dir.h"
#include "core/index/index_schema.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr const char* kThumbsName = "thumbs";
constexpr const char* kIndexFileName = "index.db";
// The files SQLite keeps beside the index: the log, its shared memory, and the rollback journal
// that an index not yet switched to the log may have left (SQLite would play it back).
constexpr const char* kIndexSuffixes[] = {"", "-wal", "-shm", "-journal"};

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Past this depth a folder inside the scratch folder is left for a later start.
constexpr int kScratchDepth = 64;

enum class Kind { kFolder, kFile };

const char* kind_name(Kind kind) { return kind == Kind::kFolder ? "folder" : "file"; }

// What an item of this type is called in a sentence.
const char* called(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISREG(mode)) return "a file";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "something else";
}

// The login name of `uid`, or "" when it has none.
std::string user_name(uid_t uid) {
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_name) return "";
  return out->pw_name;
}

Error refused(const fs::path& shown, const std::string& why) {
  return Error("“" + shown.string() + "” " + why +
               ". Morrowen didn’t start; move it out of the way, then start Morrowen again.");
}

// Whether the item described by `st` may be used as the data folder's `kind` at `shown`.
Status judge(const struct stat& st, Kind kind, const fs::path& shown) {
  if (S_ISLNK(st.st_mode)) return refused(shown, std::string("is a link, not a ") + kind_name(kind) + " of yours");
  if (st.st_uid != ::geteuid()) {
    const std::string who = user_name(st.st_uid);
    return refused(shown, "belongs to another user" + (who.empty() ? std::string() : " (" + who + ")"));
  }
  const bool right = kind == Kind::kFolder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!right) return refused(shown, std::string("is ") + called(st.st_mode) + ", not a " + kind_name(kind));
  return {};
}

// The item `name` of the folder open at `parent`, opened as itself (O_PATH: a link is not followed,
// a pipe or a device is not opened) and judged; an invalid descriptor when nothing is there.
Result<UniqueFd> look_at(int parent, const std::string& name, Kind kind, const fs::path& shown) {
  UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return UniqueFd();
    return Error::from_errno(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  MORROWEN_TRY_STATUS(judge(st, kind, shown));
  return fd;
}

// The item `name` of the folder open at `parent`, judged as look_at does; nothing there passes.
Status judge_at(int parent, const std::string& name, Kind kind, const fs::path& shown) {
  MORROWEN_TRY(found, look_at(parent, name, kind, shown));
  (void)found;
  return {};
}

// The folder that holds `data`, reached as given (links followed: the home may be a link).
UniqueFd open_parent(const fs::path& data) {
  const fs::path parent = data.parent_path();
  return UniqueFd(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Gives the item open at `fd` exactly `mode` when it has other bits; a failure leaves it as it is.
void tighten(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Every marker in the markers' folder (open as O_PATH at `folder`) is the user's own file: the start
// reads each one and cleans the folder it names. A folder that cannot be listed is not read either.
Status check_markers(int folder, const fs::path& shown) {
  UniqueDir listing = open_dir(UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing.valid()) return {};
  while (const dirent* e = listing.next())
    MORROWEN_TRY_STATUS(judge_at(listing.fd(), e->d_name, Kind::kFile, shown / e->d_name));
  return {};
}

// The index files that exist are the user's own files, not links.
Status check_index_files(int data_fd, const fs::path& data) {
  for (const char* suffix : kIndexSuffixes) {
    const std::string name = std::string(kIndexFileName) + suffix;
    MORROWEN_TRY_STATUS(judge_at(data_fd, name, Kind::kFile, data / name));
  }
  return {};
}

// The items of the data folder (open as O_PATH at `data_fd`) that the start and the running app use.
Status check_items(int data_fd, const fs::path& data) {
  MORROWEN_TRY_STATUS(judge_at(data_fd, kLockFileName, Kind::kFile, data / kLockFileName));
  MORROWEN_TRY_STATUS(check_index_files(data_fd, data));

  MORROWEN_TRY(store, look_at(data_fd, kStoreFolderName, Kind::kFolder, data / kStoreFolderName));
  if (store.valid()) {
    MORROWEN_TRY_STATUS(
        judge_at(store.get(), kScratchFolderName, Kind::kFolder, data / kStoreFolderName / kScratchFolderName));
  }
  for (const char* name : {kThumbsName, kQuarantineFolderName, kRunFolderName})
    MORROWEN_TRY_STATUS(judge_at(data_fd, name, Kind::kFolder, data / name));
  const fs::path markers = data / kMarkersFolderName;
  MORROWEN_TRY(marker_folder, look_at(data_fd, kMarkersFolderName, Kind::kFolder, markers));
  if (marker_folder.valid()) MORROWEN_TRY_STATUS(check_markers(marker_folder.get(), markers));
  return {};
}

// Removes what the folder open at `dir` holds, through descriptors: a file or a link goes itself (a
// link is never followed), a folder after what it holds. What cannot be removed stays.
void empty_folder(int dir, int depth) {
  UniqueDir listing = open_dir(UniqueFd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!listing.valid()) return;
  std::vector<std::string> names;
  while (const dirent* e = listing.next()) names.emplace_back(e->d_name);
  for (const std::string& name : names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno != EISDIR || depth >= kScratchDepth) continue;
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    empty_folder(sub.get(), depth + 1);
    (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// SQLite opened the index by its path, after the checks: that path must still lead to the data
// folder open at `data_fd` and, in it, to the file checked (`checked`). Only someone who may rename
// the data folder away (a home that others may write into) could have made it lead elsewhere.
Status still_the_checked_index(const fs::path& data, int data_fd, const FileId& checked) {
  const fs::path path = data / kIndexFileName;
  const UniqueFd parent = open_parent(data);
  const UniqueFd now(parent.valid() ? ::openat(parent.get(), data.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)
                                    : -1);
  struct stat st {};
  const bool same = now.valid() && id_of(now.get()) == id_of(data_fd) && ::stat(path.c_str(), &st) == 0 &&
                    FileId{st.st_dev, st.st_ino} == checked;
  if (same) return {};
  return Error("“" + path.string() + "” was replaced while Morrowen opened it. Morrowen didn’t start; start it again.");
}

// After the open: the index and the files SQLite made beside it are the user's own and private.
Status tighten_index_files(int data_fd, const fs::path& data) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string name = std::string(kIndexFileName) + suffix;
    MORROWEN_TRY(found, look_at(data_fd, name, Kind::kFile, data / name));
    if (!found.valid()) continue;
    // fchmod needs a descriptor of the file itself; the one just judged only names it.
    UniqueFd fd(::openat(data_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid() && id_of(fd.get()) == id_of(found.get())) tighten(fd.get(), kFileMode);
  }
  return {};
}

}  // namespace

Status check_data_folder(const fs::path& data) {
  const UniqueFd parent = open_parent(data);
  if (!parent.valid()) return errno == ENOENT ? Status() : Status(Error::from_errno(errno));
  MORROWEN_TRY(folder, look_at(parent.get(), data.filename().string(), Kind::kFolder, data));
  if (!folder.valid()) return {};
  return check_items(folder.get(), data);
}

Result<UniqueFd> open_own_folder_at(int parent, const std::string& name, const fs::path& shown) {
  if (::mkdirat(parent, name.c_str(), kFolderMode) != 0 && errno != EEXIST) return Error::from_errno(errno);
  MORROWEN_TRY(found, look_at(parent, name, Kind::kFolder, shown));
  if (!found.valid()) return Error::from_errno(ENOENT);
  // The folder judged, opened anew through its own descriptor: no other item can stand in for it.
  UniqueFd dir(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error::from_errno(errno);
  return dir;
}

Result<UniqueFd> open_own_file_at(int parent, const std::string& name, const fs::path& shown, int flags) {
  UniqueFd made(::openat(parent, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (made.valid()) return made;
  if (errno != EEXIST) return Error::from_errno(errno);
  // Judged before it is opened for real: a pipe or a device must not be opened at all.
  MORROWEN_TRY(found, look_at(parent, name, Kind::kFile, shown));
  if (!found.valid()) return Error::from_errno(ENOENT);
  UniqueFd fd(::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Error::from_errno(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  MORROWEN_TRY_STATUS(judge(st, Kind::kFile, shown));
  return fd;
}

Result<UniqueFd> open_data_folder(const fs::path& data) {
  UniqueFd parent = open_parent(data);
  if (!parent.valid() && errno == ENOENT) {
    MORROWEN_TRY_STATUS(create_dir_all(data.parent_path()));
    parent = open_parent(data);
  }
  if (!parent.valid()) return Error::from_errno(errno);
  MORROWEN_TRY(dir, open_own_folder_at(parent.get(), data.filename().string(), data));
  // It holds copies of private files: only its owner may enter it.
  tighten(dir.get(), kFolderMode);
  return dir;
}

Result<DataFolder> prepare_data_folder(const fs::path& home) {
  DataFolder out;
  out.data = home / kDataFolderName;
  out.store = out.data / kStoreFolderName;
  out.thumbs = out.data / kThumbsName;
  // All of it is judged before anything in it is made or emptied.
  MORROWEN_TRY_STATUS(check_data_folder(out.data));
  MORROWEN_TRY(data, open_data_folder(out.data));
  MORROWEN_TRY(store, open_own_folder_at(data.get(), kStoreFolderName, out.store));
  MORROWEN_TRY(scratch, open_own_folder_at(store.get(), kScratchFolderName, out.store / kScratchFolderName));
  empty_folder(scratch.get(), 0);
  MORROWEN_TRY(thumbs, open_own_folder_at(data.get(), kThumbsName, out.thumbs));
  return out;
}

Result<Db> open_index_database(const fs::path& data) {
  const fs::path path = data / kIndexFileName;
  MORROWEN_TRY(folder, open_data_folder(data));
  MORROWEN_TRY_STATUS(check_index_files(folder.get(), data));
  // A new index file is made private from its first byte; SQLite gives its -wal and -shm files the
  // permissions of the database file, and never opens them through a link.
  MORROWEN_TRY(index, open_own_file_at(folder.get(), kIndexFileName, path, O_RDONLY));
  const std::optional<FileId> checked = id_of(index.get());
  if (!checked) return Error::from_errno(errno);
  MORROWEN_TRY(db, Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                      SQLITE_OPEN_NOMUTEX));
  MORROWEN_TRY_STATUS(still_the_checked_index(data, folder.get(), *checked));
  sqlite3_extended_result_codes(db.handle(), 1);
  sqlite3_busy_timeout(db.handle(), 5000);
  // Nothing is written before the file is known to be an index of ours (or empty): a file that
  // cannot be read, or holds what this program does not know, stays as it is.
  MORROWEN_TRY(layout, inspect_index(db, path));
  // A new index gets pages of 16 KiB and incremental auto-vacuum (both before its first write fixes
  // them): a clean-up that deletes a hundred moments of 20,000 files ran a third faster than with
  // SQLite's 4 KiB, and rows per page pack as tightly. An existing index gets them from
  // compact_index below.
  if (layout.empty) {
    MORROWEN_TRY_STATUS(db.exec("PRAGMA page_size=" + std::to_string(kIndexPageSize)));
    MORROWEN_TRY_STATUS(db.exec("PRAGMA auto_vacuum=INCREMENTAL"));
  }
  MORROWEN_TRY_STATUS(db.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
  // SQLite cuts the log back to this size whenever it starts it over after a checkpoint.
  MORROWEN_TRY_STATUS(db.exec("PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimit)));
  if (auto up = upgrade_index(db, layout, data / kStoreFolderName); !up.ok()) {
    return Error("couldn’t bring " + path.string() + " up to date: " + up.error().message() +
                 ". Nothing was changed.");
  }
  // What the upgrade committed stays whatever happens here: a VACUUM without room only leaves the
  // space unreturned until the next start.
  compact_index(db);
  MORROWEN_TRY_STATUS(tighten_index_files(folder.get(), data));
  return db;
}

}  // namespace morrowen
