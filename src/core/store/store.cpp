#include "core/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "core/base/base_dir.h"
#include "core/base/base_text.h"
#include "core/base/beneath.h"
#include "core/base/hashing.h"
#include "core/index/data_folder.h"
#include "core/index/index.h"
#include "core/store/thumbs.h"

namespace morrowen {
namespace fs = std::filesystem;

namespace {

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  return {};
}

Status sync_folder(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return Error::from_errno(errno);
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // File systems that cannot sync a folder have nothing more to offer.
    if (errno == EINVAL || errno == EROFS) break;
    return Error::from_errno(errno);
  }
  return {};
}

// Test seams.
void (*g_after_hash_pass)(const fs::path&) = nullptr;
Status (*g_before_stage)(const fs::path&) = nullptr;
Status (*g_batch_sync)(int) = nullptr;

// Files up to this size are staged from one read into memory: hashed, then written from the same
// bytes, so they are read once. Larger ones take store_file's two passes (mapping, then copy).
constexpr std::size_t kStageWhole = std::size_t{1} << 20;

std::uint8_t* stage_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kStageWhole + 1]);
  return buf.get();
}

// Reads from the current offset until end of file or until `cap` bytes are in `buf`. Answers the
// byte count (a count of `cap` means the file may hold more), or -1 with errno set.
ssize_t read_up_to(int fd, std::uint8_t* buf, std::size_t cap) {
  std::size_t got = 0;
  while (got < cap) {
    const ssize_t r = read_some(fd, buf + got, cap - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// A failure of the store itself: the OS error, marked as the store's whatever the OS said.
Error store_failure(Error e) { return std::move(e).with_code(ErrorCode::kStoreFailed); }
Error store_errno(int err) { return store_failure(Error::from_errno(err)); }
Status store_step(Status s) {
  if (s.ok()) return s;
  return store_failure(std::move(s).error());
}

// A failure to look at or open a file to be stored. Running out of descriptors or memory is the
// store's trouble, answered with the bare OS error; anything else is the file's.
Error open_failure(int err, std::string_view shown) {
  if (is_resource_errno(err)) return store_errno(err);
  return Error::from_errno(err, "open " + quoted_text(shown));
}

// Opens the regular file `name` of the directory open at `dir_fd` for reading. Only regular files
// are read: opening a named pipe would wait for a writer and a device could be read for ever while
// `db` is held, so the item is looked at before it is opened. One swapped for a symbolic link since
// the walk saw it is refused rather than read through the link, which could lead outside the folder.
Result<UniqueFd> open_regular_at(int dir_fd, const char* name, std::string_view shown, struct stat* out) {
  auto not_regular = [&] { return Error("not a regular file").context("open " + quoted_text(shown)); };
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return open_failure(errno, shown);
  if (!S_ISREG(st.st_mode)) return not_regular();
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return open_failure(errno, shown);
  // The name may have been given to something else since the look above.
  if (::fstat(fd.get(), &st) != 0) return open_failure(errno, shown);
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (out) *out = st;
  return fd;
}

// The file at the absolute path `source`, opened as open_regular_at does.
Result<UniqueFd> open_source_path(const fs::path& source, struct stat* out) {
  const fs::path parent = source.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return open_failure(errno, source.native());
  return open_regular_at(dir.get(), source.filename().c_str(), source.native(), out);
}

// The file `rel` below the directory open at `root_fd`, no link followed on the way.
Result<UniqueFd> open_source_beneath(int root_fd, std::string_view rel, struct stat* out) {
  std::string name;
  const UniqueFd dir = open_parent_beneath(root_fd, rel, &name, O_PATH);
  if (!dir.valid()) return open_failure(errno, rel);
  return open_regular_at(dir.get(), name.c_str(), rel, out);
}

// Whether a failed link(2) into a shard says only that this file system makes no hard links (the
// rename then does the naming); any other failure is the store's.
bool link_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV; }

// The number of the shard folder of a content hash: its first two hex digits.
std::size_t shard_of(const std::string& hash) {
  auto hex_value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  return static_cast<std::size_t>(hex_value(hash[0]) * 16 + hex_value(hash[1]));
}

// Runs fn(0) … fn(n - 1) spread over up to `threads` threads, the calling one included.
template <typename Fn>
void run_spread(std::size_t n, unsigned threads, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  const std::size_t extra = std::min<std::size_t>(threads > 0 ? threads - 1 : 0, n > 0 ? n - 1 : 0);
  for (std::size_t k = 0; k < extra; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread does the rest
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

// copy_and_hash into a temporary of the store: a failure of the temporary is the store's, any
// other the source's.
Result<FileDigest> copy_to_temp(int in, int out) {
  bool target_failed = false;
  auto digest = copy_and_hash(in, out, &target_failed);
  if (!digest.ok() && target_failed) return store_failure(std::move(digest).error());
  return digest;
}

fs::path new_temp_path(const fs::path& root) {
  return root / kScratchFolderName / (std::to_string(::getpid()) + "-" + std::to_string(next_temp_name_number()));
}

}  // namespace

bool is_content_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<fs::path> blob_path(const fs::path& root, std::string_view text) {
  if (!is_content_hash(text)) return Error("not a content hash: " + quoted_text(text));
  return root / std::string(text.substr(0, 2)) / std::string(text);
}

bool blob_exists(const fs::path& root, std::string_view text) {
  auto p = blob_path(root, text);
  if (!p.ok()) return false;
  struct stat st {};
  return ::stat(p->c_str(), &st) == 0;
}

std::uint64_t next_temp_name_number() { return temp_name_counter.fetch_add(1, std::memory_order_relaxed); }

ShardSync::~ShardSync() { (void)flush(); }

void ShardSync::record(const fs::path& folder) {
  if (seen_.insert(folder.native()).second) pending_.push_back(folder);
}

Status ShardSync::flush() {
  Status first;
  std::vector<fs::path> failed;
  // Many folders of one file system (a moment that stored thousands of files touches all 256
  // shards): one syncfs makes all their entries durable with a single journal commit and cache
  // flush, where an fsync per folder would flush the disk's cache once per folder.
  if (pending_.size() >= kSyncfsFrom) {
    std::unordered_map<dev_t, std::vector<std::size_t>> by_device;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      struct stat st {};
      if (::stat(pending_[i].c_str(), &st) == 0) by_device[st.st_dev].push_back(i);
    }
    enum : std::uint8_t { kEach, kSynced, kFailed };
    std::vector<std::uint8_t> state(pending_.size(), kEach);
    for (const auto& [dev, members] : by_device) {
      if (members.size() < kSyncfsFrom) continue;
      UniqueFd fd(::open(pending_[members.front()].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) continue;  // each folder on its own below
      std::uint8_t outcome = kSynced;
      if (::syncfs(fd.get()) != 0) {
        if (errno == ENOSYS) continue;
        // The write-back error it reports is the file system's, not one folder's: none of these
        // folders can be said to be durable, and an fsync of each would not report it again.
        if (first.ok()) first = Error::from_errno(errno);
        outcome = kFailed;
      }
      for (std::size_t i : members) state[i] = outcome;
    }
    std::vector<fs::path> each;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (state[i] == kEach) each.push_back(std::move(pending_[i]));
      if (state[i] == kFailed) failed.push_back(std::move(pending_[i]));
    }
    pending_ = std::move(each);
  }

  for (auto& folder : pending_) {
    auto s = sync_folder(folder);
    if (!s.ok()) {
      if (first.ok()) first = std::move(s).error();
      failed.push_back(std::move(folder));
    }
  }
  pending_ = std::move(failed);
  seen_.clear();
  for (const auto& folder : pending_) seen_.insert(folder.native());
  return first;
}

Result<StoredBlob> store_file(const fs::path& source, const fs::path& root, const fs::path& thumbs,
                              ShardSync* sync) {
  std::string h;
  std::uint64_t size = 0;
  bool one_pass = false;
  {
    struct stat st {};
    MORROWEN_TRY(in, open_source_path(source, &st));
    // Mostly holes: hashing the holes twice would cost more than writing the little data there is.
    one_pass = static_cast<std::uint64_t>(st.st_size) > kStageWhole && mostly_holes(st);
    if (!one_pass) {
      MORROWEN_TRY(digest, hash_file(in.get()));
      h = hex_lower(digest.digest);
      size = digest.size;
    }
  }

  if (one_pass || !blob_exists(root, h)) {
    if (g_after_hash_pass) g_after_hash_pass(source);
    const fs::path tmp = new_temp_path(root);
    // From here on every failure removes the temporary first.
    auto stored = [&]() -> Status {
      MORROWEN_TRY(in, open_source_path(source, nullptr));
      UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!out.valid()) return store_errno(errno);
      MORROWEN_TRY(digest, copy_to_temp(in.get(), out.get()));
      MORROWEN_TRY_STATUS(store_step(fsync_fd(out.get())));
      if (out.close() != 0) return store_errno(errno);
      in.reset();
      // The bytes copied are the ones stored: if the file changed since the hash pass, its new
      // content is what the moment records.
      h = hex_lower(digest.digest);
      size = digest.size;

      if (blob_exists(root, h)) {
        ::unlink(tmp.c_str());
        return {};
      }
      const fs::path blob = *blob_path(root, h);
      const fs::path shard = blob.parent_path();
      std::error_code ec;
      const bool created = fs::create_directories(shard, ec);
      if (ec) return store_errno(ec.value());
      if (::rename(tmp.c_str(), blob.c_str()) != 0) return store_errno(errno);

      // The blob's name lives in the shard folder, a new shard's name in the store root.
      ShardSync local;
      ShardSync& s = sync ? *sync : local;
      if (created) s.record(root);
      s.record(shard);
      if (!sync) MORROWEN_TRY_STATUS(store_step(local.flush()));
      return {};
    }();
    if (!stored.ok()) {
      ::unlink(tmp.c_str());
      return std::move(stored).error();
    }
  }

  StoredBlob out;
  // The picture or PDF is opened once more, as its content was: never through a link at its name.
  UniqueFd shown;
  if (has_thumbnail_kind(source.filename().native())) {
    if (auto opened = open_source_path(source, nullptr); opened.ok()) shown = std::move(opened).value();
  }
  out.thumb = make_thumbnail(shown.get(), source.filename().native(), h, thumbs);
  out.hash = std::move(h);
  out.size = size;
  return out;
}

BlobBatch::BlobBatch(fs::path root)
    : root_(std::move(root)),
      scratch_fd_(::open((root_ / kScratchFolderName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      scratch_errno_(scratch_fd_.valid() ? 0 : errno) {}

BlobBatch::~BlobBatch() {
  for (const Temp& t : temps_) {
    if (t.state != TempState::kInPlace) ::unlink(t.path.c_str());
  }
}

std::size_t BlobBatch::pending_count() const {
  std::lock_guard lock(mu_);
  return temps_.size();
}

bool BlobBatch::committed(std::size_t pending) const {
  std::lock_guard lock(mu_);
  return committed_ && pending < temps_.size() && temps_[pending].state == TempState::kInPlace;
}

BlobBatch::Staged BlobBatch::add_temp(fs::path tmp, std::string hash, std::uint64_t size) {
  std::lock_guard lock(mu_);
  // Another thread staged the same content meanwhile: keep one copy.
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) {
    ::unlink(tmp.c_str());
    return {std::move(hash), size, it->second};
  }
  const std::size_t index = temps_.size();
  temps_.push_back(Temp{std::move(tmp), hash});
  by_hash_.emplace(hash, index);
  return {std::move(hash), size, index};
}

Result<BlobBatch::Staged> BlobBatch::stage(const fs::path& source) {
  if (g_before_stage) MORROWEN_TRY_STATUS(g_before_stage(source));
  struct stat st {};
  MORROWEN_TRY(in, open_source_path(source, &st));
  return stage_open(in.get(), st);
}

Result<BlobBatch::Staged> BlobBatch::stage_at(int dir_fd, std::string_view rel) {
  if (g_before_stage) MORROWEN_TRY_STATUS(g_before_stage(fs::path(rel)));
  struct stat st {};
  MORROWEN_TRY(in, open_source_beneath(dir_fd, rel, &st));
  return stage_open(in.get(), st);
}

Result<BlobBatch::Staged> BlobBatch::stage_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::from_errno(errno);
  return stage_open(fd, st);
}

Result<BlobBatch::Staged> BlobBatch::stage_open(int in, const struct stat& st) {
  auto source_error = [](int err) { return is_resource_errno(err) ? store_errno(err) : Error::from_errno(err); };
  // Known content costs a read and a hash, and nothing else.
  auto known = [&](const std::string& h, std::uint64_t size) -> std::optional<Staged> {
    if (blob_exists(root_, h)) return Staged{h, size, std::nullopt};
    std::lock_guard lock(mu_);
    if (auto it = by_hash_.find(h); it != by_hash_.end()) return Staged{h, size, it->second};
    return std::nullopt;
  };

  const bool small = static_cast<std::uint64_t>(st.st_size) <= kStageWhole;
  // Mostly holes: one pass copies its data while it hashes; hashing its holes a second time would
  // cost more than the copy of its data that is wasted when the content is stored already.
  if (!small && mostly_holes(st)) return stage_copy(in, nullptr, 0, {});

  if (small) {
    std::uint8_t* buf = stage_buffer();
    const ssize_t got = read_up_to(in, buf, kStageWhole + 1);
    if (got < 0) return source_error(errno);
    const auto size = static_cast<std::size_t>(got);
    if (size <= kStageWhole) {
      // The whole file is in memory: the bytes hashed are the bytes written.
      Sha256 sha;
      sha.update(buf, size);
      std::string h = hex_lower(sha.finish());
      if (auto k = known(h, size)) return *k;
      return stage_copy(-1, buf, size, std::move(h));
    }
    // It grew past the limit since the walk: take the large-file path from the start.
    if (::lseek(in, 0, SEEK_SET) < 0) return source_error(errno);
  }

  MORROWEN_TRY(digest, hash_file(in));
  if (auto k = known(hex_lower(digest.digest), digest.size)) return *k;
  if (::lseek(in, 0, SEEK_SET) < 0) return source_error(errno);
  return stage_copy(in, nullptr, 0, {});
}

Result<BlobBatch::Staged> BlobBatch::stage_copy(int in, const std::uint8_t* data, std::size_t size,
                                                std::string hash) {
  fs::path tmp = new_temp_path(root_);
  std::uint64_t length = size;
  auto copied = [&]() -> Status {
    UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return store_errno(errno);
    if (in >= 0) {
      MORROWEN_TRY(digest, copy_to_temp(in, out.get()));
      hash = hex_lower(digest.digest);
      length = digest.size;
    } else {
      MORROWEN_TRY_STATUS(store_step(write_all(out.get(), data, size)));
    }
    // Start writing it out now, while the other files are read: the batch's syncfs then finds most
    // of the data on its way to the disk.
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (out.close() != 0) return store_errno(errno);
    return {};
  }();
  if (!copied.ok()) {
    ::unlink(tmp.c_str());
    return std::move(copied).error();
  }
  // The copy pass may have read other bytes than the hash pass: look again under their digest.
  if (in >= 0 && blob_exists(root_, hash)) {
    ::unlink(tmp.c_str());
    return Staged{std::move(hash), length, std::nullopt};
  }
  return add_temp(std::move(tmp), std::move(hash), length);
}

Status BlobBatch::commit(ShardSync& sync, unsigned threads) {
  std::lock_guard lock(mu_);
  committed_ = true;
  if (temps_.empty()) return {};
  make_durable(threads);
  const ShardErrors shards = make_shards(sync);
  give_names(shards, threads);
  return settle(sync);
}

void BlobBatch::drop(Temp& t, int err) {
  ::unlink(t.path.c_str());
  t.state = TempState::kFailed;
  t.err = err != 0 ? err : EIO;
}

// 1. Every temporary is whole and closed: make them durable. A few are fsynced one by one (on
// several threads), so a small moment does not wait for whatever else the file system has to
// write; more than that are covered by one syncfs.
void BlobBatch::make_durable(unsigned threads) {
  if (g_batch_sync || temps_.size() > kFsyncEachUpTo) {
    int durable = 0;
    if (!scratch_fd_.valid()) {
      durable = scratch_errno_;
    } else if (g_batch_sync) {
      durable = g_batch_sync(scratch_fd_.get()).ok() ? 0 : EIO;
    } else if (::syncfs(scratch_fd_.get()) != 0) {
      durable = errno;
    }
    for (Temp& t : temps_) {
      if (durable == 0) {
        t.state = TempState::kDurable;
      } else {
        drop(t, durable);
      }
    }
    return;
  }
  run_spread(temps_.size(), threads, [&](std::size_t i) {
    Temp& t = temps_[i];
    UniqueFd fd(::open(t.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return drop(t, errno);
    while (::fsync(fd.get()) != 0) {
      if (errno != EINTR) return drop(t, errno);
    }
    t.state = TempState::kDurable;
  });
}

// 2. The shard folders the batch needs, each created once.
BlobBatch::ShardErrors BlobBatch::make_shards(ShardSync& sync) {
  ShardErrors shards{};
  for (const Temp& t : temps_) {
    if (t.state != TempState::kDurable) continue;
    int& shard = shards[shard_of(t.hash)];
    if (shard != 0) continue;
    std::error_code ec;
    if (fs::create_directories(root_ / t.hash.substr(0, 2), ec)) sync.record(root_);
    shard = ec ? ec.value() : -1;
  }
  return shards;
}

// 3. The names, on several threads: a hard link from the shard folder, then the temporary's name
// removed. Unlike renames across folders, which the kernel serialises for the whole file system,
// links into different folders proceed side by side. A name that exists already means the content
// is there (a blob's name only ever holds its bytes). File systems without hard links get the
// rename store_file uses; any other failure of the link (a full disk, an I/O error) is the
// temporary's failure.
void BlobBatch::give_names(const ShardErrors& shards, unsigned threads) {
  run_spread(temps_.size(), temps_.size() >= 64 ? threads : 1, [&](std::size_t i) {
    Temp& t = temps_[i];
    if (t.state != TempState::kDurable) return;
    if (const int shard = shards[shard_of(t.hash)]; shard != -1) return drop(t, shard);
    const fs::path blob = root_ / t.hash.substr(0, 2) / t.hash;
    if (::link(t.path.c_str(), blob.c_str()) == 0) {
      t.named = true;
    } else if (errno != EEXIST) {
      if (!link_unsupported(errno)) return drop(t, errno);
      if (::rename(t.path.c_str(), blob.c_str()) != 0) return drop(t, errno);
      t.named = true;
      t.state = TempState::kInPlace;
      return;
    }
    ::unlink(t.path.c_str());
    t.state = TempState::kInPlace;
  });
}

Status BlobBatch::settle(ShardSync& sync) {
  int first = 0;
  for (const Temp& t : temps_) {
    if (t.named) sync.record(root_ / t.hash.substr(0, 2));
    if (t.state != TempState::kInPlace && first == 0) first = t.err != 0 ? t.err : EIO;
  }
  if (first != 0) return store_errno(first);
  return {};
}

Result<std::vector<fs::path>> list_shards(const fs::path& root) { return list_subfolders(root, kScratchFolderName); }

Result<std::uint64_t> stored_bytes(const fs::path& root) {
  std::uint64_t bytes = 0;
  MORROWEN_TRY(shards, list_shards(root));
  for (const auto& shard : shards) {
    UniqueDir dir = open_dir(shard);
    if (!dir.valid()) return Error::from_errno(errno);
    while (const dirent* e = dir.next()) {
      struct stat st {};
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (dir.error() != 0) return Error::from_errno(dir.error());
  }
  return bytes;
}

namespace store_testing {
void set_after_hash_pass(void (*hook)(const fs::path& source)) { g_after_hash_pass = hook; }
void set_before_stage(Status (*hook)(const fs::path& source)) { g_before_stage = hook; }
void set_batch_sync(Status (*hook)(int scratch_fd)) { g_batch_sync = hook; }
}  // namespace store_testing

}  // namespace morrowen
