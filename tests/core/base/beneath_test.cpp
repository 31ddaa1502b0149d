#include "core/base/beneath.h"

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
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/reach_folder.h"
#include "support/as_user.h"
#include "support/deep_tree.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;
using testing::TempDir;
using testing::write_file;

// A folder with a path longer than one system call takes, links pointing out of it, and a file
// that must never be reached through them.
struct Tree {
  TempDir dir;
  fs::path root = dir / "root";
  std::string long_dir;  // relative path of a directory 9,000 bytes deep into the tree
  Tree() {
    write_file(root / "a/b/c.txt", "c");
    write_file(dir / "outside/secret.txt", "secret");
    fs::create_directory_symlink(dir / "outside", root / "a/dirlink");
    fs::create_symlink(dir / "outside/secret.txt", root / "a/filelink");
    const std::string name(250, 'n');
    testing::make_deep_chain(root, 36, name, [](int level) {
      return level == 36 ? std::vector<std::pair<std::string, std::string>>{{"deep.txt", "deep"}}
                         : std::vector<std::pair<std::string, std::string>>{};
    });
    long_dir = testing::chain_path(36, name);
  }
  ~Tree() { testing::remove_deep_chain(root, std::string(250, 'n')); }
};

// Runs the cases; answers a description of each one that went otherwise.
std::vector<std::string> open_cases(const Tree& t) {
  std::vector<std::string> wrong;
  const UniqueFd root(::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    std::string rel;
    std::string content;  // empty: must fail
    int error = 0;
  };
  const std::vector<Case> cases{
      {"a/b/c.txt", "c"},
      {t.long_dir + "/deep.txt", "deep"},
      {"a/dirlink/secret.txt", "", ELOOP},
      {"a/filelink", "", ELOOP},
      {"a/b/../../a/b/c.txt", "", EINVAL},
      {"../root/a/b/c.txt", "", EINVAL},
      {"/a/b/c.txt", "", EINVAL},
      {"a//b/c.txt", "", EINVAL},
      {std::string("a/b/c.txt\0/x", 12), "", EINVAL},
      {"a/b/missing", "", ENOENT},
      {"a/b/c.txt/x", "", ENOTDIR},
  };
  for (const Case& c : cases) {
    const std::string shown = c.rel.size() > 60 ? c.rel.substr(c.rel.size() - 40) : c.rel;
    errno = 0;
    const UniqueFd fd = open_beneath(root.get(), c.rel, O_RDONLY);
    const int err = errno;
    if (c.content.empty()) {
      if (fd.valid()) wrong.push_back(shown + ": opened");
      if (!fd.valid() && err != c.error) wrong.push_back(shown + ": " + std::strerror(err));
    } else if (!fd.valid()) {
      wrong.push_back(shown + ": " + std::strerror(err));
    } else {
      char buf[16] = {};
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) != c.content) wrong.push_back(shown + ": content");
    }
  }

  // The parent of a deep item, and of a one-component path, with the last name.
  std::string name;
  struct stat st {};
  UniqueFd parent = open_parent_beneath(root.get(), t.long_dir + "/deep.txt", &name);
  if (!parent.valid() || name != "deep.txt" || ::fstatat(parent.get(), name.c_str(), &st, 0) != 0 ||
      st.st_size != 4) {
    wrong.push_back("parent of the deep file");
  }
  parent = open_parent_beneath(root.get(), "a", &name, O_RDONLY);
  if (!parent.valid() || name != "a" || ::fstatat(parent.get(), "a", &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
    wrong.push_back("parent of a one-component path");
  }
  if (open_parent_beneath(root.get(), "a/dirlink/secret.txt", &name).valid()) wrong.push_back("parent through a link");

  // Creating with a mode, deep in the tree.
  const UniqueFd made = open_beneath(root.get(), t.long_dir + "/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!made.valid() || ::fstat(made.get(), &st) != 0 || (st.st_mode & 0777) != 0600) {
    wrong.push_back("created with its mode");
  }
  return wrong;
}

