// The codes errors carry: which OS and SQLite failures each stands for, and that a code survives
// what is done to an error on its way up while its texts stay as they were.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/base/error.h"
#include "core/index/sqlite.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

using testing::TempDir;

TEST(ErrorCodes, FromErrno) {
  const struct {
    int err;
    ErrorCode code;
  } cases[] = {
      {ENOENT, ErrorCode::kNotFound},  {EACCES, ErrorCode::kDenied},   {EPERM, ErrorCode::kDenied},
      {EBUSY, ErrorCode::kBusy},       {EAGAIN, ErrorCode::kBusy},     {EWOULDBLOCK, ErrorCode::kBusy},
      {ENOSPC, ErrorCode::kNoSpace},   {EDQUOT, ErrorCode::kNoSpace},  {EIO, ErrorCode::kOther},
      {EEXIST, ErrorCode::kOther},     {ENOTDIR, ErrorCode::kOther},   {EROFS, ErrorCode::kOther},
      {EMFILE, ErrorCode::kOther},     {0, ErrorCode::kOther},         {99999, ErrorCode::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(code_for_errno(c.err), c.code);
    EXPECT_EQ(Error::from_errno(c.err).code(), c.code);
    // Put in context, as callers do on the way up: the text moves into the causes, the code stays.
    const Error e = Error::from_errno(c.err, "open \"a\"").context("the folder");
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.message(), "the folder");
    ASSERT_EQ(e.causes().size(), 2u);
    EXPECT_EQ(e.causes()[1], Error::from_errno(c.err).message());
  }
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error("a text alone").code(), ErrorCode::kOther);

  // Another code for the same error: its texts untouched.
  const Error marked = Error::from_errno(ENOSPC, "write").with_code(ErrorCode::kStoreFailed);
  EXPECT_EQ(marked.code(), ErrorCode::kStoreFailed);
  EXPECT_EQ(marked.full(), "write: No space left on device (os error 28)");
}

TEST(ErrorCodes, FromSqliteResultCodes) {
  const struct {
    int rc;
    ErrorCode code;
  } cases[] = {
      {SQLITE_BUSY, ErrorCode::kBusy},
      {SQLITE_BUSY_SNAPSHOT, ErrorCode::kBusy},
      {SQLITE_LOCKED, ErrorCode::kBusy},
      {SQLITE_LOCKED_SHAREDCACHE, ErrorCode::kBusy},
      {SQLITE_FULL, ErrorCode::kNoSpace},
      {SQLITE_ERROR, ErrorCode::kOther},
      {SQLITE_IOERR, ErrorCode::kOther},
      {SQLITE_IOERR_NOMEM, ErrorCode::kOther},
      {SQLITE_CORRUPT, ErrorCode::kOther},
      {SQLITE_CANTOPEN, ErrorCode::kOther},
      {SQLITE_CONSTRAINT_UNIQUE, ErrorCode::kOther},
      {SQLITE_READONLY, ErrorCode::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rc);
    EXPECT_EQ(code_for_sqlite(c.rc), c.code);
  }
}

// The codes as real failures of the database bring them: a writer kept out by another, a database
// at its size limit, and a failure that is neither.
TEST(ErrorCodes, SqliteFailuresCarryTheirCode) {
  TempDir dir;
  const auto path = dir / "db.sqlite";
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  auto a = Db::open(path, flags);
  auto b = Db::open(path, flags);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(a->exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)").ok());

  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE").ok());
  const Status kept_out = b->exec("BEGIN IMMEDIATE");  // no busy timeout: answered at once
  ASSERT_FALSE(kept_out.ok());
  EXPECT_EQ(kept_out.error().code(), ErrorCode::kBusy);
  EXPECT_EQ(kept_out.error().message(), "database is locked");
  ASSERT_TRUE(a->exec("ROLLBACK").ok());

  ASSERT_TRUE(a->exec("INSERT INTO t VALUES(1, NULL)").ok());
  const Status twice = a->exec("INSERT INTO t VALUES(1, NULL)");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code(), ErrorCode::kOther);

  ASSERT_TRUE(a->exec("PRAGMA max_page_count = 4").ok());
  const Status full = a->exec("INSERT INTO t VALUES(2, zeroblob(100000))");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().code(), ErrorCode::kNoSpace);
  EXPECT_EQ(full.error().message(), "database or disk is full");

  auto missing = Db::open(dir / "no such folder" / "db.sqlite", flags);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kOther);
}

}  // namespace
}  // namespace morrowen
