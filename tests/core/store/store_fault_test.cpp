// A failing or full data disk: every store failure fails the moment with the system's error and
// records nothing, while a file of the folder that cannot be read keeps its previous entry. Run
// under the fault shim (see support/fault_injection.h).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/jobs/restore_jobs.h"
#include "core/restore/restore.h"
#include "core/moments/snapshot.h"
#include "core/store/store.h"
#include "support/blob_helpers.h"
#include "support/fault_injection.h"
#include "support/moments.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::InjectedFaults;
using testing::names_in;
using testing::read_file;
using testing::sha256_hex;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;
using testing::noise;
using testing::write_sparse;
using testing::sparse_bytes;

constexpr const char* kNoSpace = "No space left on device (os error 28)";
constexpr const char* kIoError = "Input/output error (os error 5)";

// One protected folder over a data folder of its own.
struct Scene {
  TestApp t;
  TempDir work;
  fs::path folder = work / "proj";
  std::int64_t folder_id = 0;

  Scene() {
    fs::create_directories(folder);
    folder_id = testing::insert_test_folder(*t.db(), folder.string(), now_ms());
  }
  Result<std::int64_t> take() { return take_snapshot(t.app, folder_id, "manual", std::nullopt); }
  std::int64_t moments() {
    auto db = t.db();
    auto st = db->prepare("SELECT COUNT(*) FROM snapshots");
    EXPECT_TRUE(*st->step());
    return *st->col_int(0);
  }
  EntryMap entries(std::int64_t id) {
    auto db = t.db();
    return *load_entries(*db, id);
  }
};

enum class Content { kSmall, kOne, kLarge, kSparse, kMany, kSpread };

// New content for the second moment; answers each new file's bytes by relative path.
std::vector<std::pair<std::string, std::string>> add_content(const fs::path& folder, Content c) {
  std::vector<std::pair<std::string, std::string>> files;
  auto add = [&](const std::string& rel, std::string bytes) {
    write_file(folder / rel, bytes);
    files.emplace_back(rel, std::move(bytes));
  };
  switch (c) {
    case Content::kSmall:
      add("base.txt", "the first moment's only file, edited");
      add("new/a.txt", "alpha");
      add("new/b.txt", "beta");
      break;
    case Content::kOne:
      add("one.txt", "one new file");
      break;
    case Content::kLarge:
      add("large.bin", noise(2u << 20, 7));
      break;
    case Content::kSparse: {
      const std::vector<std::pair<off_t, std::string>> chunks{{0, "head"}, {(off_t{12} << 20) + 5, "middle"}};
      write_sparse(folder / "sparse.img", off_t{16} << 20, chunks);
      files.emplace_back("sparse.img", sparse_bytes(off_t{16} << 20, chunks));
      break;
    }
    case Content::kMany:
      for (int i = 0; i < 70; ++i) add("many/" + std::to_string(i), "many " + std::to_string(i));
      break;
    case Content::kSpread:
      for (int i = 0; i < 20; ++i) add("spread/" + std::to_string(i), "spread " + std::to_string(i));
      break;
  }
  return files;
}

// Every way the store can fail to take new content. The moment fails with the system's text and
// records nothing; no temporary stays behind; once the disk is well again the next moment stores
// everything. `message` empty: the fault is one the store works around, and the moment succeeds.
TEST(StoreFaults, EveryStoreFailureFailsTheMomentAndRecordsNothing) {
  ASSERT_TRUE(testing::fault_shim_loaded());
  struct Case {
    const char* name;
    Content content;
    const char* calls;
    bool in_shard;  // the fault only in the shard folder of the one new file (kOne)
    const char* message;
  } cases[] = {
      {"copy of small files, disk full", Content::kSmall, "write=ENOSPC", false, kNoSpace},
      {"copy of a large file, I/O error", Content::kLarge, "write=EIO", false, kIoError},
      {"copy of a sparse file's data", Content::kSparse, "pwrite=ENOSPC", false, kNoSpace},
      {"length of a sparse copy", Content::kSparse, "ftruncate=EIO", false, kIoError},
      {"fsync of a few new files", Content::kSmall, "fsync=EIO", false, kIoError},
      {"syncfs of many new files", Content::kMany, "syncfs=EIO", false, kIoError},
      {"new shard folder", Content::kSmall, "mkdir=ENOSPC", false, kNoSpace},
      {"link into the shard", Content::kSmall, "link=EIO", false, kIoError},
      {"rename where links are refused", Content::kSmall, "link=EPERM,rename=EIO", false, kIoError},
      {"links refused, the rename names", Content::kSmall, "link=EPERM", false, ""},
      {"sync of the shard folder", Content::kOne, "fsync=EIO", true, kIoError},
      {"syncfs of many shard folders", Content::kSpread, "syncfs=EIO", false, kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    write_file(s.folder / "base.txt", "the first moment's only file");
    ASSERT_TRUE(s.take().ok());
    const std::int64_t before = s.moments();
    const auto files = add_content(s.folder, c.content);

    fs::path fault_dir = s.t.dirs.store;
    if (c.in_shard) fault_dir /= sha256_hex(files.front().second).substr(0, 2);
    Result<std::int64_t> r = Error("not taken");
    {
      InjectedFaults faults(fault_dir, c.calls);
      r = s.take();
    }
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(s.moments(), before + 1);
    } else {
      EXPECT_FALSE(r.ok());
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), c.message);
      }
      EXPECT_EQ(s.moments(), before) << "nothing recorded";
    }
    EXPECT_TRUE(names_in(s.t.dirs.store / "tmp").empty()) << "no temporary left";

    auto next = s.take();
    if (!next.ok()) {
      ADD_FAILURE() << "the next moment failed: " << next.error().message();
      continue;
    }
    const EntryMap m = s.entries(*next);
    for (const auto& [rel, bytes] : files) {
      ASSERT_EQ(m.count(rel), 1u) << rel;
      EXPECT_EQ(m.at(rel).hash, sha256_hex(bytes)) << rel;
      EXPECT_EQ(m.at(rel).size, static_cast<std::int64_t>(bytes.size())) << rel;
      EXPECT_EQ(sha256_hex(read_file(*blob_path(s.t.dirs.store, sha256_hex(bytes)))), sha256_hex(bytes)) << rel;
    }
  }
}

