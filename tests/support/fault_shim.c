// A preloaded library that makes chosen system calls fail for files under one folder: a full or
// failing disk on demand, for tests of what the store does then.
//
// Set in the environment (read at every call, so a test can switch faults on and off while it
// runs, as long as no other thread is working at that moment):
//   MORROWEN_FAULT_DIR  the folder (absolute, without a trailing "/"); only calls on paths inside
//                       it, or on descriptors of files inside it, can fail
//   MORROWEN_FAULT      a comma-separated list of call=error, error a name (ENOSPC, EIO, EDQUOT,
//                       EROFS, EPERM, EXDEV, EACCES, EMFILE, ENFILE, ENOMEM, ENAMETOOLONG) or a
//                       number: "write=ENOSPC,fsync=EIO"
// Calls that can be made to fail: write, pwrite, pwrite64, ftruncate, ftruncate64, fsync,
// fdatasync, syncfs, copy_file_range (by the target descriptor), read, pread, pread64, link,
// linkat, rename, renameat, renameat2, mkdir, mkdirat (by either path), readdir (by the listed
// folder: the folder itself inside the fault folder, or the fault folder itself).
//
// The tests check that the shim is there through the symbol morrowen_fault_shim_present.

#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

int morrowen_fault_shim_present = 1;

static int errno_named(const char* s, size_t n) {
  static const struct {
    const char* name;
    int value;
  } names[] = {
      {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EDQUOT", EDQUOT}, {"EROFS", EROFS},
      {"EPERM", EPERM},   {"EXDEV", EXDEV},   {"EACCES", EACCES}, {"EMFILE", EMFILE},
      {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM}, {"ENAMETOOLONG", ENAMETOOLONG},
  };
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strlen(names[i].name) == n && strncmp(names[i].name, s, n) == 0) return names[i].value;
  }
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return EIO;
    v = v * 10 + (s[i] - '0');
  }
  return v > 0 ? v : EIO;
}

// The error configured for `call`, or 0.
static int configured(const char* call) {
  const char* list = getenv("MORROWEN_FAULT");
  if (!list || !getenv("MORROWEN_FAULT_DIR")) return 0;
  const size_t call_len = strlen(call);
  for (const char* p = list; *p;) {
    const char* end = strchr(p, ',');
    if (!end) end = p + strlen(p);
    const char* eq = memchr(p, '=', (size_t)(end - p));
    if (eq && (size_t)(eq - p) == call_len && strncmp(p, call, call_len) == 0) {
      return errno_named(eq + 1, (size_t)(end - eq - 1));
    }
    p = *end ? end + 1 : end;
  }
  return 0;
}

