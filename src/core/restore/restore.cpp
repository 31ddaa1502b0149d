#include "core/restore/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>

#include "core/base/base_dir.h"
#include "core/base/base_path.h"
#include "core/base/base_text.h"
#include "core/base/beneath.h"
#include "core/base/hashing.h"
#include "core/base/reach_folder.h"
#include "core/home.h"
#include "core/index/file_changes.h"
#include "core/index/settings_record.h"
#include "core/moments/snapshot.h"
#include "core/moments/walk.h"
#include "core/store/blob_restore.h"
#include "core/store/restore_leftovers.h"
#include "core/store/store.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInsideFolder = "that isn’t a file inside this folder";
constexpr const char* kFolderGone = "the folder isn’t there any more — was it moved or renamed?";
// The page shows only the outermost message, so the reason is part of it.
constexpr const char* kSafetyMomentFailed = "the current version couldn’t be saved first, so nothing was changed: ";

// The test hook a go-back runs just before it changes the item at `rel` (services.h).
void before_change(const Services& services, std::string_view rel) {
  if (services.before_change) services.before_change(rel);
}

// Writes of a go-back or a copy run on up to this many threads: each file's bytes are hashed on
// their way, and one hash runs at the speed of one core.
constexpr std::size_t kMaxWriteThreads = 8;

// The folder that holds `path`, or none for the root or an empty path.
std::optional<fs::path> parent_of(std::string_view path) {
  const auto comps = components(path);
  if (comps.empty() || (comps.size() == 1 && comps[0] == "/")) return std::nullopt;
  fs::path out;
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) out /= std::string(comps[i]);
  return out;  // empty for a lone relative name
}

// taken_at as local time "%Y-%m-%d %H.%M"; empty outside the years 1 to 9999.
std::string local_time_text(std::int64_t taken_at_ms) {
  std::int64_t secs = taken_at_ms / 1000;
  if (taken_at_ms % 1000 < 0) secs -= 1;  // round toward the past
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return {};
  // Only four-digit years make a sensible name; further out the formatter refuses.
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H.%M", &tm);
  return std::string(buf, n);
}

// One entry of a moment, or none: its path's state there, one look-up.
Result<std::optional<SnapshotEntry>> entry_at(const Db& conn, std::int64_t snapshot_id, std::string_view path) {
  MORROWEN_TRY(place, moment_place(conn, snapshot_id));
  if (!place) return std::optional<SnapshotEntry>();
  MORROWEN_TRY(state, state_at(conn, *place, path));
  if (!state.kind) return std::optional<SnapshotEntry>();
  SnapshotEntry e = entry_of(std::string(path), std::move(state));
  return std::optional<SnapshotEntry>(std::move(e));
}

// The sentence of a go-back's file that left the folder while it was written or deleted.
constexpr const char* kLeftItsPlace = "the folder left its place while the file was written";
// A put-back's answer when the file's folder was moved out of the protected folder while the file
// was put back or deleted: the move is undone where the folder went.
constexpr const char* kPutBackFolderMoved =
    "the file’s folder was moved while the file was put back, so nothing was changed";

// What the "pre-restore" moment holds, and the check that every replace and delete of a regular
// file passes just before it happens: the file's bytes now are the content the moment holds for
// its path, and the store holds that content whole (IntactBlobs), so the moment can bring it back.
// Times prove nothing here: a write through a shared mapping moves none. Shared by the job's
// threads.
class Held {
 public:
  Held(const fs::path& store_root, const RestoreHandOver& hand) : hand_(hand), intact_(store_root) {}

  // The file the moment holds at `rel`, while the regular file found as `now` has the size, inode
  // and stamp the moment found; null otherwise. Its content is proven by the stamp alone unless the
  // stamp was too recent for that (HeldFile::recent).
  const HeldFile* as_found(std::string_view rel, const struct stat& now) const {
    if (!S_ISREG(now.st_mode)) return nullptr;
    const auto it = hand_.held.find(std::string(rel));
    if (it == hand_.held.end()) return nullptr;
    const HeldFile& h = it->second;
    const auto stamp = file_stamp_of(now);
    if (!stamp || *stamp != h.stamp || static_cast<std::int64_t>(now.st_size) != h.size ||
        static_cast<std::int64_t>(now.st_ino) != h.inode)
      return nullptr;
    return &h;
  }

