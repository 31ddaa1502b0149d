#include "core/base/hashing.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/base/base_fd.h"

namespace morrowen {
namespace {

// Pieces small enough to stay in the core's own cache between the read that fills them and the hash
// that consumes them: with 1 MiB pieces every byte makes an extra trip to memory.
constexpr std::size_t kPiece = std::size_t{128} << 10;
// Below this a mapping costs more (set-up, faults, unmapping) than the copy it saves.
constexpr off_t kMapFrom = off_t{1} << 20;
// From this size on, the copy pass hashes on a helper thread.
constexpr off_t kPipelineFrom = off_t{8} << 20;
constexpr int kPipelineSlots = 4;
constexpr off_t kWritebackStep = off_t{8} << 20;

const EVP_MD* sha256_md() {
  // Fetched once: an implicit fetch on every init costs a provider look-up.
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

std::uint8_t* piece_buffer() {
  thread_local std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[kPiece]);
  return buf.get();
}

// Reads from the current offset to the end of the file into the hash; answers the bytes read.
Result<std::uint64_t> hash_rest(int fd, Sha256& sha) {
  std::uint8_t* buf = piece_buffer();
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t r = read_some(fd, buf, kPiece);
    if (r < 0) return Error::from_errno(errno);
    if (r == 0) return total;
    sha.update(buf, static_cast<std::size_t>(r));
    total += static_cast<std::uint64_t>(r);
  }
}

// What a hole hashes as. Never written: a hole's bytes are not read from the file.
const std::uint8_t kZeros[kPiece] = {};

void hash_zeros(Sha256& sha, off_t n) {
  while (n > 0) {
    const auto k = static_cast<std::size_t>(std::min<off_t>(n, static_cast<off_t>(kPiece)));
    sha.update(kZeros, k);
    n -= static_cast<off_t>(k);
  }
}

// A failure of the copy's target: the disk's fault rather than the file's.
Error target_error(Error e, bool* target_failed) {
  if (target_failed) *target_failed = true;
  return e;
}

// Hashes the file open at `src` from its start, reading only its data (SEEK_DATA / SEEK_HOLE): each
// hole is hashed as zeros from memory. With `dst` >= 0 the data is also written to `dst` at the same
// offsets and `dst` gets the file's length by ftruncate, so its holes stay holes. A file cut short
// meanwhile ends the pass where its data ends.
Result<FileDigest> pass_extents(int src, int dst, bool* target_failed) {
  Sha256 sha;
  std::uint8_t* buf = piece_buffer();
  off_t pos = 0;
  for (;;) {
    const off_t data = ::lseek(src, pos, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return Error::from_errno(errno);
      // No data at or after pos: the file ends here, or in a hole.
      struct stat st {};
      if (::fstat(src, &st) != 0) return Error::from_errno(errno);
      if (st.st_size > pos) {
        hash_zeros(sha, st.st_size - pos);
        pos = st.st_size;
      }
      break;
    }
    hash_zeros(sha, data - pos);
    pos = data;
    const off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) {
      if (errno == ENXIO) break;  // cut short since the data was found
      return Error::from_errno(errno);
    }
    bool cut_short = false;
    while (pos < hole) {
      const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(kPiece)));
      const ssize_t r = pread_some(src, buf, want, pos);
      if (r < 0) return Error::from_errno(errno);
      if (r == 0) {
        cut_short = true;
        break;
      }
      sha.update(buf, static_cast<std::size_t>(r));
      if (dst >= 0) {
        auto w = pwrite_all(dst, buf, static_cast<std::size_t>(r), pos);
        if (!w.ok()) return target_error(std::move(w).error(), target_failed);
      }
      pos += r;
    }
    if (cut_short) break;
  }
  if (dst >= 0 && ::ftruncate(dst, pos) != 0) return target_error(Error::from_errno(errno), target_failed);
  return FileDigest{sha.finish(), static_cast<std::uint64_t>(pos)};
}

// ---------------------------------------------------------------------------------------------
// A mapped file that shrinks while it is read raises SIGBUS at the first page past its new end.
// The hash pass installs a handler that, only on a thread inside a guarded read, jumps back out of
// the read; any other SIGBUS goes to the handler that was there before (or the default action).

thread_local sigjmp_buf* t_sigbus_jump = nullptr;
struct sigaction g_previous_sigbus;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* jump = t_sigbus_jump) siglongjmp(*jump, 1);
  const struct sigaction& prev = g_previous_sigbus;
  if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
    prev.sa_sigaction(sig, info, context);
  } else if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
  } else {
    // Returning repeats the faulting access, which now ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
  }
}

bool sigbus_guard_ready() {
  static const bool ready = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &g_previous_sigbus) == 0;
  }();
  return ready;
}

// Hashes the first `size` bytes through a mapping. False when the mapping could not be made or the
// file shrank meanwhile (the hash is then unusable).
bool hash_mapped(int fd, std::size_t size, Sha256& sha) {
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  ::madvise(map, size, MADV_SEQUENTIAL);
  const auto* bytes = static_cast<const std::uint8_t*>(map);
  // Only plain data lives between sigsetjmp and a possible jump: no destructor can be skipped.
  sigjmp_buf jump;
  volatile bool faulted = false;
  if (sigsetjmp(jump, 1) == 0) {
    t_sigbus_jump = &jump;
    for (std::size_t off = 0; off < size; off += std::min(kPiece * 8, size - off)) {
      sha.update(bytes + off, std::min(kPiece * 8, size - off));
    }
  } else {
    faulted = true;
  }
  t_sigbus_jump = nullptr;
  ::munmap(map, size);
  return !faulted;
}

