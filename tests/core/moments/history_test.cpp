/*
 * Checks how a path's stored moments become the version history and the per-file summaries a user
 * sees. The fixture writes moments and attribution rows straight into the index, so timestamps,
 * sizes and hashes are exact and no real files are read. Its tests then query through
 * file_versions and folder_file_summaries, which take a folder id and report an unknown one as an
 * empty success. The collapsing of rows and the sorting of summaries are also tested alone, on
 * hand-built vectors without a database.
 */
#include "core/moments/history.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/moments.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

using testing::TestApp;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

struct E {
  std::string path;
  std::optional<std::string> hash;  // none: a directory
  std::int64_t size;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = t.db();
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at) VALUES('/f', 1)").ok());
    // SQLite keeps the last rowid per connection, so it is read from the handle that did the
    // insert, before any other insert.
    folder = db->last_insert_rowid();
  }

  // `es` is the complete listing at `taken_at`: a path left out counts as gone at that moment, so
  // an empty list removes everything.
  std::int64_t moment(std::int64_t taken_at, std::vector<E> es, bool pinned = false) {
    auto db = t.db();
    std::vector<SnapshotEntry> entries;
    for (const auto& e : es) {
      entries.push_back(e.hash ? testing::file_entry(e.path, *e.hash, e.size) : testing::dir_entry(e.path));
    }
    const std::int64_t id = testing::write_moment(*db, folder, taken_at, entries);
    auto st = db->prepare("UPDATE snapshots SET pinned = ? WHERE id = ?");
    st->bind(1, pinned ? 1 : 0).bind(2, id);
    EXPECT_TRUE(st->run().ok());
    return id;
  }

  // An empty `app` is stored as NULL, a recorded change whose program is unknown, which differs
  // from having no row at all.
  void attribution(const std::string& path, std::optional<std::string> app, std::int64_t ts) {
    auto db = t.db();
    auto st = db->prepare("INSERT INTO whodunnit(folder_id, path, app, kind, ts) VALUES(?, ?, ?, 'edit', ?)");
    st->bind(1, folder).bind(2, path).bind(3, app).bind(4, ts);
    EXPECT_TRUE(st->run().ok());
  }

  std::vector<FileVersion> versions(const std::string& path) {
    auto r = file_versions(t.app, folder, path);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<FileVersion>{};
  }

  TestApp t;
  std::int64_t folder = 0;
};