  // Reads what was found at `rel` as `now` (`name` in `dir_fd`): it must be a regular file whose
  // bytes are the content the moment holds at `rel`, and, with `store`, that content must lie whole
  // in the store (stored again when its blob is missing or damaged). Answers the state the file was
  // read in, which it must keep until it is replaced or deleted (BlobWriteOptions::before_replace).
  // Fails with kNotSavedFirst otherwise; so does anything moments never hold as a file (a link, a
  // named pipe, a socket, a device, a folder).
  Result<struct stat> check(std::string_view rel, int dir_fd, const std::string& name, const struct stat& now,
                            bool store) {
    if (!S_ISREG(now.st_mode)) return Error(kNotSavedFirst);
    const auto it = hand_.held.find(std::string(rel));
    if (it == hand_.held.end()) return Error(kNotSavedFirst);
    auto checked = intact_.check(dir_fd, name, now, it->second.hash, store);
    if (!checked.ok()) return Error(checked.error().message()).context(kNotSavedFirst);
    return checked;
  }

  // The check of a write's before_replace (BlobWriteOptions): nothing at the target passes; a file
  // there must pass check, storing its content again if need be, and the state it was read in goes
  // to `checked`, which it must keep until it is replaced.
  Status before_replacing(std::string_view rel, int dir_fd, const std::string& name, const struct stat* now,
                          struct stat* checked) {
    if (!now) return {};
    MORROWEN_TRY(c, check(rel, dir_fd, name, *now, true));
    *checked = c;
    return {};
  }

  // The contents whose blobs the checks found damaged and set aside.
  std::vector<std::string> damaged() const { return intact_.damaged(); }

 private:
  const RestoreHandOver& hand_;
  IntactBlobs intact_;
};

// Runs fn(i, dirs) for i in [0, n) on up to kMaxWriteThreads threads, each taking blocks of
// neighbouring items (so its folder cache keeps hitting) with its own DirCache, which notes the
// folders it makes in `made`.
template <typename Fn>
void for_each_spread(std::size_t n, MadeFolders& made, Fn&& fn) {
  if (n == 0) return;
  constexpr std::size_t kBlock = 8;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({cores, kMaxWriteThreads, blocks});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    DirCache dirs(&made);
    for (std::size_t b; (b = next.fetch_add(kBlock)) < n;) {
      for (std::size_t i = b; i < std::min(n, b + kBlock); ++i) fn(i, dirs);
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread does the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// The folder a put-back or go-back to the moment `snapshot_id` changes: the one at its folder's
// path, reached as every job reaches it (open_folder: no other user's link on the way), while it is
// the folder the moment was taken of or one of the user's own (restore.h says why). Otherwise it
// counts as gone, before anything in it is read. Fails with kFolderGone (code kNotFound), or with
// the database's error.
Result<UniqueFd> reach_folder_of_moment(const Db& conn, std::int64_t snapshot_id, const fs::path& root) {
  MORROWEN_TRY(fd, open_folder(root));
  MORROWEN_TRY(recorded, moment_folder_identity(conn, snapshot_id));
  if (!recorded) return fd;  // a moment of an earlier build: nothing to compare with
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
  const FolderIdentity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (now != *recorded && st.st_uid != ::geteuid()) {
    return Error("another user's folder stands where the moment's folder was")
        .context(kFolderGone)
        .with_code(ErrorCode::kNotFound);
  }
  return fd;
}

// What a put-back or go-back records its safety moments with, and the hooks it runs: the
// connection (held by the caller for the whole job), the store, the thumbnail folder, the services.
struct Recorder {
  const Db& conn;
  const fs::path& store_root;
  const fs::path& thumbs_dir;
  const Services& services;
};

// The "pre-restore" moment of the folder open at `folder_fd` (the one the restore reached), the
// temporaries of a cut-off restore that its walk passed, and what it holds (hand.held; the files it
// could not read and knew nothing of, in neither moment and so never taken back, are
// hand.unreadable).
struct SafetyMoment {
  std::int64_t id = 0;
  std::vector<std::string> leftovers;
  RestoreHandOver hand;
};
Result<SafetyMoment> record_pre_restore(const Recorder& rec, const Folder& folder, int folder_fd,
                                        const Settings& settings) {
  if (rec.services.before_safety_moment) rec.services.before_safety_moment();
  SeenRestoreTemporaries seen;
  SafetyMoment out;
  out.hand.want_held = true;
  out.hand.folder_fd = folder_fd;
  auto id = build_snapshot(rec.conn, rec.store_root, rec.thumbs_dir, folder.path, folder.id, "pre-restore",
                           std::nullopt, settings.exclusions, &out.hand);
  if (!id.ok()) {
    Error cause = std::move(id).error();
    std::string shown = kSafetyMomentFailed + cause.message();
    return std::move(cause).context(std::move(shown));
  }
  out.id = *id;
  out.leftovers = std::move(seen.paths);
  if (rec.services.after_safety_moment) rec.services.after_safety_moment();
  return out;
}

// The entry the "rewind" moment takes for a file the restore wrote at `rel` from the moment's entry
// `from`, once it is in place: the content's hash and thumbnail, with the file's own size, times,
// inode, device and permission bits as read after the rename. None when what is at `name` now is
// not the file that was written (`wrote`, its metadata before the rename): the moment then reads
// whatever is there.
std::optional<SnapshotEntry> written_entry(std::string_view rel, const SnapshotEntry& from, int dir_fd,
                                           const std::string& name, const struct stat& wrote) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_ino != wrote.st_ino ||
      st.st_dev != wrote.st_dev || !S_ISREG(st.st_mode))
    return std::nullopt;
  SnapshotEntry e;
  e.path = std::string(rel);
  e.hash = from.hash;
  e.thumb = from.thumb;
  e.kind = "file";
  e.size = static_cast<std::int64_t>(st.st_size);
  e.mtime = mtime_ms_of(st.st_mtim);
  e.inode = static_cast<std::int64_t>(st.st_ino);
  e.stamp = file_stamp_of(st);
  e.mode = permission_bits(st.st_mode);
  return e;
}