// Both ways of resolving: openat2 where the kernel has it, and name by name.
class Resolving : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { beneath_testing::set_openat2(GetParam()); }
  void TearDown() override { beneath_testing::set_openat2(true); }
};

TEST_P(Resolving, OpensBelowTheFolderOnlyWithoutLinksAtAnyLength) {
  Tree t;
  const int before = testing::open_descriptors();
  EXPECT_EQ(open_cases(t), std::vector<std::string>{});
  EXPECT_EQ(testing::open_descriptors(), before) << "a descriptor was left open";
}

// A tree deeper than the descriptors the process may hold, under a path longer than PATH_MAX.
TEST_P(Resolving, DeepTreeWithTwoDescriptorsAtMost) {
  TempDir root;
  auto base = open_folder(root.path());
  ASSERT_TRUE(base.ok());
  const std::string rel = testing::chain_path(1100, "level");  // 6,599 bytes
  const int before = testing::open_descriptors();
  int created = 0;
  int reopened = 0;
  bool file_made = false;
  {
    testing::DescriptorLimit low(testing::limit_leaving(16));
    OpenedDir made = make_dirs_below(base->get(), rel);
    OpenedDir opened = open_below(base->get(), rel);
    created = made.err;
    reopened = opened.err;
    file_made = opened.ok() &&
                UniqueFd(::openat(opened.fd.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).valid();
  }
  EXPECT_EQ(created, 0) << std::strerror(created);
  EXPECT_EQ(reopened, 0) << std::strerror(reopened);
  EXPECT_TRUE(file_made);
  EXPECT_EQ(testing::open_descriptors(), before);
  testing::remove_deep_chain(root.path(), "level");
}

TEST_P(Resolving, FolderRefusalsByKind) {
  TempDir root;
  write_file(root / "a" / "file", "x");
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directory_symlink(root / "a" / "b", root / "a" / "link");
  fs::create_directory_symlink("/", root / "a" / "b" / "up");
  auto base = open_folder(root.path());
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* rel;
    int err;
  } cases[] = {
      {"a/b/c", 0},         {"a", 0},           {"", 0},
      {"a/link", ELOOP},    {"a/link/c", ELOOP}, {"a/b/up", ELOOP}, {"a/b/up/tmp", ELOOP},
      {"a/missing", ENOENT}, {"a/missing/c", ENOENT},
      {"a/file", ENOTDIR},  {"a/file/c", ENOTDIR},
      {"a/../a", EINVAL},   {"..", EINVAL},      {"a/./b", EINVAL}, {"a//b", EINVAL}, {"/tmp", EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_below(base->get(), c.rel).err, c.err) << c.rel;
    if (c.err != ENOENT) {
      EXPECT_EQ(make_dirs_below(base->get(), c.rel).err, c.err) << c.rel;
    }
  }
  // Nothing was created through the links, nor beside the refused paths.
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "c" / "c"));
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "b"));
  EXPECT_TRUE(make_dirs_below(base->get(), "a/missing/c").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "missing" / "c"));
}

INSTANTIATE_TEST_SUITE_P(Beneath, Resolving, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "NameByName"; });

// A kernel without openat2 (or a sandbox that refuses it) is found out by the first call, and the
// same answers come from opening one component at a time.
TEST(Beneath, SameAnswersWhereTheKernelRefusesOpenat2) {
  Tree t;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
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
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no seccomp filter here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "");
}