// ---------------------------------------------------------------------------------------------

// Hashes pieces on a helper thread, in the order they are handed over.
class HashWorker {
 public:
  HashWorker() : thread_([this] { run(); }) {}
  ~HashWorker() { stop(); }
  HashWorker(const HashWorker&) = delete;
  HashWorker& operator=(const HashWorker&) = delete;

  // The piece must stay untouched until wait_below says it has been hashed.
  void submit(const std::uint8_t* p, std::size_t n) {
    std::lock_guard lock(m_);
    queue_[(head_ + queued_) % kPipelineSlots] = {p, n};
    ++queued_;
    cv_.notify_all();
  }
  // Waits until fewer than `n` pieces are queued or being hashed.
  void wait_below(int n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return queued_ < n; });
  }
  Sha256Digest finish() {
    stop();
    return sha_.finish();
  }

 private:
  struct Piece {
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;
  };
  void stop() {
    {
      std::lock_guard lock(m_);
      done_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return queued_ > 0 || done_; });
      if (queued_ == 0) return;
      const Piece piece = queue_[head_];
      lock.unlock();
      sha_.update(piece.p, piece.n);
      lock.lock();
      head_ = (head_ + 1) % kPipelineSlots;
      --queued_;
      cv_.notify_all();
    }
  }

  Sha256 sha_;
  std::mutex m_;
  std::condition_variable cv_;
  Piece queue_[kPipelineSlots];
  int head_ = 0;
  int queued_ = 0;
  bool done_ = false;
  std::thread thread_;  // last: started once everything above exists
};

Result<FileDigest> copy_and_hash_pipelined(int src, int dst, bool* target_failed) {
  std::unique_ptr<std::uint8_t[]> buffers(new std::uint8_t[kPiece * kPipelineSlots]);
  HashWorker worker;  // destroyed (joined) before the buffers
  off_t written = 0;
  off_t flushed = 0;
  for (int slot = 0;; slot = (slot + 1) % kPipelineSlots) {
    // The slot about to be refilled was handed over kPipelineSlots pieces ago.
    worker.wait_below(kPipelineSlots);
    std::uint8_t* buf = buffers.get() + static_cast<std::size_t>(slot) * kPiece;
    const ssize_t r = read_some(src, buf, kPiece);
    if (r < 0) return Error::from_errno(errno);
    if (r == 0) break;
    if (auto w = write_all(dst, buf, static_cast<std::size_t>(r)); !w.ok()) {
      return target_error(std::move(w).error(), target_failed);
    }
    worker.submit(buf, static_cast<std::size_t>(r));
    written += static_cast<off_t>(r);
    // Start writing back what is complete, so the disk works while the rest is hashed and the
    // final fsync finds most of the file on its way already.
    if (written - flushed >= kWritebackStep) {
      ::sync_file_range(dst, flushed, written - flushed, SYNC_FILE_RANGE_WRITE);
      flushed = written;
    }
  }
  return FileDigest{worker.finish(), static_cast<std::uint64_t>(written)};
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t n) {
  if (n && EVP_DigestUpdate(ctx_, data, n) != 1) std::abort();
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != d.size()) std::abort();
  return d;
}

bool has_holes(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size;
}

bool mostly_holes(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size > 0 && st.st_blocks * 512 * 2 <= st.st_size;
}

Result<FileDigest> hash_file(int fd) {
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (known && has_holes(st)) return pass_extents(fd, -1, nullptr);
  if (known && S_ISREG(st.st_mode) && st.st_size >= kMapFrom && sigbus_guard_ready()) {
    const auto size = static_cast<std::size_t>(st.st_size);
    Sha256 sha;
    if (hash_mapped(fd, size, sha)) {
      // Whatever was appended since the size was taken.
      if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return Error::from_errno(errno);
      MORROWEN_TRY(more, hash_rest(fd, sha));
      return FileDigest{sha.finish(), size + more};
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) return Error::from_errno(errno);
  }
  Sha256 sha;
  MORROWEN_TRY(size, hash_rest(fd, sha));
  return FileDigest{sha.finish(), size};
}

Result<FileDigest> copy_and_hash(int src, int dst, bool* target_failed) {
  struct stat st {};
  const bool known = ::fstat(src, &st) == 0;
  if (known && has_holes(st)) return pass_extents(src, dst, target_failed);
  if (known && st.st_size >= kPipelineFrom) return copy_and_hash_pipelined(src, dst, target_failed);
  Sha256 sha;
  std::uint8_t* buf = piece_buffer();
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t r = read_some(src, buf, kPiece);
    if (r < 0) return Error::from_errno(errno);
    if (r == 0) break;
    if (auto w = write_all(dst, buf, static_cast<std::size_t>(r)); !w.ok()) {
      return target_error(std::move(w).error(), target_failed);
    }
    sha.update(buf, static_cast<std::size_t>(r));
    total += static_cast<std::uint64_t>(r);
  }
  return FileDigest{sha.finish(), total};
}

}  // namespace morrowen