// The bits of a folder a restore made at `rel` (MadeFolders): those of the moment's folder there, or
// private (0700) where the moment has none, as for a file's missing parent.
std::uint32_t folder_bits(const EntryMap& entries, std::string_view rel) {
  const auto it = entries.find(std::string(rel));
  return it != entries.end() && it->second.kind == "dir" ? mode_or_private(it->second) : kPrivateDirMode;
}

// What the steps of a go-back share.
struct GoBack {
  const Services& services;
  const fs::path& store_root;
  int root_fd;
  Held& held;
  RestoreMarker& marker;
  MadeFolders made;                  // the folders the job made, given their bits at its end
  std::vector<std::string> failed;   // appended to by the job's own thread only
  std::vector<std::string> damaged;  // contents whose blobs a write found damaged
  EntryMap written;                  // for the "rewind" moment (RestoreHandOver::written)
  bool changed = false;              // something in the folder was removed, created or written
};

// The check after a file was moved within the folder that `dirs` answered last: that folder is
// still at its place below the protected folder.
Status still_in_place(const DirCache& dirs, int root_fd) {
  return dirs.in_place(root_fd) ? Status{} : Error(kLeftItsPlace);
}

// Go-back, step 1: removes what the moment lacks, longest paths first so a folder's contents go
// before the folder. A file is deleted only while the safety moment holds it as it is now, stored
// whole, and only from a folder still at its place in the protected folder, before and after it
// is moved aside: what left meanwhile is out of the go-back's reach. Anything else there (a link,
// a named pipe, a socket, a device) stays and is listed.
void remove_what_the_moment_lacks(GoBack& job, const EntryMap& current, const EntryMap& target) {
  std::vector<RemovalItem> removals;
  RemovalCursor cursor(current, target);
  while (auto item = next_entry_to_remove(cursor)) removals.push_back(*item);
  sort_longest_path_first(removals);
  DirCache dirs;
  for (const RemovalItem& item : removals) {
    const auto [parent, name_view] = split_last(item.path);
    const std::string name(name_view);
    before_change(job.services, item.path);
    const OpenedDir& dir = dirs.get_in_place(job.root_fd, parent, false);
    if (item.kind == "dir") {
      // Only an empty folder goes; one that still holds an unrecorded item stays, unreported.
      if (dir.ok() && ::unlinkat(dir.fd.get(), name.c_str(), AT_REMOVEDIR) == 0) job.changed = true;
      continue;
    }
    if (!dir.ok()) {
      // Nothing can be at the path when a folder on the way is missing or is a file.
      if (dir.err != ENOENT && dir.err != ENOTDIR) job.failed.emplace_back(item.path);
      continue;
    }
    struct stat now {};
    if (::fstatat(dir.fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) job.failed.emplace_back(item.path);
      continue;
    }
    auto checked = job.held.check(item.path, dir.fd.get(), name, now, true);
    if (!checked.ok()) {
      job.failed.emplace_back(item.path);  // not saved as it is now: left as it is
      continue;
    }
    const Status s = remove_checked(dir.fd.get(), name, *checked, &job.marker,
                                    [&] { return still_in_place(dirs, job.root_fd); });
    if (s.ok()) {
      job.changed = true;
    } else {
      job.failed.emplace_back(item.path);
    }
  }
}

// Go-back, step 2: the moment's folders, parents before children, made private until the job is
// done with them (MadeFolders).
void create_folders(GoBack& job, const EntryMap& target) {
  std::vector<std::string> dirs;
  for (const auto& [path, e] : target)
    if (e.kind == "dir") dirs.push_back(path);
  sort_paths(dirs);
  for (const std::string& rel : dirs) {
    if (!is_plain_relative_path(rel)) {
      job.failed.push_back(rel);
    } else if (!open_below(job.root_fd, rel).ok()) {
      if (make_dirs_below(job.root_fd, rel, &job.made).ok()) {
        job.changed = true;
      } else {
        job.failed.push_back(rel);
      }
    }
  }
}

