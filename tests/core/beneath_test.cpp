/*
 * Checks opening files below a folder given by descriptor, where the relative path may be longer
 * than the kernel takes in one call and no link may be followed. A single table of cases,
 * open_cases, runs twice: once directly, and once in a child process whose seccomp filter makes
 * openat2 fail. It returns its findings as text, because the child can only hand them to the
 * parent through a pipe. Each run needs its own Tree, since the cases create a file in it.
 */
#include "core/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/deep_tree.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Only a component that is exactly "." or ".." is refused, so "a/..b" and "..." are ordinary
// names. Empty components are refused too, which rules out a leading, trailing or doubled slash.
TEST(Beneath, PlainRelativePaths) {
  struct Case {
    const char* path;
    bool plain;
  } cases[] = {
      {"a", true},        {"a/b/c.txt", true}, {".hidden", true}, {"a/..b", true},  {"...", true},
      {"", false},        {"/a", false},       {"a/", false},     {"a//b", false},  {".", false},
      {"..", false},      {"./a", false},      {"a/.", false},    {"a/../b", false}, {"a/./b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_relative_path(c.path), c.plain) << '"' << c.path << '"';
}

// Separates running into a limit of the process or system from an answer about the file itself,
// such as a missing entry or a refused link.
TEST(Beneath, ResourceErrors) {
  for (int err : {EMFILE, ENFILE, ENOMEM, ENAMETOOLONG}) EXPECT_TRUE(is_resource_errno(err)) << err;
  for (int err : {ENOENT, EACCES, ELOOP, ENOTDIR, EIO, ENOSPC}) EXPECT_FALSE(is_resource_errno(err)) << err;
}

// A folder with a path longer than one system call takes, links pointing out of it, and a file
// that must never be reached through them.
struct Tree {
  // Must stay the first member: root is initialised from it, and members are initialised in order
  // of declaration.
  TempDir dir;
  fs::path root = dir / "root";
  std::string long_dir;  // relative path of a directory 9,000 bytes deep into the tree
  Tree() {
    write_file(root / "a/b/c.txt", "c");
    write_file(dir / "outside/secret.txt", "secret");
    fs::create_directory_symlink(dir / "outside", root / "a/dirlink");
    fs::create_symlink(dir / "outside/secret.txt", root / "a/filelink");
    // 250 bytes stays under the usual limit of 255 for one name, while 36 levels joined by slashes
    // give 36 * 250 + 35 = 9,035 bytes, more than the 4,096 of PATH_MAX.
    const std::string name(250, 'n');
    // The callback names the files to put at each level; only the deepest folder gets one.
    testing::make_deep_chain(root, 36, name, [](int level) {
      return level == 36 ? std::vector<std::pair<std::string, std::string>>{{"deep.txt", "deep"}}
                         : std::vector<std::pair<std::string, std::string>>{};
    });
    for (int i = 0; i < 36; ++i) long_dir += (i ? "/" : "") + name;
  }
  // The body of a destructor runs before the members are destroyed, so the deep chain is gone by
  // the time TempDir removes the rest.
  ~Tree() { testing::remove_deep_chain(root, std::string(250, 'n')); }
};

// Runs the cases; answers a description of each one that went otherwise.
std::vector<std::string> open_cases(const Tree& t) {
  std::vector<std::string> wrong;
  const int root = ::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct Case {
    std::string rel;
    std::string content;  // empty: must fail
    // The errno values accepted for a failure. A link in the middle of a path has two, because
    // opening it with O_NOFOLLOW and O_DIRECTORY gives ENOTDIR, while a lookup that forbids links
    // gives ELOOP.
    std::set<int> errors;
  };
  const std::vector<Case> cases{
      {"a/b/c.txt", "c", {}},
      {t.long_dir + "/deep.txt", "deep", {}},
      {"a/dirlink/secret.txt", "", {ELOOP, ENOTDIR}},
      {"a/filelink", "", {ELOOP}},
      {"a/b/../../a/b/c.txt", "", {EINVAL}},
      {"../root/a/b/c.txt", "", {EINVAL}},
      {"/a/b/c.txt", "", {EINVAL}},
      {"a//b/c.txt", "", {EINVAL}},
      {"a/b/missing", "", {ENOENT}},
      {"a/b/c.txt/x", "", {ENOTDIR}},
  };
  for (const Case& c : cases) {
    // Keeps the last 40 characters of a long path, which is the end that tells the cases apart.
    const std::string shown = c.rel.size() > 60 ? c.rel.substr(c.rel.size() - 40) : c.rel;
    errno = 0;
    const int fd = open_beneath(root, c.rel, O_RDONLY);
    // Saved at once, since the string work and calls below may change errno.
    const int err = errno;
    if (c.content.empty()) {
      if (fd >= 0) wrong.push_back(shown + ": opened");
      if (fd < 0 && c.errors.count(err) == 0) wrong.push_back(shown + ": " + std::strerror(err));
    } else if (fd < 0) {
      wrong.push_back(shown + ": " + std::strerror(err));
    } else {
      char buf[16] = {};
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) != c.content) wrong.push_back(shown + ": content");
    }
    if (fd >= 0) ::close(fd);
  }

  // The parent of a deep item, and of a one-component path, with the last name.
  std::string name;
  int parent = open_parent_beneath(root, t.long_dir + "/deep.txt", &name);
  struct stat st {};
  // The returned descriptor and name must work together in fstatat; 4 is the size of the file's
  // content, "deep".
  if (parent < 0 || name != "deep.txt" || ::fstatat(parent, name.c_str(), &st, 0) != 0 || st.st_size != 4) {
    wrong.push_back("parent of the deep file");
  }
  if (parent >= 0) ::close(parent);
  parent = open_parent_beneath(root, "a", &name, O_RDONLY);
  // For a path of one component the parent is the root folder itself, so "a" must be found
  // directly in it.
  if (parent < 0 || name != "a" || ::fstatat(parent, "a", &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    wrong.push_back("parent of a one-component path");
  }
  if (parent >= 0) ::close(parent);
  if (open_parent_beneath(root, "a/dirlink/secret.txt", &name) >= 0) wrong.push_back("parent through a link");

  // Creating with a mode, deep in the tree.
  const int made = open_beneath(root, t.long_dir + "/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  // 0600 gives nothing to group or others, so a common umask such as 022 leaves it unchanged.
  // O_EXCL makes a second run on the same tree fail.
  if (made < 0 || ::fstat(made, &st) != 0 || (st.st_mode & 0777) != 0600) wrong.push_back("created with its mode");
  if (made >= 0) ::close(made);
  ::close(root);
  return wrong;
}

TEST(Beneath, OpensBelowTheFolderOnlyWithoutLinksAtAnyLength) {
  Tree t;
  // Counted after the tree is built, so that only descriptors opened by the cases can make a
  // difference.
  const int before = testing::open_descriptors();
  EXPECT_EQ(open_cases(t), std::vector<std::string>{});
  EXPECT_EQ(testing::open_descriptors(), before) << "a descriptor was left open";
}

// Where the kernel has no openat2 (or a sandbox refuses it), the same answers come from opening
// one component at a time.
TEST(Beneath, SameAnswersWithoutOpenat2) {
  Tree t;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A seccomp filter cannot be taken off again, so it goes into a child. The child leaves through
  // _exit, which runs no destructors, and the tree is therefore removed by the parent alone.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // Loads the system call number and compares it with openat2. On a match the jump skips 0
    // statements and reaches the ENOSYS answer; otherwise it skips 1 and the call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order of the two calls matters.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      ::_exit(100);
    }
    std::string report;
    for (const std::string& w : open_cases(t)) report += w + "\n";
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string report;
  char buf[512];
  // Ends when no write end is left open, which is why the parent closes its own copy first.
  // Reading before waitpid also keeps the child from blocking on a full pipe while the parent
  // waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The child exits with 100 only if the filter could not be installed, so a system without
  // seccomp skips the test instead of failing it.
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace morrowen
