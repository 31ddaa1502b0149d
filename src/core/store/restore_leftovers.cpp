#include "core/store/restore_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "core/base/base_dir.h"
#include "core/base/base_text.h"
#include "core/index/data_folder.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTail = ".morrowen-";
// The first line of a marker that lists its temporaries. A marker of an earlier build is the
// folder's path alone, which starts with "/".
constexpr std::string_view kHeader = "morrowen restore marker 2\n";

// The collector of the restore running now. Moments and restores hold `db` for their whole run, so
// while a restore's collector is set, the only walk that reports is that of its own safety moment,
// on whichever thread the walk runs.
std::mutex g_seen_mutex;
SeenRestoreTemporaries* g_seen = nullptr;

void sync_folder(const fs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

// The whole of a marker, or none when there is no regular file to read.
std::optional<std::string> read_marker(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t r = read_some(fd.get(), buf, sizeof buf);
    if (r < 0) return std::nullopt;
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
  }
  return text;
}

// A field written as its length in decimal, ":" and its bytes. Advances `in` past it.
std::optional<std::string_view> take_sized(std::string_view& in) {
  const std::size_t colon = in.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon > 10) return std::nullopt;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(in.data(), in.data() + colon, n);
  if (ec != std::errc() || end != in.data() + colon || in.size() - colon - 1 < n) return std::nullopt;
  const std::string_view field = in.substr(colon + 1, n);
  in.remove_prefix(colon + 1 + n);
  return field;
}

void put_sized(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

template <typename T>
bool take_number(std::string_view& in, T& value) {
  if (in.empty() || in[0] != ' ') return false;
  in.remove_prefix(1);
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), value);
  if (ec != std::errc() || end == in.data()) return false;
  in.remove_prefix(static_cast<std::size_t>(end - in.data()));
  return true;
}

// One record: "t ", the name as a sized field, then device major and minor, inode, birth time
// (seconds, nanoseconds) and, when sealed, change time, each after a blank; a newline ends it. A
// cancel: "c ", the name as a sized field, a newline. A record without its newline was cut off by
// a kill and lists nothing.
std::string record_line(std::string_view name, const TemporaryProof& p) {
  std::string line = "t ";
  put_sized(line, name);
  for (std::uint64_t v : {std::uint64_t{p.dev_major}, std::uint64_t{p.dev_minor}, p.ino})
    line += ' ' + std::to_string(v);
  line += ' ' + std::to_string(p.btime_sec) + ' ' + std::to_string(p.btime_nsec);
  if (p.sealed) line += ' ' + std::to_string(p.ctime_sec) + ' ' + std::to_string(p.ctime_nsec);
  line += '\n';
  return line;
}

std::string cancel_line(std::string_view name) {
  std::string line = "c ";
  put_sized(line, name);
  line += '\n';
  return line;
}

bool take_cancel(std::string_view& in, std::string_view& name) {
  if (!in.starts_with("c ")) return false;
  std::string_view rest = in.substr(2);
  const auto n = take_sized(rest);
  if (!n || !rest.starts_with('\n')) return false;
  name = *n;
  in = rest.substr(1);
  return true;
}

bool take_record(std::string_view& in, std::string_view& name, TemporaryProof& p) {
  if (!in.starts_with("t ")) return false;
  in.remove_prefix(2);
  const auto n = take_sized(in);
  if (!n) return false;
  name = *n;
  if (!take_number(in, p.dev_major) || !take_number(in, p.dev_minor) || !take_number(in, p.ino) ||
      !take_number(in, p.btime_sec) || !take_number(in, p.btime_nsec))
    return false;
  p.sealed = !in.empty() && in[0] == ' ';
  if (p.sealed && (!take_number(in, p.ctime_sec) || !take_number(in, p.ctime_nsec))) return false;
  if (in.empty() || in[0] != '\n') return false;
  in.remove_prefix(1);
  return true;
}