// Go-back, step 3: the moment's files, skipping those already in place with the same content. A
// file written where none stands gets the bits it had in the moment; one that replaces a file keeps
// that file's bits. Each file written goes into `written` (see RestoreHandOver). A file is written
// only into a folder that is at its place in the protected folder when the file's temporary is made
// there, just before it replaces the file, and just after: a folder that left meanwhile (renamed
// away, swapped for a link) gets nothing more, the file caught in between is put back as it was
// there and reported, and the next file of that path goes into whatever folder is there then, as
// into a missing one.
void write_files(GoBack& job, const EntryMap& current, const EntryMap& target) {
  struct FileJob {
    const std::string* rel;
    const SnapshotEntry* want;  // the moment's entry
    const SnapshotEntry* now;   // the safety moment's entry at the path, if any
  };
  std::vector<FileJob> jobs;
  for (const auto& [rel, e] : target) {
    if (e.kind != "file" || !e.hash) continue;
    if (!is_plain_relative_path(rel)) {
      job.failed.push_back(rel);
      continue;
    }
    const auto now = current.find(rel);
    jobs.push_back({&rel, &e, now == current.end() ? nullptr : &now->second});
  }
  // Neighbours in one folder follow each other, so each thread's folder cache keeps hitting.
  std::sort(jobs.begin(), jobs.end(), [](const FileJob& a, const FileJob& b) { return *a.rel < *b.rel; });

  enum : std::uint8_t { kSkipped, kWritten, kFailed, kDamaged };
  std::vector<std::uint8_t> outcome(jobs.size(), kSkipped);
  std::vector<std::optional<SnapshotEntry>> wrote(jobs.size());
  for_each_spread(jobs.size(), job.made, [&](std::size_t i, DirCache& dirs) {
    const FileJob& file = jobs[i];
    const auto [parent, name_view] = split_last(*file.rel);
    const std::string name(name_view);
    if (file.now && file.now->hash == file.want->hash) {
      // Already in place, as far as the safety moment knows: a regular file (never a link to one)
      // that it holds as it is, proven by its stamp or, when that was too recent, read once more.
      // Anything else goes on to the write, which replaces it only once it is checked.
      const OpenedDir& dir = dirs.get_in_place(job.root_fd, parent, false);
      struct stat own {};
      if (dir.ok() && ::fstatat(dir.fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0) {
        const HeldFile* h = job.held.as_found(*file.rel, own);
        if (h && (!h->recent || job.held.check(*file.rel, dir.fd.get(), name, own, false).ok())) return;
      }
    }
    const OpenedDir& dir = dirs.get_in_place(job.root_fd, parent, true);
    if (!dir.ok()) {
      outcome[i] = kFailed;
      return;
    }
    BlobWriteOptions options;
    options.mode = mode_or_private(*file.want);
    options.keep_mode = true;
    options.before_replace = [&](const struct stat* now, struct stat* checked) -> Status {
      before_change(job.services, *file.rel);
      MORROWEN_TRY_STATUS(still_in_place(dirs, job.root_fd));
      return job.held.before_replacing(*file.rel, dir.fd.get(), name, now, checked);
    };
    options.after_replace = [&] { return still_in_place(dirs, job.root_fd); };
    struct stat before_rename {};
    options.written = &before_rename;
    options.marker = &job.marker;
    const Status s = write_blob_at(job.store_root, *file.want->hash, dir.fd.get(), name, options);
    if (!s.ok()) {
      outcome[i] = is_damaged_blob_error(s.error()) ? kDamaged : kFailed;
      return;
    }
    outcome[i] = kWritten;
    wrote[i] = written_entry(*file.rel, *file.want, dir.fd.get(), name, before_rename);
  });
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (outcome[i] == kFailed || outcome[i] == kDamaged) job.failed.push_back(*jobs[i].rel);
    if (outcome[i] == kDamaged) job.damaged.push_back(*jobs[i].want->hash);
    if (outcome[i] == kWritten) job.changed = true;
    if (outcome[i] == kWritten && wrote[i]) job.written.emplace(*jobs[i].rel, std::move(*wrote[i]));
  }
}

