// Folders whose listing fails part way, under the fault shim (see support/fault_injection.h): every
// reader answers the failure, none takes the folder for an empty one.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/base_dir.h"
#include "core/store/blob_restore.h"
#include "core/moments/retention.h"
#include "core/store/store.h"
#include "core/moments/walk.h"
#include "support/blob_helpers.h"
#include "support/fault_injection.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::InjectedFaults;
using testing::TestApp;
using testing::write_file;

// Turns results of different types into one comparable value: the error's message, or nullopt on
// success. This lets a single table hold readers with unrelated return types.
template <typename T>
std::optional<std::string> error_of(const Result<T>& r) {
  if (r.ok()) return std::nullopt;
  return r.error().message();
}

// One stored content, one quarantined file and a small tree, so that each reader in the tests has
// a folder with something in it to miss.
struct Listings {
  TestApp t;
  std::string hash;
  fs::path shard;
  fs::path quarantine;
  fs::path tree;
  Listings() {
    write_file(t.home / "source", "listed");
    auto stored = store_file(t.home / "source", t.dirs.store, t.dirs.thumbs);
    // A fatal assertion cannot be used in a constructor, so a failed store is only recorded here
    // and the next line falls back to an empty hash.
    EXPECT_TRUE(stored.ok());
    hash = stored.ok() ? stored->hash : "";
    // A content lives in a folder named after the first two characters of its hash: "ab12..." is
    // found under "ab".
    shard = t.dirs.store / hash.substr(0, 2);
    quarantine = quarantine_folder(t.dirs.store);
    write_file(quarantine / std::string(64, 'a'), "quarantined by an earlier build");
    tree = t.home / "tree";
    write_file(tree / "sub" / "f.txt", "f");
  }
};

// Each reader runs twice on the same folders, first with readdir failing and then without the
// fault. The second run shows that the error came from the fault and not from the fixture.
TEST(ListingFaults, AFailedReadIsAnErrorEverywhere) {
  // Without the shim no readdir call would fail, and the cases below would report misleading
  // mismatches.
  ASSERT_TRUE(testing::fault_shim_loaded());
  Listings l;
  // The whole message is compared, so a reader has to pass the errno text on as its outermost
  // message. Wrapping it with context() would change the message and fail the case.
  const std::string eio = Error::from_errno(EIO).message();
  struct Case {
    const char* name;
    fs::path folder;  // where readdir fails
    std::function<std::optional<std::string>()> run;
  } cases[] = {
      {"names", l.shard, [&] { return error_of(read_dir_names(l.shard)); }},
      {"quarantine", l.quarantine, [&] { return error_of(quarantined_blobs_missing(l.t.dirs.store)); }},
      {"damaged contents", l.quarantine, [&] { return error_of(DamagedBlobs::load(*l.t.db(), l.t.dirs.store)); }},
      {"set-aside copies", l.shard, [&] { return error_of(set_aside_copies(l.t.dirs.store, l.hash)); }},
      {"shards", l.t.dirs.store, [&] { return error_of(list_shards(l.t.dirs.store)); }},
      {"sweep", l.shard, [&] { return error_of(sweep_blobs(l.t.dirs.store, ReferencedHashes{})); }},
      {"storage usage", l.shard, [&] { return error_of(compute_storage_usage(l.t.app)); }},
      {"walk", l.tree / "sub",
       [&]() -> std::optional<std::string> {
         // walk_tree reports failures through its second callback instead of a returned error, so
         // this adapter keeps the message. The variable is local to each run, which lets the run
         // without the fault answer nullopt.
         std::optional<std::string> err;
         walk_tree(
             l.tree, [](const WalkItem&) { return WalkStep::kContinue; },
             [&](std::string_view rel, const Error& e) {
               // The callback gets the path relative to the walked root: "sub", not the full path
               // of the folder.
               EXPECT_EQ(rel, "sub");
               err = e.message();
             });
         return err;
       }},
  };
  for (const Case& c : cases) {
    {
      // The fault lasts as long as this object, so the inner block must close before the run that
      // expects success.
      InjectedFaults faults(c.folder, "readdir=EIO");
      EXPECT_EQ(c.run(), eio) << c.name;
    }
    EXPECT_EQ(c.run(), std::nullopt) << c.name << ", without the fault";
  }
}

// A content whole in the store again keeps its record while its copies set aside cannot be listed,
// so none of them is left behind for good; the next look clears both.
TEST(ListingFaults, TheRecordOfADamagedContentStaysUntilItsCopiesCanBeListed) {
  ASSERT_TRUE(testing::fault_shim_loaded());
  Listings l;
  // Copies set aside sit beside the content in its shard folder, under the hash plus a suffix. A
  // failed listing of the shard therefore hides them.
  const fs::path aside = l.shard / (l.hash + ".damaged");
  write_file(aside, "damaged copy");
  // Queries the table anew at each call, so the same lambda shows the state before and after a
  // load.
  auto records = [&] { return *l.t.db()->query_int("SELECT COUNT(*) FROM damaged_blobs"); };
  ASSERT_TRUE(record_damaged_blobs(*l.t.db(), {l.hash}).ok());
  {
    InjectedFaults faults(l.shard, "readdir=EIO");
    // The load itself succeeds here, unlike in the case above where the quarantine folder fails:
    // an unreadable shard only postpones the cleanup of this one record.
    ASSERT_TRUE(DamagedBlobs::load(*l.t.db(), l.t.dirs.store).ok());
  }
  EXPECT_EQ(records(), 1);
  EXPECT_TRUE(fs::exists(aside));
  // With the listing working again, the same call finds the content whole and removes both the
  // copy and its record.
  ASSERT_TRUE(DamagedBlobs::load(*l.t.db(), l.t.dirs.store).ok());
  EXPECT_EQ(records(), 0);
  EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
}  // namespace morrowen