// The folder and the records of a marker; records are read up to the first that is not whole.
// None for a text that is neither this build's marker nor an earlier one's.
std::optional<RestoreMarkerText> parse_marker(std::string_view text) {
  RestoreMarkerText out;
  if (text.starts_with('/')) {
    out.folder = std::string(text);  // an earlier build's: the path, nothing listed
    return out;
  }
  if (!text.starts_with(kHeader)) return std::nullopt;
  text.remove_prefix(kHeader.size());
  const auto folder = take_sized(text);
  if (!folder || !folder->starts_with('/') || !text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  out.folder = std::string(*folder);
  std::string_view name;
  TemporaryProof proof;
  for (;;) {
    if (take_cancel(text, name)) {
      out.listed.cancel(name);
      continue;
    }
    if (!take_record(text, name, proof)) break;
    if (is_restore_temporary_name(name)) out.listed.add(std::string(name), proof);
    proof = {};
  }
  return out;
}

}  // namespace

std::optional<TemporaryProof> proof_of(const struct statx& sx, bool sealed) {
  constexpr unsigned kNeeded = STATX_TYPE | STATX_INO | STATX_BTIME;
  if ((sx.stx_mask & kNeeded) != kNeeded || !S_ISREG(sx.stx_mode)) return std::nullopt;
  // Some volumes answer a birth time of zero for files they keep none for.
  if (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0) return std::nullopt;
  if (sealed && (sx.stx_mask & STATX_CTIME) == 0) return std::nullopt;
  TemporaryProof p;
  p.dev_major = sx.stx_dev_major;
  p.dev_minor = sx.stx_dev_minor;
  p.ino = sx.stx_ino;
  p.btime_sec = sx.stx_btime.tv_sec;
  p.btime_nsec = sx.stx_btime.tv_nsec;
  if (sealed) {
    p.sealed = true;
    p.ctime_sec = sx.stx_ctime.tv_sec;
    p.ctime_nsec = sx.stx_ctime.tv_nsec;
  }
  return p;
}

std::optional<RestoreMarkerText> read_restore_marker(int dir_fd, const char* name) {
  const auto text = read_marker(dir_fd, name);
  if (!text) return std::nullopt;
  return parse_marker(*text);
}

bool is_restore_temporary_name(std::string_view name) {
  if (name.size() < 1 + 1 + kTail.size() + 1 || name[0] != '.') return false;
  const std::size_t tail = name.rfind(kTail);
  if (tail == std::string_view::npos || tail < 2) return false;
  const std::string_view digits = name.substr(tail + kTail.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  const std::string_view inner = name.substr(1, tail - 1);
  return inner.find('/') == std::string_view::npos && is_valid_utf8(inner);
}

std::optional<TemporaryProof> proof_of(int fd, bool sealed) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, kProofMask, &sx) != 0) return std::nullopt;
  return proof_of(sx, sealed);
}

void RestoreTemporaries::add(std::string name, const TemporaryProof& proof) {
  std::vector<TemporaryProof>& records = by_name_[std::move(name)];
  for (TemporaryProof& r : records) {
    if (r.dev_major == proof.dev_major && r.dev_minor == proof.dev_minor && r.ino == proof.ino &&
        r.btime_sec == proof.btime_sec && r.btime_nsec == proof.btime_nsec) {
      r = proof;
      return;
    }
  }
  records.push_back(proof);
}

const std::vector<TemporaryProof>* RestoreTemporaries::find(std::string_view name) const {
  if (by_name_.empty()) return nullptr;
  const auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &it->second;
}

std::optional<RestoreTemporaries> restore_marker_temporaries(const fs::path& data_folder, std::int64_t folder_id) {
  const fs::path marker = restore_markers_folder(data_folder) / std::to_string(folder_id);
  auto text = read_restore_marker(AT_FDCWD, marker.c_str());
  if (!text) {
    // A marker that cannot be read as one still says a restore ran: it lists nothing.
    struct stat st {};
    if (::lstat(marker.c_str(), &st) == 0) return RestoreTemporaries{};
    return std::nullopt;
  }
  return std::move(text->listed);
}

