/*
 * Checks the opening and making of folders below a base descriptor, with symbolic links, dot names
 * and empty names refused along the way. The tests of BelowAFolder run twice, once with openat2
 * switched on and once with it off, and expect the same error numbers from both. A temporary tree
 * is the base, and open_below and make_dirs_below are given paths relative to it. Further tests
 * cover DirCache, which hands out folder descriptors by relative path, and split_last.
 */
#include "core/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  // The descriptor this iteration itself holds is listed as well. Both calls count it, so it drops
  // out when their results are compared.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Joins the name to itself with slashes only in between: a depth of 3 gives "level/level/level", a
// depth of 0 an empty string.
std::string chain(int depth, const std::string& name) {
  std::string rel;
  for (int i = 0; i < depth; ++i) rel += (i ? "/" : "") + name;
  return rel;
}

// Both ways of resolving: openat2 where the kernel has it, and name by name.
class BelowAFolder : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { dir_fd_testing::set_openat2(GetParam()); }
  // The switch outlives a single test, so it is turned on again for whatever runs next.
  void TearDown() override { dir_fd_testing::set_openat2(true); }
  TempDir root;
};

// A tree deeper than the descriptors the process may hold, under a path longer than PATH_MAX.
TEST_P(BelowAFolder, DeepTreeWithTwoDescriptorsAtMost) {
  auto base = open_folder(root.path());
  ASSERT_TRUE(base.ok());
  const std::string rel = chain(1100, "level");  // 6,599 bytes
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int before = open_descriptors();
  struct rlimit low = old;
  // Sixteen spare descriptors cannot hold 1,100 levels at once, so a walk that kept each level
  // open would fail.
  low.rlim_cur = static_cast<rlim_t>(before + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  OpenedDir made = make_dirs_below(base->get(), rel);
  OpenedDir opened = open_below(base->get(), rel);
  // Results go into plain values and are checked only once the old limit is back, since a check
  // that needs a descriptor, or leaves early, would otherwise act under the low one.
  const int created = made.err;
  const int reopened = opened.err;
  bool file_made = false;
  if (opened.ok()) {
    const int fd = ::openat(opened.fd.get(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    file_made = fd >= 0;
    if (fd >= 0) ::close(fd);
  }
  // Both descriptors have to be closed before the count, or the comparison with the earlier one
  // would report them as leaked.
  made.fd.reset();
  opened.fd.reset();
  const int after = open_descriptors();
  ::setrlimit(RLIMIT_NOFILE, &old);

  EXPECT_EQ(created, 0) << std::strerror(created);
  EXPECT_EQ(reopened, 0) << std::strerror(reopened);
  EXPECT_TRUE(file_made);
  EXPECT_EQ(after, before);
}

TEST_P(BelowAFolder, RefusalsByKind) {
  write_file(root / "a" / "file", "x");
  fs::create_directories(root / "a" / "b" / "c");
  fs::create_directory_symlink(root / "a" / "b", root / "a" / "link");
  fs::create_directory_symlink("/", root / "a" / "b" / "up");
  auto base = open_folder(root.path());
  ASSERT_TRUE(base.ok());
  // A link is refused even when it leads to a folder inside the base, as "a/link" does, and
  // whether it comes last or midway. The empty path stands for the base itself.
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
    // Making folders would succeed for the missing paths and so change what later rows find. That
    // is tried once, after the loop.
    if (c.err != ENOENT) {
      EXPECT_EQ(make_dirs_below(base->get(), c.rel).err, c.err) << c.rel;
    }
  }
  // Nothing was created through the links, nor beside the refused paths.
  EXPECT_FALSE(fs::exists(root / "a" / "b" / "c" / "c"));
  EXPECT_TRUE(make_dirs_below(base->get(), "a/missing/c").ok());
  EXPECT_TRUE(fs::is_directory(root / "a" / "missing" / "c"));
}

INSTANTIATE_TEST_SUITE_P(Resolving, BelowAFolder, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "openat2" : "NameByName"; });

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
  // With false a missing folder is an error; the same path with true is created.
  EXPECT_EQ(cache.get(base->get(), "new/one", false).err, ENOENT);
  EXPECT_TRUE(cache.get(base->get(), "new/one", true).ok());
  EXPECT_TRUE(fs::is_directory(root / "new" / "one"));
}

TEST(SplitLast, FolderAndName) {
  EXPECT_EQ(split_last("a/b/c"), (std::pair<std::string_view, std::string_view>{"a/b", "c"}));
  EXPECT_EQ(split_last("c"), (std::pair<std::string_view, std::string_view>{"", "c"}));
}

}  // namespace
}  // namespace morrowen
