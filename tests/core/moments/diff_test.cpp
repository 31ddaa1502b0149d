/*
 * Checks how two sets of snapshot entries are compared, first on maps built in memory and then
 * through the database. The early tests pass small hand-built maps to the comparison and summary
 * functions and check the resulting lists, texts and byte differences. The fixture's tests store
 * moments in a folder row created during set-up and clear their summaries where a test needs them
 * missing, then read them back, so summaries must be filled in by the listing call itself. Order
 * matters there: a moment is summarised against the readable one before it in time.
 */
#include "core/moments/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/app.h"
#include "support/moments.h"
#include "support/test_app.h"

namespace morrowen {
namespace {

using testing::TestApp;

// Hashes only need to be distinct texts here.
const std::string kH1(64, '1');
const std::string kH2(64, '2');
const std::string kH3(64, '3');

// Members are set by position, so the argument order must follow the struct's declaration. The
// fixed numbers are the same for each file, which leaves path, hash and size as the differences a
// comparison can see.
SnapshotEntry file(const std::string& path, const std::string& hash, std::int64_t size) {
  return SnapshotEntry{path, hash, size, 1000, 1, "file", std::nullopt};
}
// A directory has no hash and a size of 0, so it adds nothing to a size difference and offers no
// content to pair a move on.
SnapshotEntry dir(const std::string& path) { return SnapshotEntry{path, std::nullopt, 0, 1000, 2, "dir", std::nullopt}; }

// Keys each entry by its own path, as the comparison expects. If a path is given twice, the later
// entry replaces the earlier one.
EntryMap map_of(std::initializer_list<SnapshotEntry> es) {
  EntryMap m;
  for (const auto& e : es) m[e.path] = e;
  return m;
}

// Sorts the paths so that the expectations don't depend on the order in which the comparison fills
// its lists.
std::vector<std::string> paths_of(std::vector<DiffEntry> list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.path);
  std::sort(out.begin(), out.end());
  return out;
}

// The extension is what follows the last dot of the final path component, with case ignored. So
// "docs.md/notes" has none, because its dot belongs to the directory, and "archive.tar.gz" is
// judged by "gz" alone. A leading dot doesn't start an extension: ".env" gets no flag while
// "config.env" counts as text.
TEST(FileKindFlags, ExtensionTable) {
  struct Case {
    const char* path;
    FileKindFlags want;
  } cases[] = {
      {"Photo.JPG", {true, false, false}},
      {"a/b.jpeg", {true, false, false}},
      {"x.png", {true, false, false}},
      {"x.gif", {false, false, false}},
      {"Notes.Markdown", {false, true, false}},
      {"config.env", {false, true, false}},
      {"main.TSX", {false, true, false}},
      {"report.PDF", {false, false, true}},
      {".env", {false, false, false}},
      {"README", {false, false, false}},
      {"archive.tar.gz", {false, false, false}},
      {"docs.md/notes", {false, false, false}},
      {"trailing.", {false, false, false}},
      {"..", {false, false, false}},
      {"app.\xE2\x84\xAAt", {false, true, false}},  // KELVIN SIGN lower-cases to "k"
  };
  for (const auto& c : cases) {
    // Both sides are null because the flags depend on the path alone.
    const DiffEntry d = make_diff_entry("added", c.path, nullptr, nullptr);
    EXPECT_EQ((FileKindFlags{d.is_image, d.is_text, d.is_pdf}), c.want) << c.path;
  }
  // These go straight to the lookup, which takes the extension in lower case and without its dot.
  for (const char* ext : {"c", "h", "md", "rs", "go", "js", "ts", "py", "sh", "rb", "kt", "txt", "tsx", "jsx", "cpp",
                          "hpp", "yml", "css", "sql", "xml", "csv", "log", "env", "java", "json", "yaml", "toml",
                          "html", "swift", "markdown"}) {
    EXPECT_TRUE(file_kind_flags(std::string_view(ext)).is_text) << ext;
  }
  // No extension at all is a valid input and gives the default flags.
  EXPECT_EQ(file_kind_flags(std::nullopt), FileKindFlags{});
}

TEST(MakeDiffEntry, SidesAndFlags) {
  const SnapshotEntry o = file("a.png", kH1, 10);
  const SnapshotEntry n = file("a.png", kH2, 20);
  const DiffEntry d = make_diff_entry("modified", "a.png", &o, &n);
  const DiffEntry want{"modified", "a.png", kH1, kH2, 10, 20, true, false, false, std::nullopt};
  EXPECT_EQ(d, want);
  // A side that is null leaves its hash unset and its size 0, rather than copying the other side's
  // values.
  const DiffEntry added = make_diff_entry("added", "a.png", nullptr, &n);
  EXPECT_EQ(added.old_hash, std::nullopt);
  EXPECT_EQ(added.old_size, 0);
}

TEST(DiffEntryMaps, SelfComparisonIsEmpty) {
  const EntryMap m = map_of({file("a", kH1, 3), dir("d"), file("d/b", kH2, 4)});
  // The ids are passed through as labels for the result, so the same id on both sides is accepted.
  const SnapshotDiff d = diff_entry_maps(7, 7, m, m);
  EXPECT_TRUE(d.added.empty() && d.removed.empty() && d.modified.empty() && d.moved.empty());
  EXPECT_EQ(d.size_delta, 0);
  EXPECT_EQ(d.older, 7);
}

TEST(DiffEntryMaps, AgainstNothingEverythingIsAdded) {
  const EntryMap n = map_of({file("a", kH1, 3), dir("d"), file("d/b", kH1, 4)});
  // Both files carry the same hash, but nothing was removed that they could pair with, so neither
  // is a move. The size difference is 3 + 0 + 4 = 7, the directory adding nothing.
  const SnapshotDiff d = diff_entry_maps(1, 2, {}, n);
  EXPECT_EQ(paths_of(d.added), (std::vector<std::string>{"a", "d", "d/b"}));
  EXPECT_TRUE(d.moved.empty());
  EXPECT_EQ(d.size_delta, 7);
}

TEST(DiffEntryMaps, MoveIsListedOnceWithItsOldPath) {
  const EntryMap o = map_of({file("old.txt", kH1, 5), file("same.txt", kH2, 1)});
  EntryMap n = map_of({file("new.txt", kH1, 5), file("same.txt", kH2, 1)});
  n["same.txt"].mtime = 99999;  // a new time alone is no change
  const SnapshotDiff d = diff_entry_maps(1, 2, o, n);
  EXPECT_TRUE(d.added.empty());
  EXPECT_TRUE(d.removed.empty());
  EXPECT_TRUE(d.modified.empty());
  ASSERT_EQ(d.moved.size(), 1u);
  // The entry takes the new path as its own and keeps the old one in the last member. Its text
  // flag follows from the ".txt" of that new path.
  const DiffEntry want{"moved", "new.txt", kH1, kH1, 5, 5, false, true, false, std::string("old.txt")};
  EXPECT_EQ(d.moved[0], want);
}

// A move joins one removed file to one added file of equal hash, and each can be used once. With
// "a" and "b" removed and "c" added, one pair forms and one removal is left over. A path present
// on both sides takes no part, which is why a copy counts as added.
TEST(DiffEntryMaps, PairingRules) {
  struct Case {
    const char* name;
    EntryMap o, n;
    std::size_t added, removed, modified, moved;
  } cases[] = {
      {"two removed, one added with the same content",
       map_of({file("a", kH1, 1), file("b", kH1, 1)}), map_of({file("c", kH1, 1)}), 0, 1, 0, 1},
      {"one removed, two added with the same content",
       map_of({file("a", kH1, 1)}), map_of({file("b", kH1, 1), file("c", kH1, 1)}), 1, 0, 0, 1},
      {"a copy is added, not moved",
       map_of({file("a", kH1, 1)}), map_of({file("a", kH1, 1), file("copy", kH1, 1)}), 1, 0, 0, 0},
      {"directories never pair",
       map_of({dir("x")}), map_of({dir("y")}), 1, 1, 0, 0},
      {"different content does not pair",
       map_of({file("a", kH1, 1)}), map_of({file("b", kH2, 1)}), 1, 1, 0, 0},
      {"a directory that became a file is modified",
       map_of({dir("p")}), map_of({file("p", kH1, 1)}), 0, 0, 1, 0},
      {"edited and moved are separate",
       map_of({file("a", kH1, 1), file("e", kH2, 1)}), map_of({file("b", kH1, 1), file("e", kH3, 2)}), 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const SnapshotDiff d = diff_entry_maps(1, 2, c.o, c.n);
    EXPECT_EQ(d.added.size(), c.added) << c.name;
    EXPECT_EQ(d.removed.size(), c.removed) << c.name;
    EXPECT_EQ(d.modified.size(), c.modified) << c.name;
    EXPECT_EQ(d.moved.size(), c.moved) << c.name;
    // The old path must be set on moved entries and absent from the other three lists, so a reader
    // can rely on it to tell a move.
    for (const auto& m : d.moved) EXPECT_TRUE(m.moved_from.has_value()) << c.name;
    for (const auto* list : {&d.added, &d.removed, &d.modified}) {
      for (const auto& e : *list) EXPECT_FALSE(e.moved_from.has_value()) << c.name;
    }
  }
}

TEST(DiffEntryMaps, SwappedIdsMirrorTheComparison) {
  const EntryMap o = map_of({file("gone", kH1, 10), file("edit", kH2, 5)});
  const EntryMap n = map_of({file("edit", kH3, 8), file("fresh", kH2, 100)});
  const SnapshotDiff fwd = diff_entry_maps(1, 2, o, n);
  const SnapshotDiff back = diff_entry_maps(2, 1, n, o);
  EXPECT_EQ(paths_of(fwd.added), paths_of(back.removed));
  EXPECT_EQ(paths_of(fwd.removed), paths_of(back.added));
  ASSERT_EQ(fwd.modified.size(), 1u);
  ASSERT_EQ(back.modified.size(), 1u);
  EXPECT_EQ(fwd.modified[0].old_hash, back.modified[0].new_hash);
  EXPECT_EQ(fwd.modified[0].old_size, back.modified[0].new_size);
  // "fresh" brings 100, "gone" takes away 10 and "edit" grows from 5 to 8, so the total is 100 -
  // 10 + 3 = 93. Swapping the sides just flips the sign.
  EXPECT_EQ(fwd.size_delta, 93);
  EXPECT_EQ(back.size_delta, -93);
  EXPECT_EQ(back.older, 2);
  EXPECT_EQ(back.newer, 1);
}

// The result pairs the text with the number of changed files. A null older map means a first look,
// which counts the files held: the two directories in the first map are ignored, giving 3. The
// word "files" stays plural even for one.
TEST(SnapshotSummaryText, Texts) {
  const EntryMap three = map_of({file("a", kH1, 1), file("b", kH1, 1), file("c", kH1, 1), dir("d"), dir("e")});
  EXPECT_EQ(snapshot_summary_text(nullptr, three), std::make_pair(std::string("First look · 3 files"), std::int64_t{3}));
  EXPECT_EQ(snapshot_summary_text(nullptr, map_of({file("a", kH1, 1)})),
            std::make_pair(std::string("First look · 1 files"), std::int64_t{1}));
  EXPECT_EQ(snapshot_summary_text(&three, three), std::make_pair(std::string("No changes"), std::int64_t{0}));

  const EntryMap two_added_one_deleted =
      map_of({file("b", kH1, 1), file("c", kH1, 1), file("x", kH1, 1), file("y", kH1, 1), dir("d"), dir("e")});
  // "a" is gone while "x" and "y" are new with the same hash, yet no move is reported. The summary
  // counts by path alone, unlike the full comparison, so the count is 2 + 1 = 3.
  EXPECT_EQ(snapshot_summary_text(&three, two_added_one_deleted),
            std::make_pair(std::string("2 added, 1 deleted"), std::int64_t{3}));
  const EntryMap one_each = map_of({file("b", kH2, 1), file("c", kH1, 1), file("new", kH1, 1)});
  // "new" is added, "b" has another hash and "a" is gone. The directories "d" and "e" vanish too
  // but don't count.
  EXPECT_EQ(snapshot_summary_text(&three, one_each),
            std::make_pair(std::string("1 added, 1 edited, 1 deleted"), std::int64_t{3}));
  // A file that became a directory counts nowhere; a directory that became a file is edited.
  const EntryMap swapped = map_of({dir("a"), file("b", kH1, 1), file("c", kH1, 1), file("d", kH1, 1), dir("e")});
  EXPECT_EQ(snapshot_summary_text(&three, swapped), std::make_pair(std::string("1 edited"), std::int64_t{1}));
}

class SummaryListTest : public ::testing::Test {
 protected:
  // A moment as the product writes one: its summary is filled on the way in.
  std::int64_t add_moment(std::int64_t taken_at, std::int64_t total, std::vector<SnapshotEntry> es) {
    // Reads the stored total back, so a wrong expectation shows up here and not later as a
    // puzzling difference. The checks are the non-fatal kind because a fatal one can't be used in
    // a function that returns a value.
    auto db = t.db();
    const std::int64_t id = testing::write_moment(*db, folder, taken_at, es, "manual");
    auto st = db->prepare("SELECT total_bytes FROM snapshots WHERE id = ?");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    EXPECT_EQ(*st->col_int(0), total);
    return id;
  }
  // As a database of the first layout has them, or as an earlier release's clean-up left them.
  void forget_summaries() {
    // Clears the three columns together and in every row, so the next listing has to work all of
    // them out again.
    auto db = t.db();
    ASSERT_TRUE(db->exec("UPDATE snapshots SET summary = NULL, changed = NULL, bytes_delta = NULL").ok());
  }
  // The row id belongs to the connection that did the insert, so it is read from the same one
  // before anything else is inserted.
  void SetUp() override {
    auto db = t.db();
    ASSERT_TRUE(db->exec("INSERT INTO folders(path, created_at) VALUES('/f', 1)").ok());
    folder = db->last_insert_rowid();
  }
  TestApp t;
  std::int64_t folder = 0;
};

TEST_F(SummaryListTest, FillsOnceNewestFirst) {
  const std::int64_t a = add_moment(100, 3, {file("x", kH1, 1), file("y", kH1, 2), dir("d")});
  const std::int64_t b = add_moment(200, 10, {file("x", kH2, 8), file("y", kH1, 2)});
  const std::int64_t c = add_moment(300, 10, {file("x", kH2, 8), file("y", kH1, 2)});
  forget_summaries();
  auto db = t.db();
  auto list = snapshots_with_summaries(*db, folder);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, c);
  EXPECT_EQ((*list)[2].id, a);
  EXPECT_EQ((*list)[2].summary, "First look · 2 files");
  EXPECT_EQ((*list)[2].changed, 2);
  EXPECT_EQ((*list)[2].bytes_delta, 0);
  EXPECT_EQ((*list)[1].summary, "1 edited");
  EXPECT_EQ((*list)[1].bytes_delta, 7);
  EXPECT_EQ((*list)[0].summary, "No changes");
  EXPECT_EQ((*list)[0].changed, 0);
  EXPECT_EQ((*list)[0].bytes_delta, 0);

  // Cached: a second list writes nothing, even when what a summary is counted from changes
  // underneath.
  ASSERT_TRUE(db->exec("UPDATE snapshots SET total_bytes = total_bytes + 1000 WHERE id = " + std::to_string(b)).ok());
  // SQLite counts the rows changed on this connection since it was opened. The number is taken
  // after the update above, so an equal number later means the second listing wrote nothing.
  const int before = sqlite3_total_changes(db->handle());
  auto again = snapshots_with_summaries(*db, folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(sqlite3_total_changes(db->handle()), before);
  EXPECT_EQ((*again)[1].summary, "1 edited");
  EXPECT_EQ((*again)[1].bytes_delta, 7);

  // Cleared after the oldest moment's row went: the new oldest is a first look at what it holds.
  ASSERT_TRUE(db->exec("DELETE FROM snapshots WHERE id = " + std::to_string(a)).ok());
  ASSERT_TRUE(db->exec("UPDATE snapshots SET summary = NULL, changed = NULL, bytes_delta = NULL").ok());
  auto after = snapshots_with_summaries(*db, folder);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[1].summary, "First look · 2 files");
  EXPECT_EQ((*after)[0].summary, "No changes");
  EXPECT_EQ((*after)[0].changed, 0);
  // The difference comes from the stored totals, not from the entries: the older row was raised
  // from 10 to 1010, so 10 - 1010 = -1000, although the files are the same and the text says no
  // changes.
  EXPECT_EQ((*after)[0].bytes_delta, -1000);
}

TEST_F(SummaryListTest, UnreadableRowsAreLeftOutAndEmptyFolders) {
  add_moment(100, 1, {file("x", kH1, 1)});
  const std::int64_t bad = add_moment(200, 1, {file("x", kH1, 1)});
  add_moment(300, 1, {file("x", kH1, 1)});
  forget_summaries();
  auto db = t.db();
  // SQLite lets a text be stored here, which makes the middle row unreadable as a number. The
  // listing must drop that row and still succeed.
  ASSERT_TRUE(db->exec("UPDATE snapshots SET total_bytes = 'lots' WHERE id = " + std::to_string(bad)).ok());
  auto list = snapshots_with_summaries(*db, folder);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].summary, "No changes");  // compared with the readable neighbour

  // An unknown folder is not an error: the list is just empty.
  auto none = snapshots_with_summaries(*db, 12345);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(SummaryListTest, ReadSnapshotRowMarksMissingSummaries) {
  const std::int64_t id = add_moment(100, 0, {});
  forget_summaries();
  auto db = t.db();
  ASSERT_TRUE(db->exec("UPDATE snapshots SET pinned = 1, label = 'L'").ok());
  auto st = db->prepare(
      "SELECT id, folder_id, taken_at, label, kind, total_bytes, file_count, pinned, summary, changed, bytes_delta "
      "FROM snapshots");
  // The statement hasn't been stepped yet: the reader advances it by itself and returns one row
  // per call.
  auto row = read_snapshot_row(*st);
  ASSERT_TRUE(row.has_value());
  // A missing summary reads as an empty text and a count of 0, so this flag is what tells it apart
  // from stored values.
  EXPECT_TRUE(row->summary_missing);
  EXPECT_EQ(row->snapshot.id, id);
  EXPECT_EQ(row->snapshot.summary, "");
  EXPECT_EQ(row->snapshot.changed, 0);
  EXPECT_TRUE(row->snapshot.pinned);
  EXPECT_EQ(row->snapshot.label, "L");
  // The table holds a single row, so the second call finds no more and returns nothing.
  EXPECT_FALSE(read_snapshot_row(*st).has_value());
}

TEST_F(SummaryListTest, ComputeSnapshotDiffReadsTheDatabase) {
  const std::int64_t a = add_moment(100, 1, {file("x", kH1, 1)});
  const std::int64_t b = add_moment(200, 2, {file("y", kH1, 1), file("z", kH2, 1)});
  // "x" and "y" share a hash and pair as a move, leaving "z" as added. The totals are 1 and 2,
  // hence a difference of 1.
  auto d = compute_snapshot_diff(t.app, a, b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->moved.size(), 1u);
  EXPECT_EQ(d->added.size(), 1u);
  EXPECT_EQ(d->size_delta, 1);
  // An id with no moment counts as an empty older side, so both files are added and the whole
  // total of 2 is the difference.
  auto none = compute_snapshot_diff(t.app, 999, b);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->added.size(), 2u);
  EXPECT_EQ(none->size_delta, 2);
}

}  // namespace
}  // namespace morrowen