bool is_restore_leftover(int dir_fd, std::string_view name, const RestoreTemporaries& listed) {
  if (!is_restore_temporary_name(name)) return false;
  const std::vector<TemporaryProof>* records = listed.find(name);
  if (!records) return false;
  const std::string n(name);
  struct statx sx {};
  if (::statx(dir_fd, n.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, kProofMask, &sx) != 0) return false;
  for (const TemporaryProof& record : *records) {
    const auto found = proof_of(sx, record.sealed);
    if (found && *found == record) return true;
  }
  return false;
}

void saw_restore_temporary(std::string_view rel) {
  std::lock_guard lock(g_seen_mutex);
  if (g_seen) g_seen->paths.emplace_back(rel);
}

SeenRestoreTemporaries::SeenRestoreTemporaries() {
  std::lock_guard lock(g_seen_mutex);
  outer_ = g_seen;
  g_seen = this;
}

SeenRestoreTemporaries::~SeenRestoreTemporaries() {
  std::lock_guard lock(g_seen_mutex);
  g_seen = outer_;
}

std::size_t remove_restore_temporaries(int folder_fd, const std::vector<std::string>& rels,
                                       const std::optional<RestoreTemporaries>& listed) {
  if (!listed || listed->empty()) return 0;
  std::size_t removed = 0;
  DirCache dirs;
  for (const std::string& rel : rels) {
    const auto [parent, name_view] = split_last(rel);
    if (!is_restore_temporary_name(name_view)) continue;
    const OpenedDir& dir = dirs.get(folder_fd, parent, false);
    if (!dir.ok() || !is_restore_leftover(dir.fd.get(), name_view, *listed)) continue;
    const std::string name(name_view);
    if (::unlinkat(dir.fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

fs::path restore_markers_folder(const fs::path& data_folder) { return data_folder / kMarkersFolderName; }

RestoreMarker::RestoreMarker(fs::path data_folder, std::int64_t folder_id)
    : path_(restore_markers_folder(data_folder) / std::to_string(folder_id)) {}

RestoreMarker::~RestoreMarker() {
  fd_.reset();
  if (written_) ::unlink(path_.c_str());
}

void RestoreMarker::begin(const fs::path& folder_path) {
  if (written_) return;
  if (auto text = read_restore_marker(AT_FDCWD, path_.c_str())) earlier_ = std::move(text->listed);
  const fs::path folder = path_.parent_path();
  if (::mkdir(folder.c_str(), 0777) == 0) sync_folder(folder.parent_path());
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return;
  written_ = true;  // from here on it is removed again, whatever happens
  std::string head(kHeader);
  put_sized(head, folder_path.native());
  head += '\n';
  if (!write_all(fd.get(), head.data(), head.size()).ok()) return;
  ::fsync(fd.get());
  sync_folder(folder);
  fd_ = std::move(fd);
}

void RestoreMarker::list(std::string_view name, const std::optional<TemporaryProof>& proof) {
  if (!proof || !fd_.valid() || broken_.load(std::memory_order_relaxed)) return;
  const std::string line = record_line(name, *proof);
  // One appending write per record, whole (the file's own lock keeps writers of several threads
  // apart), or cut off by a kill and then read as nothing. After a short or failed write nothing
  // more is listed: records that followed a broken one would not be read.
  ssize_t n;
  do {
    n = ::write(fd_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) broken_.store(true, std::memory_order_relaxed);
}

void RestoreMarker::cancel(std::string_view name) {
  if (!fd_.valid() || broken_.load(std::memory_order_relaxed)) return;
  const std::string line = cancel_line(name);
  ssize_t n;
  do {
    n = ::write(fd_.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // Durable before the file it keeps is left where a start could meet it.
  if (n != static_cast<ssize_t>(line.size()) || ::fdatasync(fd_.get()) != 0)
    broken_.store(true, std::memory_order_relaxed);
}

}  // namespace morrowen
