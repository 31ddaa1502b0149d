// The data folder's lock refused: the start tells that refusal apart from every other failure by
// its code, whatever the texts of the others say.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "app/data_folder_lock.h"
#include "core/index/sqlite.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

using testing::TempDir;

// Another holder is stood in for by a lock this test takes on the file itself (a second open file,
// which flock treats as another holder) after writing a pid into it.
TEST(DataFolderLock, ARefusalIsToldByItsCode) {
  TempDir dir;
  const auto data = dir / "data";
  testing::write_file(data / "lock", "4242\n");
  const int holder = ::open((data / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  const Status refused = lock_data_folder(data);
  ::close(holder);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "another Morrowen is using " + data.string() + " (pid 4242)");
  EXPECT_EQ(refused.error().code(), ErrorCode::kHeldByAnother);
  EXPECT_TRUE(is_data_folder_busy(refused.error()));
  EXPECT_EQ(testing::read_file(data / "lock"), "4242\n") << "a refused call changes nothing";

  // Other failures of a start, busy ones included, are not the refusal, nor is its text alone.
  EXPECT_FALSE(is_data_folder_busy(Error::from_errno(EWOULDBLOCK)));
  EXPECT_FALSE(is_data_folder_busy(Error(ErrorCode::kBusy, "database is locked")));
  EXPECT_FALSE(is_data_folder_busy(Error(refused.error().message())));
}

}  // namespace
}  // namespace morrowen