// Whether something is at `rel` below the root (links not followed), or it cannot be looked at.
bool still_there(DirCache& dirs, int root_fd, std::string_view rel) {
  const auto [parent, name] = split_last(rel);
  const OpenedDir& dir = dirs.get(root_fd, parent, false);
  if (!dir.ok()) return dir.err != ENOENT && dir.err != ENOTDIR;
  struct stat st {};
  return ::fstatat(dir.fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Go-back, last step: files the safety moment could not read and knew nothing of are in neither
// moment, so the go-back left them as they are and the folder differs from the moment there. Each
// one still there is reported, unless the moment has something at its path: then its file write
// or folder creation, refused by that file, has reported it already.
void report_unsaved(int root_fd, const std::vector<std::string>& unreadable, const EntryMap& target,
                    std::vector<std::string>& failed) {
  DirCache dirs;
  for (const std::string& rel : unreadable) {
    if (target.count(rel) == 0 && still_there(dirs, root_fd, rel)) failed.push_back(rel);
  }
}

// Go-back, last step: what the safety moment could not see (a folder it could not list, an item it
// could not look at) is in neither moment, nor is anything below it, so the go-back could not take
// it back: a folder the moment lacks stays unless it was empty, and one the moment has may hold
// what the moment lacks. Each such path still there is reported, unless the moment has a file
// there: then the file's write, refused by what is in the way, has reported it already.
void report_unseen(int root_fd, const std::vector<RestoreHandOver::Unseen>& unseen, const EntryMap& target,
                   std::vector<std::string>& failed) {
  std::vector<std::string> paths;
  for (const RestoreHandOver::Unseen& u : unseen) {
    const auto t = target.find(u.path);
    if (t == target.end() || t->second.kind != "file") paths.push_back(u.path);
  }
  // A folder can be met twice: its metadata refused, then its listing.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  DirCache dirs;
  for (const std::string& rel : paths) {
    if (still_there(dirs, root_fd, rel)) failed.push_back(rel);
  }
}

// What a put-back's change shares. Its folder cache notes the parent folders it makes (`made`), and
// tells whether the file's folder is still at its place below the protected folder.
struct PutBack {
  const fs::path& store_root;
  int root_fd;
  Held& held;
  RestoreMarker& marker;
  MadeFolders made{};
  DirCache dirs{&made};

  // The check before and after a file is moved within the folder the cache answered last.
  Status in_place() const { return dirs.in_place(root_fd) ? Status{} : Error(kPutBackFolderMoved); }
};

// Put-back of a file the moment holds: written at `rel`, its missing parent folders made (private
// until the job ends). Where nothing stands it gets the moment's bits; a file there is replaced
// only once checked (Held::check), and keeps its own bits and group. Answers true once the file
// is in place; fails, the folder unchanged, when the file's folder leaves its place before or just
// after the move (the move undone where the folder went).
Result<bool> put_back_write(PutBack& job, std::string_view rel, const SnapshotEntry& wanted, RestoreHandOver& after) {
  const auto [parent, name] = split_last(rel);
  const std::string n(name);
  const OpenedDir& dir = job.dirs.get_in_place(job.root_fd, parent, true);
  if (dir.err == ELOOP) return Error(kNotInsideFolder);
  if (!dir.ok()) return Error::from_errno(dir.err);
  BlobWriteOptions options;
  options.mode = mode_or_private(wanted);
  options.keep_mode = true;
  options.before_replace = [&](const struct stat* now, struct stat* checked) -> Status {
    MORROWEN_TRY_STATUS(job.in_place());
    return job.held.before_replacing(rel, dir.fd.get(), n, now, checked);
  };
  options.after_replace = [&] { return job.in_place(); };
  struct stat wrote {};
  options.written = &wrote;
  options.marker = &job.marker;
  MORROWEN_TRY_STATUS(write_blob_at(job.store_root, *wanted.hash, dir.fd.get(), name, options));
  if (auto e = written_entry(rel, wanted, dir.fd.get(), n, wrote)) after.written.emplace(std::string(rel), *e);
  return true;
}

// Put-back of a file the moment lacks: a regular file at `rel` goes, once checked; a folder stays,
// and nothing there is no failure (false: nothing changed). Anything moments never hold (a link, a
// named pipe, a socket, a device) stays and fails the job, and so does a file whose folder leaves
// its place just after it is moved aside (moved back where the folder went).
Result<bool> put_back_delete(PutBack& job, std::string_view rel) {
  const auto [parent, name] = split_last(rel);
  const std::string n(name);
  const OpenedDir& dir = job.dirs.get_in_place(job.root_fd, parent, false);
  struct stat own {};
  if (!dir.ok() || ::fstatat(dir.fd.get(), n.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(own.st_mode))
    return false;
  MORROWEN_TRY(checked, job.held.check(rel, dir.fd.get(), n, own, true));
  MORROWEN_TRY_STATUS(remove_checked(dir.fd.get(), n, checked, &job.marker, [&] { return job.in_place(); }));
  return true;
}

}  // namespace


std::optional<RemovalItem> next_entry_to_remove(RemovalCursor& cursor) {
  while (cursor.it != cursor.current->end()) {
    const std::string& path = cursor.it->first;
    const SnapshotEntry& e = cursor.it->second;
    ++cursor.it;
    if (cursor.target->empty()) return RemovalItem{path, e.kind};
    auto t = cursor.target->find(path);
    if (t == cursor.target->end() || t->second.kind != e.kind) return RemovalItem{path, e.kind};
  }
  return std::nullopt;
}

void sort_longest_path_first(std::vector<RemovalItem>& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const RemovalItem& a, const RemovalItem& b) { return a.path.size() > b.path.size(); });
}

