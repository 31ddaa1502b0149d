#pragma once
// Runs part of a test as an ordinary user, so that permission cases (an unreadable file, a folder
// that cannot be listed, another user's file) behave the same when the suite runs as root.
//
// As an ordinary user the body runs in place. As root it runs in a child process that has dropped to
// uid and gid kOrdinaryUser with no supplementary groups; a failure inside the child fails the calling
// test (the child prints its own failures). Whatever the body needs to own it makes itself, or the
// caller hands it over first with hand_to_ordinary_user. A folder made as root for the test is
// private (0700), so the body cannot reach it otherwise.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

namespace morrowen::testing {

// "nobody" on Debian; any uid without privileges would do.
inline constexpr uid_t kOrdinaryUser = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

// Gives `p` and everything below it (links not followed) to kOrdinaryUser. Does nothing unless root.
inline void hand_to_ordinary_user(const std::filesystem::path& p) {
  if (!running_as_root()) return;
  ASSERT_EQ(::lchown(p.c_str(), kOrdinaryUser, kOrdinaryUser), 0) << p;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), kOrdinaryUser, kOrdinaryUser), 0) << it->path();
  }
  ASSERT_FALSE(ec) << ec.message();
}

inline void as_ordinary_user(const std::function<void()>& body) {
  if (!running_as_root()) {
    body();
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << "fork failed";
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0 ||
        ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0) {
      std::fprintf(stderr, "could not become uid %u\n", static_cast<unsigned>(kOrdinaryUser));
      std::_Exit(3);
    }
    body();
    std::fflush(nullptr);
    std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child running as uid " << kOrdinaryUser << " was killed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the part run as uid " << kOrdinaryUser << " failed (see its output above)";
}

}  // namespace morrowen::testing
