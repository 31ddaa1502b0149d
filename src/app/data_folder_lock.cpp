#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/base_fd.h"
#include "core/index/data_folder.h"

namespace morrowen {

namespace fs = std::filesystem;

namespace {

// The lock files this process holds, by device and inode. Their descriptors stay open until the
// process ends, which is what keeps the locks.
struct Held {
  dev_t dev;
  ino_t ino;
};
std::mutex g_held_mutex;
std::vector<Held> g_held;

// The pid the holder wrote: the leading decimal number of the file; none while it is not there yet.
std::optional<long> holder_pid(int fd) {
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  ssize_t i = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9' && pid < 100'000'000; ++i) pid = pid * 10 + (buf[i] - '0');
  if (i == 0 || pid <= 0 || (i < n && buf[i] != '\n')) return std::nullopt;
  return pid;
}

}  // namespace

Status lock_data_folder(const fs::path& data) {
  MORROWEN_TRY(folder, open_data_folder(data));
  MORROWEN_TRY(fd, open_own_file_at(folder.get(), kLockFileName, data / kLockFileName, O_RDWR));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);

  std::lock_guard<std::mutex> guard(g_held_mutex);
  for (const Held& h : g_held) {
    if (h.dev == st.st_dev && h.ino == st.st_ino) return {};  // a second descriptor would be refused by our own lock
  }
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) return Error::from_errno(errno);
    // The holder writes its pid right after it takes the lock; a start racing ours may not have yet.
    std::optional<long> pid = holder_pid(fd.get());
    for (int i = 0; i < 50 && !pid; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      pid = holder_pid(fd.get());
    }
    std::string text = "another Morrowen is using " + data.string();
    if (pid) text += " (pid " + std::to_string(*pid) + ")";
    return Error(ErrorCode::kHeldByAnother, std::move(text));
  }

  // Ours. The pid goes over the old one and the file is then cut to its length, so a reader finds a
  // whole pid at the start at every moment (the previous holder's until the write lands). A failed
  // write only costs the pid in a later refusal; the lock is what counts.
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
    (void)::ftruncate(fd.get(), static_cast<off_t>(text.size()));
  g_held.push_back({st.st_dev, st.st_ino});
  (void)fd.release();  // held open for the rest of the process: that is the lock
  return {};
}

bool is_data_folder_busy(const Error& e) { return e.code() == ErrorCode::kHeldByAnother; }

}  // namespace morrowen