void sort_paths(std::vector<std::string>& paths) {
  // std::string compares its bytes as unsigned values, like memcmp.
  std::stable_sort(paths.begin(), paths.end());
}

Result<RestoreOutcome> restore_one_file(const Db& conn, const fs::path& store_root, const fs::path& thumbs_dir,
                                        const Services& services, std::int64_t snapshot_id, std::string_view rel) {
  const Recorder rec{conn, store_root, thumbs_dir, services};
  const Settings settings = load_settings(conn);
  if (!is_plain_relative_path(without_trailing_slash(rel))) return Error(kNotInsideFolder);

  MORROWEN_TRY(folder, folder_of_snapshot(conn, snapshot_id));
  if (!folder.exists) return Error(kFolderGone);
  const fs::path root = folder.path;
  const fs::path target = root / std::string(rel);
  // A trailing "/" names a folder: no entry is looked up and no file is deleted.
  const bool names_folder = rel.back() == '/';
  const std::string_view plain = names_folder ? rel.substr(0, rel.size() - 1) : rel;
  std::optional<SnapshotEntry> wanted;
  if (!names_folder) {
    MORROWEN_TRY(found, entry_at(conn, snapshot_id, plain));
    wanted = std::move(found);
  }
  MORROWEN_TRY(root_fd, reach_folder_of_moment(conn, snapshot_id, root));

  const auto [parent, name] = split_last(plain);
  // A link below the folder on the way to the file could lead anywhere: refuse before anything is
  // recorded or touched.
  if (open_below(root_fd.get(), parent).err == ELOOP) return Error(kNotInsideFolder);

  MORROWEN_TRY(pre, record_pre_restore(rec, folder, root_fd.get(), settings));
  RestoreMarker marker(data_folder_of(store_root), folder.id);
  marker.begin(root);
  remove_restore_temporaries(root_fd.get(), pre.leftovers, marker.earlier());

  Held held(store_root, pre.hand);
  PutBack job{store_root, root_fd.get(), held, marker};
  RestoreHandOver after;
  after.folder_fd = root_fd.get();
  Result<bool> change = false;
  if (wanted && wanted->hash) {
    change = put_back_write(job, plain, *wanted, after);
    if (!change.ok() && is_damaged_blob_error(change.error())) (void)record_damaged_blobs(conn, {*wanted->hash});
  } else if (!names_folder) {
    change = put_back_delete(job, plain);
  }
  // The parent folders it made, done with whatever came of the file: the moment's bits.
  job.made.finish(root_fd.get(), [&](std::string_view made_rel) -> std::uint32_t {
    auto e = entry_at(conn, snapshot_id, made_rel);
    return e.ok() && *e && (*e)->kind == "dir" ? mode_or_private(**e) : kPrivateDirMode;
  });
  // Contents found damaged while the current file was checked (and stored again from it).
  (void)record_damaged_blobs(conn, held.damaged());
  if (!change.ok()) return std::move(change).error();
  const bool changed = *change;

  auto rewind = build_snapshot(conn, store_root, thumbs_dir, root, folder.id, "rewind",
                               std::optional<std::string>(std::string(rel)), settings.exclusions, &after);
  // Once the file is written or deleted, the answer says so; only a job that changed nothing fails
  // for its "rewind" moment.
  if (!rewind.ok() && !changed) return std::move(rewind).error();
  return RestoreOutcome{target.string(), false, {}};
}