TEST(DirCache, KeepsTheLastFolderAndOpensAnotherOnDemand) {
  TempDir root;
  fs::create_directories(root / "x" / "y");
  fs::create_directories(root / "z");
  auto base = open_folder(root.path());
  ASSERT_TRUE(base.ok());
  DirCache cache;
  const int first = cache.get(base->get(), "x/y", false).fd.get();
  EXPECT_EQ(cache.get(base->get(), "x/y", false).fd.get(), first);
  EXPECT_TRUE(cache.get(base->get(), "z", false).ok());
  EXPECT_EQ(cache.get(base->get(), "new/one", false).err, ENOENT);
  EXPECT_TRUE(cache.get(base->get(), "new/one", true).ok());
  EXPECT_TRUE(fs::is_directory(root / "new" / "one"));
}

// A kept folder is answered by get_in_place only while it is still the one at its path below the
// base, reached without a link; otherwise the path is opened anew, and answers what is there now.
TEST(DirCache, GetInPlaceLetsGoOfAFolderThatLeftItsPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& away)> change;
    bool in_place;
    int err;  // of get_in_place afterwards
  } cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, true, 0},
      {"renamed away", [](const fs::path& r, const fs::path& a) { fs::rename(r / "x" / "y", a); }, false, ENOENT},
      {"a folder on the way renamed away", [](const fs::path& r, const fs::path& a) { fs::rename(r / "x", a); }, false,
       ENOENT},
      {"a link to it in its place",
       [](const fs::path& r, const fs::path& a) {
         fs::rename(r / "x" / "y", a);
         fs::create_directory_symlink(a, r / "x" / "y");
       },
       false, ELOOP},
      {"another folder in its place",
       [](const fs::path& r, const fs::path& a) {
         fs::rename(r / "x" / "y", a);
         fs::create_directory(r / "x" / "y");
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / "x" / "y");
    auto base = open_folder(root);
    ASSERT_TRUE(base.ok());
    DirCache cache;
    ASSERT_TRUE(cache.get_in_place(base->get(), "x/y", false).ok());
    const int kept = cache.get_in_place(base->get(), "x/y", false).fd.get();
    c.change(root, t / "away");
    EXPECT_EQ(cache.in_place(base->get()), c.in_place);
    const OpenedDir& now = cache.get_in_place(base->get(), "x/y", false);
    EXPECT_EQ(now.err, c.err);
    if (c.in_place) {
      EXPECT_EQ(now.fd.get(), kept);
    }
    if (now.ok()) {
      struct stat got {}, there {};
      ASSERT_EQ(::fstat(now.fd.get(), &got), 0);
      ASSERT_EQ(::lstat((root / "x" / "y").c_str(), &there), 0);
      EXPECT_EQ(got.st_ino, there.st_ino);
      EXPECT_TRUE(cache.in_place(base->get()));
    }
  }
}

TEST(DirCache, GetInPlaceMakesAFolderThatLeftAnew) {
  TempDir t;
  fs::create_directories(t / "root" / "x");
  auto base = open_folder(t / "root");
  ASSERT_TRUE(base.ok());
  DirCache cache;
  ASSERT_TRUE(cache.get_in_place(base->get(), "x", true).ok());
  fs::rename(t / "root" / "x", t / "away");
  ASSERT_TRUE(cache.get_in_place(base->get(), "x", true).ok());
  EXPECT_TRUE(fs::is_directory(t / "root" / "x"));
  EXPECT_TRUE(cache.in_place(base->get()));
  // The base itself has no path below the base to leave.
  EXPECT_TRUE(cache.get_in_place(base->get(), "", false).ok());
  EXPECT_TRUE(cache.in_place(base->get()));
}

