// Moments of one folder taken at one millisecond (a clock set back or standing still, or a safety
// moment right after the one before it) are ordered by id, as the index orders a folder's moments
// (file_changes.h): the one recorded later is the newer. The folder's newest moment, the one a new
// moment compares against, the moments list and its summaries all follow that order.
// (The clean-up's part of it is in retention_test.cpp.)

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/index/index.h"
#include "core/moments/diff.h"
#include "core/moments/snapshot.h"
#include "support/moments.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestApp;
using testing::write_file;

constexpr std::int64_t kHour = 3'600'000;

class SameInstant : public ::testing::Test {
 protected:
  void SetUp() override { protect("proj"); }

  // Makes `name` in the work folder the folder the test takes moments of.
  void protect(const std::string& name) {
    folder = work.path() / name;
    fs::create_directories(folder);
    auto db = t.db();
    folder_id = testing::insert_test_folder(*db, folder.string(), now_ms());
  }

  std::int64_t take(std::string_view kind) {
    auto r = take_snapshot(t.app, folder_id, kind, std::nullopt);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : -1;
  }

  // Moves the moments `ids` (consecutive moments of the folder, in their order) to one instant
  // before every other moment, as a clock that stood still would have stamped them; their order
  // among themselves stays the one their ids give.
  void stamp_at_one_instant(const std::vector<std::int64_t>& ids, std::int64_t taken_at) {
    auto db = t.db();
    for (const char* sql : {"UPDATE snapshots SET taken_at = ? WHERE id = ?",
                            "UPDATE file_changes SET taken_at = ? WHERE snapshot_id = ?",
                            "UPDATE full_states SET taken_at = ? WHERE snapshot_id = ?"}) {
      for (std::int64_t id : ids) {
        auto st = db->prepare(sql);
        st->bind(1, taken_at).bind(2, id);
        ASSERT_TRUE(st->run().ok()) << sql;
      }
    }
  }

  std::vector<Snapshot> list() {
    auto db = t.db();
    auto l = snapshots_with_summaries(*db, folder_id);
    EXPECT_TRUE(l.ok());
    return l.ok() ? *l : std::vector<Snapshot>{};
  }

  TestApp t;
  TempDir work;
  fs::path folder;
  std::int64_t folder_id = 0;
};

// A folder whose newest moments were taken at one instant, then set back to the content of one of
// the earlier of them: an "auto" moment compared against that earlier one would find nothing
// changed and record nothing, and the folder's last state would be in no moment.
TEST_F(SameInstant, ANewMomentComparesAgainstTheLaterRecorded) {
  const struct {
    const char* name;
    std::vector<std::string> contents;  // a.txt in each moment taken at the one instant
    std::size_t back_to;                // a.txt is then given the content of this one again
  } cases[] = {
      {"two, back to the first", {"one", "two!"}, 0},
      {"three, back to the first", {"one", "two!", "three"}, 0},
      {"three, back to the second", {"one", "two!", "three"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protect(c.name);
    std::vector<std::int64_t> ids;
    for (const std::string& content : c.contents) {
      write_file(folder / "a.txt", content);
      ids.push_back(take("manual"));
    }
    stamp_at_one_instant(ids, now_ms() - kHour);
    {
      auto db = t.db();
      EXPECT_EQ(latest_snapshot_id(*db, folder_id)->value_or(0), ids.back());
    }

    write_file(folder / "a.txt", c.contents[c.back_to]);
    const std::int64_t next = take("auto");
    EXPECT_GT(next, ids.back()) << "the change was not recorded";
    const std::vector<Snapshot> moments = list();
    ASSERT_FALSE(moments.empty());
    EXPECT_EQ(moments.front().id, next);
    EXPECT_EQ(moments.front().summary, "1 edited");
    const auto size_of = [&](std::size_t i) { return static_cast<std::int64_t>(c.contents[i].size()); };
    EXPECT_EQ(moments.front().bytes_delta, size_of(c.back_to) - size_of(c.contents.size() - 1));
  }
}

// What the list answers of a moment, printed readably when a comparison fails.
struct ListRow {
  std::int64_t id;
  std::string summary;
  std::int64_t bytes_delta;
  bool operator==(const ListRow&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const ListRow& r) {
    return os << "{" << r.id << ", \"" << r.summary << "\", " << r.bytes_delta << "}";
  }
};

// The moments list answers newest first with the later recorded of one instant first, and the
// summaries it computes afresh count each moment from the one recorded before it.
TEST_F(SameInstant, TheListPutsTheLaterRecordedFirstAndCountsFromTheOneBefore) {
  write_file(folder / "a.txt", "one");
  const std::int64_t first = take("manual");
  write_file(folder / "b.txt", "two");
  const std::int64_t second = take("manual");
  write_file(folder / "a.txt", "three");
  const std::int64_t third = take("manual");
  stamp_at_one_instant({first, second, third}, now_ms() - kHour);
  {
    auto db = t.db();
    ASSERT_TRUE(db->exec("UPDATE snapshots SET summary = NULL, changed = NULL, bytes_delta = NULL").ok());
  }
  std::vector<ListRow> rows;
  for (const Snapshot& s : list()) rows.push_back(ListRow{s.id, s.summary.value_or("?"), s.bytes_delta.value_or(-1)});
  EXPECT_EQ(rows, (std::vector<ListRow>{
                      {third, "1 edited", 2}, {second, "1 added", 3}, {first, "First look · 1 files", 0}}));
}

}  // namespace
}  // namespace morrowen