Result<RewindOutcome> rewind_to_snapshot(const Db& conn, const fs::path& store_root, const fs::path& thumbs_dir,
                                         const Services& services, std::int64_t snapshot_id) {
  const Recorder rec{conn, store_root, thumbs_dir, services};
  const Settings settings = load_settings(conn);
  MORROWEN_TRY(folder, folder_of_snapshot(conn, snapshot_id));
  if (!folder.exists) return Error(kFolderGone);
  const fs::path root = folder.path;

  MORROWEN_TRY(target, load_entries(conn, snapshot_id));
  MORROWEN_TRY(root_fd, reach_folder_of_moment(conn, snapshot_id, root));
  MORROWEN_TRY(pre, record_pre_restore(rec, folder, root_fd.get(), settings));
  // When the folder itself could not be listed, its safety moment holds nothing of what is in it:
  // nothing is changed.
  for (const RestoreHandOver::Unseen& u : pre.hand.unseen) {
    if (u.path.empty()) {
      Error cause = Error::from_errno(u.err);
      std::string shown = kSafetyMomentFailed + cause.message();
      return std::move(cause).context(std::move(shown));
    }
  }
  MORROWEN_TRY(current, load_entries(conn, pre.id));
  RestoreMarker marker(data_folder_of(store_root), folder.id);
  marker.begin(root);
  remove_restore_temporaries(root_fd.get(), pre.leftovers, marker.earlier());

  Held held(store_root, pre.hand);
  GoBack job{services, store_root, root_fd.get(), held, marker, {}, {}, {}, {}, false};
  remove_what_the_moment_lacks(job, current, target);
  create_folders(job, target);
  write_files(job, current, target);
  job.made.finish(root_fd.get(), [&](std::string_view rel) { return folder_bits(target, rel); });
  // Recorded before the "rewind" moment, which then reads again every file holding such content.
  std::vector<std::string> damaged = std::move(job.damaged);
  for (std::string& h : held.damaged()) damaged.push_back(std::move(h));
  (void)record_damaged_blobs(conn, damaged);
  report_unsaved(root_fd.get(), pre.hand.unreadable, target, job.failed);
  report_unseen(root_fd.get(), pre.hand.unseen, target, job.failed);

  RestoreHandOver after;
  after.folder_fd = root_fd.get();
  after.written = std::move(job.written);
  auto rewind = build_snapshot(conn, store_root, thumbs_dir, root, folder.id, "rewind", std::nullopt,
                               settings.exclusions, &after);
  // A go-back that changed the folder answers what it did, whatever becomes of its "rewind"
  // moment: an error says that nothing was changed.
  if (!rewind.ok() && !job.changed) return std::move(rewind).error();
  sort_paths(job.failed);
  return RewindOutcome{pre.id, std::move(job.failed)};
}