// Folders a job makes are private until it is done with them; then each gets its bits, but only while
// it is still the folder made at its path: a folder that was there before, one put in place of a
// folder made, and whatever a link in its place leads to keep their bits. A set-group-ID bit a
// folder took from its parent stays, so what is made in it later keeps the parent's group.
TEST(MadeFolders, GetTheirBitsOnlyWhereTheyStillAre) {
  auto bits = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<mode_t>(st.st_mode & 07777);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& away)> change;
    mode_t b_after;      // old/a/b, or what stands at its path
    mode_t c_after;      // c, or what a link at its path leads to
  } cases[] = {
      {"left alone", [](const fs::path&, const fs::path&) {}, 0555, 0500},
      {"another folder in place of one made",
       [](const fs::path& r, const fs::path& a) {
         fs::rename(r / "old" / "a" / "b", a);
         fs::create_directory(r / "old" / "a" / "b");
         ::chmod((r / "old" / "a" / "b").c_str(), 0775);
       },
       0775, 0500},
      {"a link in place of one made",
       [](const fs::path& r, const fs::path& a) {
         fs::create_directory(a);
         ::chmod(a.c_str(), 0711);
         fs::remove(r / "c");
         fs::create_directory_symlink(a, r / "c");
       },
       0555, 0711},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path root = t / "root";
    fs::create_directories(root / "old");
    ASSERT_EQ(::chmod((root / "old").c_str(), 0751), 0);
    fs::create_directories(root / "shared");
    ASSERT_EQ(::chmod((root / "shared").c_str(), 02770), 0);
    auto base = open_folder(root);
    ASSERT_TRUE(base.ok());
    MadeFolders made;
    for (const char* rel : {"old/a/b", "c", "shared/x"}) ASSERT_TRUE(make_dirs_below(base->get(), rel, &made).ok());
    for (const char* rel : {"old/a", "old/a/b", "c"}) EXPECT_EQ(bits(root / rel), 0700u) << rel;
    c.change(root, t / "away");
    made.finish(base->get(), [](std::string_view rel) -> std::uint32_t {
      return rel == "old/a" ? 0750 : rel == "old/a/b" ? 0555 : rel == "c" ? 0500 : 0750;
    });
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(bits(root / "old"), 0751u);
    EXPECT_EQ(bits(root / "old" / "a"), 0750u);
    EXPECT_EQ(bits(root / "old" / "a" / "b"), c.b_after);
    EXPECT_EQ(bits(fs::canonical(root / "c")), c.c_after);
    EXPECT_EQ(bits(root / "shared" / "x"), 02750u);
    if (fs::exists(t / "away") && !fs::is_symlink(root / "c")) {
      EXPECT_EQ(bits(t / "away"), 0700u) << "the folder that left keeps what it had";
    }
  }
}