TEST_F(HistoryTest, StateTable) {
  // f: absent, A(100), A(100), B(150), gone, dir, A(100)  → four versions.
  const std::int64_t m1 = moment(1000, {});
  const std::int64_t m2 = moment(2000, {{"f", kA, 100}}, true);
  moment(3000, {{"f", kA, 100}});
  const std::int64_t m4 = moment(4000, {{"f", kB, 150}});
  const std::int64_t m5 = moment(5000, {});
  moment(6000, {{"f", std::nullopt, 0}});
  const std::int64_t m7 = moment(7000, {{"f", kA, 100}});
  (void)m1;
  // Newest first, each delta taken against the version before: 150 - 100 = 50, then 0 - 150 =
  // -150, then 100 - 0 = 100. The repeat at 3000 adds nothing, so m2 keeps its own time and pin;
  // the directory at 6000 adds nothing because the file was already gone.
  const std::vector<FileVersion> want{
      {m7, 7000, kA, 100, 100, std::nullopt, false},
      {m5, 5000, std::nullopt, 0, -150, std::nullopt, false},
      {m4, 4000, kB, 150, 50, std::nullopt, false},
      {m2, 2000, kA, 100, 0, std::nullopt, true},
  };
  EXPECT_EQ(versions("f"), want);
  EXPECT_TRUE(versions("never").empty());
  auto other = file_versions(t.app, 999, "f");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

// The collapse of one path's change rows, case by case. A row is (moment, hash or none, size); a
// version is (moment, hash or none, size, delta).
TEST(CollapseVersions, Cases) {
  struct R {
    std::int64_t id;
    std::optional<std::string> hash;
    std::int64_t size;
  };
  struct V {
    std::int64_t id;
    std::optional<std::string> hash;
    std::int64_t size;
    std::int64_t delta;
  };
  const std::nullopt_t none = std::nullopt;
  // Rows and versions both run oldest first here. In the changed-size case the sizes go 10, 12,
  // 20: the second row yields no version, yet the last delta is 20 - 12 = 8, not 10.
  struct Case {
    const char* name;
    std::vector<R> rows;
    std::vector<V> want;
  } cases[] = {
      {"no rows", {}, {}},
      {"a folder, then nothing: never a file", {{1, none, 0}, {2, none, 0}}, {}},
      {"first content", {{1, kA, 10}}, {{1, kA, 10, 0}}},
      {"a folder before the first content", {{1, none, 0}, {2, kA, 10}}, {{2, kA, 10, 0}}},
      {"edited", {{1, kA, 10}, {2, kB, 15}}, {{1, kA, 10, 0}, {2, kB, 15, 5}}},
      {"the same content again (a touch, a new stamp): nothing", {{1, kA, 10}, {2, kA, 10}}, {{1, kA, 10, 0}}},
      {"the same content with another size: nothing, but the size counts on",
       {{1, kA, 10}, {2, kA, 12}, {3, kB, 20}},
       {{1, kA, 10, 0}, {3, kB, 20, 8}}},
      {"gone, and back with the same content",
       {{1, kA, 10}, {2, none, 0}, {3, kA, 10}},
       {{1, kA, 10, 0}, {2, none, 0, -10}, {3, kA, 10, 10}}},
      {"turned into a folder and back", {{1, kA, 10}, {2, none, 0}, {3, kB, 4}},
       {{1, kA, 10, 0}, {2, none, 0, -10}, {3, kB, 4, 4}}},
      {"gone twice in a row: one version", {{1, kA, 10}, {2, none, 0}, {3, none, 0}},
       {{1, kA, 10, 0}, {2, none, 0, -10}}},
  };
  for (const Case& c : cases) {
    std::vector<PathChange> rows;
    // Only id 1 is pinned and each time is id * 1000, so a version built from the wrong row shows
    // up in the comparison.
    for (const R& r : c.rows) rows.push_back(PathChange{r.id, r.id * 1000, r.id == 1, r.hash, r.size});
    std::vector<FileVersion> want;
    for (const V& v : c.want) want.push_back(FileVersion{v.id, v.id * 1000, v.hash, v.size, v.delta, std::nullopt, v.id == 1});
    EXPECT_EQ(collapse_versions(rows), want) << c.name;
  }
}

TEST_F(HistoryTest, AttributionWindowIsInclusiveAndTheEarliestRowDecides) {
  const std::int64_t t0 = 1'000'000;
  moment(t0, {{"in", kA, 1}, {"out", kA, 1}, {"first-null", kA, 1}, {"before", kA, 1}});
  attribution("in", "Editor", t0 + kAttributionWindowMs);
  attribution("out", "Editor", t0 + kAttributionWindowMs + 1);
  // The earliest row inside the window wins even when it names no app; "Later" must not fill the
  // gap.
  attribution("first-null", std::nullopt, t0 + 10);
  attribution("first-null", "Later", t0 + 20);
  // One millisecond before the moment is outside the window, so the row at exactly t0 decides.
  attribution("before", "Early", t0 - 1);
  attribution("before", "Start", t0);
  EXPECT_EQ(versions("in").at(0).app, "Editor");
  EXPECT_EQ(versions("out").at(0).app, std::nullopt);
  EXPECT_EQ(versions("first-null").at(0).app, std::nullopt);
  EXPECT_EQ(versions("before").at(0).app, "Start");

  // A moment stamped at the far end of the clock's range keeps a window that reaches the end of the
  // range instead of wrapping round to nothing.
  const std::int64_t far = std::numeric_limits<std::int64_t>::max() - 10;
  moment(far, {{"far", kA, 1}});
  attribution("far", "Future", far + 5);
  EXPECT_EQ(versions("far").at(0).app, "Future");
}

TEST_F(HistoryTest, FileSummaries) {
  moment(1000, {{"steady", kA, 10}, {"grows", kA, 100}, {"deleted", kA, 100}, {"back", kA, 5}, {"flip", kA, 3}});
  moment(2000, {{"steady", kA, 10}, {"grows", kB, 150}, {"flip", std::nullopt, 0}});
  moment(3000, {{"steady", kA, 10}, {"grows", kB, 150}, {"back", kA, 5}, {"flip", kB, 4}, {"late", kA, 1}});
  auto r = folder_file_summaries(t.app, folder);
  ASSERT_TRUE(r.ok());
  // Fields are path, version count, time of the last content, its size, and whether it is gone
  // now. A deletion is not counted, so "deleted" has one version; "grows" stays at 2000 because
  // 3000 repeats its content.
  const std::vector<FileSummary> want{
      {"flip", 2, 3000, 4, false},     // the directory moment is ignored
      {"late", 1, 3000, 1, false},     // equal times: path order
      {"grows", 2, 2000, 150, false},
      {"back", 1, 1000, 5, false},     // gone and back with the same content: one version
      {"deleted", 1, 1000, 100, true}, // keeps its last size and time
      {"steady", 1, 1000, 10, false},
  };
  EXPECT_EQ(*r, want);

  auto none = folder_file_summaries(t.app, 4242);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(SortFileSummaries, StableNewestFirst) {
  // Two pairs of equal times: b and d at 9 come before a and c at 5, and each pair keeps its input
  // order.
  std::vector<FileSummary> list{{"a", 1, 5, 0, false}, {"b", 1, 9, 0, false}, {"c", 1, 5, 0, false}, {"d", 1, 9, 0, false}};
  sort_file_summaries(list);
  std::string order;
  for (const auto& s : list) order += s.path;
  EXPECT_EQ(order, "bdac");
}

}  // namespace
}  // namespace morrowen