namespace {

// The copy's test seam (copy_testing in restore.h).
std::function<void(const fs::path&, bool)>& copy_folder_hook() {
  static std::function<void(const fs::path&, bool)> hook;
  return hook;
}

// A folder a copy goes into or is: its path as the answer names it, and the descriptor everything
// is made through.
struct CopyFolder {
  fs::path path;
  UniqueFd fd;
};

// Where a copy goes: beside the protected folder when its parent can be reached (reach_folder.h:
// not through another user's link), else ~/Desktop, else the system's temporary folder, either
// made with its missing ancestors. Fails with the system's error when that cannot be reached or
// made.
Result<CopyFolder> copy_base(const std::string& folder_path) {
  if (const auto parent = parent_of(folder_path); parent && !parent->empty()) {
    if (ReachedFolder r = reach_folder(parent->native()); r.ok()) return CopyFolder{*parent, std::move(r.fd)};
  }
  fs::path base;
  if (auto home = home_dir()) {
    base = *home / "Desktop";
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  ReachedFolder r = reach_folder(base.native(), WhenMissing::kMake);
  if (!r.ok()) return Error::from_errno(r.err);
  return CopyFolder{std::move(base), std::move(r.fd)};
}

// Whether the folder open at `fd` is one this call has just made: a folder of the effective user's
// with nothing in it. Anything else (a folder someone else made, or one of the user's own that was
// renamed to the name meanwhile) gets nothing written into it.
bool made_just_now(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  UniqueDir listing = open_dir(UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return listing.valid() && listing.next() == nullptr && listing.error() == 0;
}

// How often a folder the copy made may turn out to be another one before the copy gives up.
constexpr int kMaxFoldersTakenAway = 16;

// Makes the copy's own folder in `base`: the copy name, or the first of its numbered forms that is
// free. A name is taken by making the folder there (mkdirat): one that exists, whatever it is (a
// link included, which is never followed), gets the next number, and so does a name whose new
// folder is no longer the one made by the time it is opened (without following a link).
Result<CopyFolder> make_copy_folder(const CopyFolder& base, const std::string& name, std::int64_t taken_at) {
  int taken_away = 0;
  for (std::uint64_t n = 1;; ++n) {
    const std::string leaf = copy_folder_name(name, taken_at, n);
    fs::path candidate = base.path / leaf;
    if (copy_folder_hook()) copy_folder_hook()(candidate, false);
    // Private until it is filled (copy_folder_bits).
    if (::mkdirat(base.fd.get(), leaf.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Error::from_errno(errno);
    }
    if (copy_folder_hook()) copy_folder_hook()(candidate, true);
    UniqueFd fd(::openat(base.fd.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid() && made_just_now(fd.get())) return CopyFolder{std::move(candidate), std::move(fd)};
    if (++taken_away >= kMaxFoldersTakenAway) return Error::from_errno(EEXIST);
  }
}

// The bits of a copy's own folder: the protected folder's as they are now, when it can be reached as
// a moment reaches it (open_folder); private (0700) otherwise. Its entries were kept from others by
// that folder, so the copy must not open them to anyone it did not.
std::uint32_t copy_folder_bits(const std::string& folder_path) {
  auto fd = open_folder(folder_path);
  struct stat st {};
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0) return kPrivateDirMode;
  return permission_bits(st.st_mode);
}

// Gives the folder open at `fd` (O_PATH will do) its bits, keeping a set-group-ID bit it took from
// its parent. Best effort: a folder whose bits cannot be set stays as it is.
void give_folder_bits(int fd, std::uint32_t bits) {
  const UniqueFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.valid() && ::fstat(dir.get(), &st) == 0)
    (void)::fchmod(dir.get(), static_cast<mode_t>(bits & 0777) | (st.st_mode & S_ISGID));
}

}  // namespace

namespace copy_testing {
void set_folder_hook(std::function<void(const fs::path& candidate, bool made)> hook) {
  copy_folder_hook() = std::move(hook);
}
}  // namespace copy_testing

std::string copy_folder_name(std::string_view folder_name, std::int64_t taken_at_ms, std::uint64_t number) {
  std::string tail = " (Morrowen copy, " + local_time_text(taken_at_ms) + ")";
  if (number >= 2) tail += " " + std::to_string(number);
  // A name longer than a file name may be is cut, never split inside a character.
  constexpr std::size_t kNameMax = 255;
  std::size_t keep = folder_name.size();
  if (keep + tail.size() > kNameMax) {
    keep = tail.size() < kNameMax ? kNameMax - tail.size() : 0;
    while (keep > 0 && (static_cast<unsigned char>(folder_name[keep]) & 0xC0) == 0x80) --keep;
  }
  return std::string(folder_name.substr(0, keep)) + tail;
}

Result<RestoreOutcome> copy_snapshot_to_new_folder(const Db& conn, const fs::path& store_root,
                                                   std::int64_t snapshot_id) {
  MORROWEN_TRY(folder, folder_of_snapshot(conn, snapshot_id));
  MORROWEN_TRY(st, conn.prepare("SELECT taken_at FROM snapshots WHERE id = ?"));
  st.bind(1, snapshot_id);
  MORROWEN_TRY(row, st.step());
  if (!row) return Error("that moment no longer exists");
  MORROWEN_TRY(taken_at, st.col_int(0));
  MORROWEN_TRY(entries, load_entries(conn, snapshot_id));

  std::string name = "Folder";
  {
    const auto comps = components(folder.path);
    if (!comps.empty() && comps.back() != "/" && comps.back() != "." && comps.back() != "..")
      name = utf8_lossy(comps.back());
  }

  const std::uint32_t copy_bits = copy_folder_bits(folder.path);
  MORROWEN_TRY(base, copy_base(folder.path));
  MORROWEN_TRY(made, make_copy_folder(base, name, taken_at));
  const fs::path& candidate = made.path;
  const UniqueFd& copy_fd = made.fd;
  MadeFolders made_below;

  std::vector<std::string> failed;
  std::vector<const SnapshotEntry*> jobs;
  for (const auto& [rel, e] : entries) {
    if (e.kind != "dir" && !(e.kind == "file" && e.hash)) continue;
    if (!is_plain_relative_path(rel)) {
      failed.push_back(rel);
      continue;
    }
    jobs.push_back(&e);
  }
  // Neighbours in one folder follow each other, so each thread's folder cache keeps hitting. A
  // folder that a file needs is created by the file's own step.
  std::sort(jobs.begin(), jobs.end(), [](const SnapshotEntry* a, const SnapshotEntry* b) { return a->path < b->path; });
  // 1: not written; 2: not written, its blob found damaged.
  std::vector<std::uint8_t> bad(jobs.size(), 0);
  for_each_spread(jobs.size(), made_below, [&](std::size_t i, DirCache& dirs) {
    const SnapshotEntry& e = *jobs[i];
    if (e.kind == "dir") {
      if (!make_dirs_below(copy_fd.get(), e.path, &made_below).ok()) bad[i] = 1;
      return;
    }
    const auto [folder_rel, file_name] = split_last(e.path);
    const OpenedDir& dir = dirs.get(copy_fd.get(), folder_rel, true);
    if (!dir.ok()) {
      bad[i] = 1;
      return;
    }
    BlobWriteOptions options;
    options.mode = mode_or_private(e);
    if (Status s = write_blob_at(store_root, *e.hash, dir.fd.get(), file_name, options); !s.ok())
      bad[i] = is_damaged_blob_error(s.error()) ? 2 : 1;
  });
  // Every file is in: the folders get the moment's bits, deepest first, the copy's own last.
  made_below.finish(copy_fd.get(), [&](std::string_view rel) { return folder_bits(entries, rel); });
  give_folder_bits(copy_fd.get(), copy_bits);
  std::vector<std::string> damaged;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (bad[i]) failed.push_back(jobs[i]->path);
    if (bad[i] == 2) damaged.push_back(*jobs[i]->hash);
  }
  (void)record_damaged_blobs(conn, damaged);
  sort_paths(failed);
  return RestoreOutcome{candidate.string(), false, std::move(failed)};
}

}  // namespace morrowen