// A protected folder is reached from "/" following only the links that the process's user or root
// owns. Another user's link, at the folder's name or anywhere above it, leads nowhere: the
// folder is missing, whatever the link points to. The owners differ only for an ordinary user, so
// the cases run as one (kOrdinaryUser) over links that root hands to each owner.
TEST(ReachFolder, FollowsOnlyTheLinksOfTheUserAndOfRoot) {
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to give links to other users";
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  const fs::path real = t / "real";
  fs::create_directories(real / "proj");
  write_file(real / "file", "not a folder");
  // Open to the ordinary user whatever the umask.
  for (const fs::path& p : {real, real / "proj"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  constexpr uid_t kRoot = 0;
  constexpr uid_t kSelf = testing::kOrdinaryUser;
  constexpr uid_t kOther = 4242;
  auto link = [&](const std::string& name, const std::string& to, uid_t owner) {
    fs::create_symlink(to, t / name);
    ASSERT_EQ(::lchown((t / name).c_str(), owner, owner), 0) << name;
  };
  link("own", (real / "proj").string(), kSelf);
  link("sys", (real / "proj").string(), kRoot);
  link("other", (real / "proj").string(), kOther);
  link("other_above", real.string(), kOther);
  link("own_to_other", "other", kSelf);          // relative, to another user's link
  link("rel", "real/./proj", kSelf);             // relative, from the link's folder
  link("up", "real/proj/../proj", kSelf);        // ".." up from the folder reached
  link("sys_to_own", (t / "own").string(), kRoot);
  link("dangling", "real/missing", kSelf);
  link("to_file", "real/file", kSelf);
  link("loop", "loop", kSelf);
  // Chains of kMaxLinks links, and of one more.
  for (int i = 1; i <= kMaxLinks; ++i) {
    link("ok" + std::to_string(i), i == kMaxLinks ? "real/proj" : "ok" + std::to_string(i + 1), kSelf);
    link("long" + std::to_string(i), "long" + std::to_string(i + 1), kSelf);
  }
  link("long" + std::to_string(kMaxLinks + 1), "real/proj", kSelf);

  struct stat want {};
  ASSERT_EQ(::stat((real / "proj").c_str(), &want), 0);
  testing::as_ordinary_user([&] {
    struct Case {
      std::string path;  // below t
      int err;           // 0: reaches real/proj
      bool others_link;
    } cases[] = {
        {"real/proj", 0, false},       {"own", 0, false},        {"sys", 0, false},
        {"rel", 0, false},             {"up", 0, false},         {"sys_to_own", 0, false},
        {"own/../proj", 0, false},     {"ok1", 0, false},        {"other", EACCES, true},
        {"other_above/proj", EACCES, true},                      {"other/..", EACCES, true},
        {"own_to_other", EACCES, true}, {"dangling", ENOENT, false}, {"to_file", ENOTDIR, false},
        {"real/file", ENOTDIR, false}, {"real/file/x", ENOTDIR, false}, {"real/none", ENOENT, false},
        {"loop", ELOOP, false},        {"long1", ELOOP, false},
    };
    for (const Case& c : cases) {
      const ReachedFolder r = reach_folder((t / c.path).native());
      EXPECT_EQ(r.err, c.err) << c.path << ": " << std::strerror(r.err);
      EXPECT_EQ(r.others_link, c.others_link) << c.path;
      struct stat got {};
      if (c.err == 0 && r.ok() && ::fstat(r.fd.get(), &got) == 0) {
        EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << c.path << ": another folder";
      }
      EXPECT_EQ(open_folder(t / c.path).ok(), c.err == 0) << c.path;
    }
    // A folder behind another user's link is gone, in the words of a missing folder.
    auto gone = open_folder(t / "other");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "the folder isn’t there any more — was it moved or renamed?");
    EXPECT_EQ(gone.error().code(), ErrorCode::kNotFound);
  });
  // Run as root, an ordinary user's link is another user's.
  EXPECT_TRUE(reach_folder((t / "own").native()).others_link);
  EXPECT_TRUE(reach_folder((t / "sys").native()).ok());
}

// Missing folders of the path are made, each in the folder reached so far and judged by the same
// rule once made; nothing is made through another user's link, nor at the end of a link's target.
TEST(ReachFolder, MakesTheMissingFoldersOfThePathOnly) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "mine");
  fs::create_directory_symlink(t / "real" / "absent", t / "dangling");

  ReachedFolder made = reach_folder((t / "mine" / "a" / "b").native(), WhenMissing::kMake);
  ASSERT_TRUE(made.ok()) << std::strerror(made.err);
  EXPECT_TRUE(fs::is_directory(t / "real" / "a" / "b"));
  EXPECT_EQ(reach_folder((t / "dangling" / "c").native(), WhenMissing::kMake).err, ENOENT);
  EXPECT_FALSE(fs::exists(t / "real" / "absent"));
  EXPECT_EQ(reach_folder((t / "new" / "x").native()).err, ENOENT);
  EXPECT_FALSE(fs::exists(t / "new"));

  if (!testing::running_as_root()) return;
  fs::create_directories(t / "victim");
  fs::create_directory_symlink(t / "victim", t / "theirs");
  ASSERT_EQ(::lchown((t / "theirs").c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser), 0);
  const ReachedFolder refused = reach_folder((t / "theirs" / "Desktop").native(), WhenMissing::kMake);
  EXPECT_FALSE(refused.ok());
  EXPECT_TRUE(refused.others_link);
  EXPECT_TRUE(fs::is_empty(t / "victim"));
}

}  // namespace
}  // namespace morrowen