static int inside(const char* path) {
  const char* dir = getenv("MORROWEN_FAULT_DIR");
  if (!dir || !path) return 0;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int path_of_fd(int fd, char* out, size_t size) {
  char link[64];
  if (fd == AT_FDCWD) return getcwd(out, size) ? 0 : -1;
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return -1;
  out[n] = '\0';
  return 0;
}

// The error for `call` on the descriptor, or 0.
static int fault_fd(const char* call, int fd) {
  const int err = configured(call);
  if (!err) return 0;
  char path[PATH_MAX];
  return path_of_fd(fd, path, sizeof path) == 0 && inside(path) ? err : 0;
}

// The error for `call` on a path relative to a directory descriptor, or 0.
static int fault_at(const char* call, int dir_fd, const char* path) {
  const int err = configured(call);
  if (!err || !path) return 0;
  if (path[0] == '/') return inside(path) ? err : 0;
  char full[PATH_MAX * 2];
  if (path_of_fd(dir_fd, full, PATH_MAX) != 0) return 0;
  strncat(full, "/", sizeof full - strlen(full) - 1);
  strncat(full, path, sizeof full - strlen(full) - 1);
  return inside(full) ? err : 0;
}

// The error for `call` on either of two paths (a link's or a rename's), or 0.
static int fault_either(const char* call, int from_dir, const char* from, int to_dir, const char* to) {
  const int err = fault_at(call, from_dir, from);
  return err ? err : fault_at(call, to_dir, to);
}

// The next definition of the call (libc's), looked up once.
#define REAL(name)                                                           \
  ({                                                                         \
    static __typeof__(&name) real_;                                          \
    if (!real_) real_ = (__typeof__(&name))dlsym(RTLD_NEXT, #name);          \
    real_;                                                                   \
  })
#define FAIL_IF(err) \
  do {               \
    const int e_ = (err); \
    if (e_) {        \
      errno = e_;    \
      return -1;     \
    }                \
  } while (0)

ssize_t write(int fd, const void* buf, size_t n) {
  FAIL_IF(fault_fd("write", fd));
  return REAL(write)(fd, buf, n);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  FAIL_IF(fault_fd("pwrite", fd));
  return REAL(pwrite)(fd, buf, n, at);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  FAIL_IF(fault_fd("pwrite", fd));
  return REAL(pwrite64)(fd, buf, n, at);
}
ssize_t read(int fd, void* buf, size_t n) {
  FAIL_IF(fault_fd("read", fd));
  return REAL(read)(fd, buf, n);
}
ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  FAIL_IF(fault_fd("pread", fd));
  return REAL(pread)(fd, buf, n, at);
}
ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
  FAIL_IF(fault_fd("pread", fd));
  return REAL(pread64)(fd, buf, n, at);
}
int ftruncate(int fd, off_t size) {
  FAIL_IF(fault_fd("ftruncate", fd));
  return REAL(ftruncate)(fd, size);
}
int ftruncate64(int fd, off64_t size) {
  FAIL_IF(fault_fd("ftruncate", fd));
  return REAL(ftruncate64)(fd, size);
}
int fsync(int fd) {
  FAIL_IF(fault_fd("fsync", fd));
  return REAL(fsync)(fd);
}
int fdatasync(int fd) {
  FAIL_IF(fault_fd("fdatasync", fd));
  return REAL(fdatasync)(fd);
}
int syncfs(int fd) {
  FAIL_IF(fault_fd("syncfs", fd));
  return REAL(syncfs)(fd);
}
ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t n, unsigned flags) {
  FAIL_IF(fault_fd("copy_file_range", out));
  return REAL(copy_file_range)(in, in_off, out, out_off, n, flags);
}
int link(const char* from, const char* to) {
  FAIL_IF(fault_either("link", AT_FDCWD, from, AT_FDCWD, to));
  return REAL(link)(from, to);
}
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  FAIL_IF(fault_either("linkat", from_dir, from, to_dir, to));
  return REAL(linkat)(from_dir, from, to_dir, to, flags);
}
int rename(const char* from, const char* to) {
  FAIL_IF(fault_either("rename", AT_FDCWD, from, AT_FDCWD, to));
  return REAL(rename)(from, to);
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_IF(fault_either("renameat", from_dir, from, to_dir, to));
  return REAL(renameat)(from_dir, from, to_dir, to);
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  FAIL_IF(fault_either("renameat2", from_dir, from, to_dir, to));
  return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}
int mkdir(const char* path, mode_t mode) {
  FAIL_IF(fault_at("mkdir", AT_FDCWD, path));
  return REAL(mkdir)(path, mode);
}
int mkdirat(int dir, const char* path, mode_t mode) {
  FAIL_IF(fault_at("mkdirat", dir, path));
  return REAL(mkdirat)(dir, path, mode);
}
struct dirent* readdir(DIR* d) {
  const int err = fault_fd("readdir", dirfd(d));
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(readdir)(d);
}
struct dirent64* readdir64(DIR* d) {
  const int err = fault_fd("readdir", dirfd(d));
  if (err) {
    errno = err;
    return NULL;
  }
  return REAL(readdir64)(d);
}