// A file of the folder that cannot be read is the file's trouble, not the store's: the moment is
// recorded, the file with its previous entry (or without it when it had none).
TEST(StoreFaults, UnreadableSourceKeepsThePreviousEntry) {
  ASSERT_TRUE(testing::fault_shim_loaded());
  struct Case {
    const char* name;
    const char* calls;
    bool sparse;
  } cases[] = {
      {"read of a small file", "read=EIO", false},
      {"read of a sparse file's data", "pread=EIO", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    auto write_version = [&](const std::string& rel, const std::string& v) {
      if (c.sparse) {
        write_sparse(s.folder / rel, off_t{8} << 20, {{off_t{1} << 20, v}});
      } else {
        write_file(s.folder / rel, v);
      }
    };
    write_version("file", "first version");
    auto first = s.take();
    ASSERT_TRUE(first.ok());
    write_version("file", "second version, longer");
    write_version("fresh.txt", "never readable");
    Result<std::int64_t> r = Error("not taken");
    {
      InjectedFaults faults(s.folder, c.calls);
      r = s.take();
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    const EntryMap m = s.entries(*r);
    EXPECT_EQ(m.at("file").hash, s.entries(*first).at("file").hash);
    EXPECT_EQ(m.at("file").size, s.entries(*first).at("file").size);
    EXPECT_EQ(m.count("fresh.txt"), 0u);
  }
}

// A put-back or go-back whose safety moment cannot be recorded (the store cannot take the newest
// edit) changes nothing, and its one line says so with the system's reason: the page shows that
// line alone.
TEST(StoreFaults, ARestoreWhoseSafetyMomentFailsChangesNothingAndSaysWhy) {
  ASSERT_TRUE(testing::fault_shim_loaded());
  enum class Job { kPutBackOver, kPutBackDelete, kGoBack };
  struct Case {
    const char* name;
    Job job;
    const char* calls;
    const char* reason;
  } cases[] = {
      {"put-back over the edit, disk full", Job::kPutBackOver, "write=ENOSPC", kNoSpace},
      {"put-back deleting a new file, disk full", Job::kPutBackDelete, "write=ENOSPC", kNoSpace},
      {"go-back, disk full", Job::kGoBack, "write=ENOSPC", kNoSpace},
      {"go-back, failed sync", Job::kGoBack, "fsync=EIO", kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s;
    write_file(s.folder / "a.txt", "the version in the moment");
    auto m1 = s.take();
    ASSERT_TRUE(m1.ok());
    write_file(s.folder / "a.txt", "the newest edit, not stored yet");
    write_file(s.folder / "new.txt", "a new file, not stored yet");
    const std::int64_t before = s.moments();

    Status r;
    {
      InjectedFaults faults(s.t.dirs.store, c.calls);
      switch (c.job) {
        case Job::kPutBackOver:
          if (auto out = restore_one_file(*s.t.state, *m1, "a.txt"); !out.ok()) r = std::move(out).error();
          break;
        case Job::kPutBackDelete:
          if (auto out = restore_one_file(*s.t.state, *m1, "new.txt"); !out.ok()) r = std::move(out).error();
          break;
        case Job::kGoBack:
          if (auto out = rewind_to_snapshot(*s.t.state, *m1); !out.ok()) r = std::move(out).error();
          break;
      }
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              std::string("the current version couldn’t be saved first, so nothing was changed: ") + c.reason);
    EXPECT_EQ(read_file(s.folder / "a.txt"), "the newest edit, not stored yet");
    EXPECT_EQ(read_file(s.folder / "new.txt"), "a new file, not stored yet");
    EXPECT_EQ(s.moments(), before) << "no safety moment";
  }
}

// store_file says whose fault a failure was: the store's failures carry kStoreFailed, the
// source's keep the code of their OS error.
TEST(StoreFileFaults, SaysWhoseFaultAFailureWas) {
  ASSERT_TRUE(testing::fault_shim_loaded());
  TempDir dir;
  const fs::path root = dir / "store";
  fs::create_directories(root / "tmp");
  write_file(dir / "src/f.txt", "content for the store");
  struct Case {
    const char* name;
    const char* calls;
    bool in_source;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"disk full", "write=ENOSPC", false, ErrorCode::kStoreFailed, kNoSpace},
      {"failed fsync", "fsync=EIO", false, ErrorCode::kStoreFailed, kIoError},
      {"failed rename", "rename=EIO", false, ErrorCode::kStoreFailed, kIoError},
      {"unreadable source", "read=EIO", true, ErrorCode::kOther, kIoError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<StoredBlob> r = Error("not stored");
    {
      InjectedFaults faults(c.in_source ? dir / "src" : root, c.calls);
      r = store_file(dir / "src/f.txt", root, dir / "thumbs");
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_TRUE(names_in(root / "tmp").empty());
    EXPECT_FALSE(blob_exists(root, sha256_hex("content for the store")));
  }
}

}  // namespace
}  // namespace morrowen
