// Random histories written the way the product writes them (moments, moments stamped before
// earlier ones, pins, attributions, clean-ups, folder removals), with every answer of the page's
// reading commands held against the plain computation from every entry of every moment
// (support/reference_index.h), byte for byte in the JSON the page gets. The test keeps its own
// record of every moment's entries as they were recorded, in a table `entries` of the connection's
// temporary schema (the reference's statements read it), and every moment's entries as the
// product rebuilds them must equal that record, stamps, thumbnails and permission bits included
// (a change of bits alone is a change of the entry that no answer of the page shows). The sweep is
// checked against the blobs the entries name after every clean-up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/moments/diff.h"
#include "core/index/file_changes.h"
#include "core/folders.h"
#include "core/moments/history.h"
#include "core/index/moment_rows.h"
#include "core/moments/retention.h"
#include "support/answer_json.h"
#include "support/moments.h"
#include "support/reference_index.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::json;
using testing::TestApp;

constexpr std::int64_t kHour = 3'600'000;

class RandomHistory {
 public:
  explicit RandomHistory(std::uint64_t seed) : rng_(seed) {
    // Durability is not under test here; thousands of commits are.
    (void)t_.db()->exec("PRAGMA synchronous=OFF");
    // The record of every moment's entries as written, which the reference reads as `entries`.
    EXPECT_TRUE(t_.db()->exec("CREATE TEMP TABLE entries (snapshot_id INTEGER NOT NULL, path TEXT NOT NULL, "
                              "hash TEXT, size INTEGER NOT NULL, mtime INTEGER NOT NULL, inode INTEGER NOT NULL, "
                              "kind TEXT NOT NULL, thumb TEXT, PRIMARY KEY(snapshot_id, path))").ok());
    for (int i = 0; i < 2; ++i) add_folder();
  }

  // One random step: a change of the folders' trees and a moment, or a pin, an attribution, a
  // clean-up or a folder's removal.
  void step() {
    const int roll = pick(100);
    if (roll < 70) {
      Folder& f = any_folder();
      for (int n = pick(4); n > 0; --n) mutate(f);
      moment(f);
    } else if (roll < 76) {
      pin();
    } else if (roll < 82) {
      attribute();
    } else if (roll < 87) {
      give_stamps();
    } else if (roll < 95) {
      clean_up();
    } else if (folders_.size() > 1) {
      remove_folder();
    } else {
      add_folder();
    }
  }

  // Every answer of the product equals the reference's.
  void check() {
    forget_removed();
    for (const Folder& f : folders_) check_folder(f.id, f.seen);
    check_entries();
    for (std::int64_t gone : removed_) check_folder(gone, {"a", "d0/f0.txt"});
    auto db = t_.db();
    auto named = referenced_hashes(*db);
    auto entries = reference::entry_hashes(*db);
    ASSERT_TRUE(named.ok() && entries.ok());
    ASSERT_EQ(named->hashes, *entries) << "the sweep's set differs from the hashes the entries name";
  }

  // After a sweep: every blob an entry names is there, and no other (all were written after the
  // index was made).
  void check_store() {
    std::unordered_set<std::string> named;
    {
      auto db = t_.db();
      named = *reference::entry_hashes(*db);
    }
    for (const std::string& h : named) ASSERT_TRUE(fs::exists(blob(h))) << "a named blob was swept: " << h;
    for (const std::string& h : blobs_) {
      if (!named.contains(h)) {
        ASSERT_FALSE(fs::exists(blob(h))) << "an unnamed blob was kept: " << h;
      }
    }
  }

  bool swept = false;  // the last step swept the store

  // Every stored moment's entries, as a comparison, a go-back or a copy reads them, are those it
  // was written with; a put-back's look-up of one path agrees.
  void check_entries() {
    auto db = t_.db();
    for (const auto& [id, want] : recorded_) {
      auto got = load_entries(*db, id);
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->size(), want.size()) << "entries of moment " << id;
      for (const auto& [path, e] : want) {
        const auto it = got->find(path);
        ASSERT_NE(it, got->end()) << "moment " << id << " lost " << path;
        const SnapshotEntry& g = it->second;
        ASSERT_TRUE(g.path == e.path && g.hash == e.hash && g.size == e.size && g.mtime == e.mtime &&
                    g.inode == e.inode && g.kind == e.kind && g.thumb == e.thumb && g.stamp == e.stamp &&
                    g.mode == e.mode)
            << "moment " << id << " path " << path;
      }
      // One path by itself, as a put-back reads it.
      auto place = moment_place(*db, id);
      ASSERT_TRUE(place.ok() && *place);
      const std::string path = random_path();
      auto one = state_at(*db, **place, path);
      ASSERT_TRUE(one.ok());
      const auto it = want.find(path);
      ASSERT_EQ(one->kind.has_value(), it != want.end()) << "moment " << id << " path " << path;
      if (it != want.end()) {
        ASSERT_TRUE(*one == state_of(&it->second)) << "moment " << id << " path " << path;
      }
    }
  }

 private:
  struct Folder {
    std::int64_t id = 0;
    std::map<std::string, SnapshotEntry> tree;
    std::set<std::string> seen;  // every path any moment held
    std::vector<std::int64_t> taken;
  };

  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  Folder& any_folder() { return folders_[static_cast<std::size_t>(pick(static_cast<int>(folders_.size())))]; }

  // A small pool of contents, so that equal contents (moves, copies) meet often.
  std::string hash_of(int n) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064x", n * 2654435761u);
    return buf;
  }
  fs::path blob(const std::string& h) const { return t_.dirs.store / h.substr(0, 2) / h; }

  std::string random_path() {
    static const char* const kNames[] = {"a", "b", "d0/f0.txt", "d0/f1.txt", "d0/g.png", "d1/f0.txt", "d1/f1.md",
                                         "d1/e/f", "d2/x.pdf", "d2/y", "Z", "é/ü.txt", "d0", "d1", "d1/e"};
    return kNames[pick(static_cast<int>(std::size(kNames)))];
  }
  std::string random_existing(const Folder& f, const char* kind) {
    std::vector<std::string> paths;
    for (const auto& [p, e] : f.tree)
      if (e.kind == kind) paths.push_back(p);
    return paths.empty() ? std::string() : paths[static_cast<std::size_t>(pick(static_cast<int>(paths.size())))];
  }

  // Permission bits, or none (an entry recorded before they were kept).
  std::optional<std::uint32_t> random_mode() {
    static const std::uint32_t kModes[] = {0600, 0644, 0700, 0755, 0640, 0};
    if (pick(5) == 0) return std::nullopt;
    return kModes[pick(static_cast<int>(std::size(kModes)))];
  }

  void mutate(Folder& f) {
    const int op = pick(11);
    const std::string file = random_existing(f, "file");
    const std::string dir = random_existing(f, "dir");
    const std::string free = random_path();
    const bool is_free = !f.tree.contains(free);
    switch (op) {
      case 0:  // a new file
      case 1:
        if (is_free) {
          f.tree[free] = testing::file_entry(free, hash_of(pick(30)), pick(500), pick(9), pick(5) + 1);
          f.tree[free].mode = random_mode();
        }
        break;
      case 2:  // edited
        if (!file.empty()) {
          f.tree[file].hash = hash_of(pick(30));
          f.tree[file].size = pick(500);
          f.tree[file].mtime += 1;
        }
        break;
      case 3:  // deleted
        if (!f.tree.empty()) f.tree.erase(pick(2) ? file.empty() ? dir : file : dir);
        break;
      case 4:  // moved
        if (!file.empty() && is_free) {
          SnapshotEntry e = f.tree[file];
          f.tree.erase(file);
          e.path = free;
          f.tree[free] = e;
        }
        break;
      case 5:  // a file became a directory
        if (!file.empty()) f.tree[file] = testing::dir_entry(file);
        break;
      case 6:  // a directory became a file
        if (!dir.empty()) f.tree[dir] = testing::file_entry(dir, hash_of(pick(30)), pick(500));
        break;
      case 7:  // a new directory
        if (is_free) {
          f.tree[free] = testing::dir_entry(free);
          f.tree[free].mode = random_mode();
        }
        break;
      case 8:  // copied
        if (!file.empty() && is_free) {
          f.tree[free] = f.tree[file];
          f.tree[free].path = free;
        }
        break;
      case 9:  // new bits alone, a file's or a folder's
        if (const std::string& p = pick(3) ? file : dir; !p.empty()) f.tree[p].mode = random_mode();
        break;
      default:  // touched, or the same content with another size (a store fallback can record that)
        if (!file.empty()) {
          if (pick(3) == 0) {
            // Read again: a stamp, or none (read too soon after a change), a thumbnail or none.
            SnapshotEntry& e = f.tree[file];
            if (pick(2)) {
              e.stamp = FileStamp{e.mtime * 1'000'000 + pick(999'999), e.mtime * 1'000'000 + pick(5'000'000), pick(3)};
            } else {
              e.stamp.reset();
            }
            if (pick(2)) {
              e.thumb = pick(4) ? e.hash : std::optional<std::string>("other-" + std::to_string(pick(3)));
            } else {
              e.thumb.reset();
            }
          } else if (pick(3) == 0) {
            f.tree[file].size += 1;
          } else {
            f.tree[file].mtime += 7;
            f.tree[file].inode = pick(9) + 1;
          }
        }
        break;
    }
  }

  void moment(Folder& f) {
    std::int64_t taken_at = 0;
    if (!f.taken.empty() && pick(7) == 0) {
      // The clock was set back: a time before some earlier moment, distinct from all of them.
      std::vector<std::int64_t> sorted = f.taken;
      std::sort(sorted.begin(), sorted.end());
      const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(sorted.size())));
      const std::int64_t low = i == 0 ? sorted[0] - 2 * kHour : sorted[i - 1];
      if (sorted[i] - low < 2) return;
      taken_at = low + 1 + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(sorted[i] - low - 1));
    } else {
      clock_ += 1 + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(6 * kHour));
      taken_at = clock_;
    }
    std::vector<SnapshotEntry> entries;
    for (const auto& [p, e] : f.tree) {
      entries.push_back(e);
      f.seen.insert(p);
      if (e.hash && !fs::exists(blob(*e.hash))) {
        testing::write_file(blob(*e.hash), *e.hash);
        blobs_.insert(*e.hash);
      }
    }
    std::shuffle(entries.begin(), entries.end(), rng_);
    MomentRow row{f.id, taken_at, pick(2) ? "auto" : "manual", std::nullopt, 0, 0};
    if (pick(4) == 0) row.label = "label " + std::to_string(pick(100));
    for (const auto& e : entries) {
      if (e.kind == "file") row.total_bytes += e.size, row.file_count += 1;
    }
    auto db = t_.db();
    // As a moment does: the entries of the folder's newest moment at hand, most of the time.
    std::optional<EntryMap> newest;
    std::optional<std::int64_t> newest_id;
    if (pick(10) < 7) {
      newest_id = *latest_snapshot_id(*db, f.id);
      if (newest_id) newest = *load_entries(*db, *newest_id);
    }
    std::optional<KnownEntries> known;
    if (newest) known.emplace(KnownEntries{*newest_id, *newest});
    auto id = insert_moment(*db, row, entries, known ? &*known : nullptr);
    ASSERT_TRUE(id.ok()) << id.error().message();
    f.taken.push_back(taken_at);
    ids_.push_back(*id);
    EntryMap& kept = recorded_[*id];
    auto rec = db->prepare("INSERT INTO temp.entries(snapshot_id, path, hash, size, mtime, inode, kind, thumb) "
                           "VALUES(?,?,?,?,?,?,?,?)");
    for (const SnapshotEntry& e : entries) {
      kept[e.path] = e;
      rec->rewind();
      rec->bind(1, *id).bind(2, e.path).bind(3, e.hash).bind(4, e.size).bind(5, e.mtime).bind(6, e.inode);
      rec->bind(7, e.kind).bind(8, e.thumb);
      ASSERT_TRUE(rec->run().ok());
    }
  }

  // As an "auto" attempt that found the files as recorded: the newest moment's files get fresher
  // stamps, and its files and folders the bits they have now, its full state included.
  void give_stamps() {
    Folder& f = any_folder();
    auto db = t_.db();
    auto newest = latest_snapshot_id(*db, f.id);
    ASSERT_TRUE(newest.ok());
    if (!*newest || !recorded_.contains(**newest)) return;
    EntryMap& kept = recorded_[**newest];
    std::vector<SnapshotEntry> fresher;
    for (const auto& [path, e] : kept) {
      if (pick(2)) continue;
      SnapshotEntry g = e;
      if (e.kind == "file" && pick(3)) {
        g.stamp = FileStamp{e.mtime * 1'000'000 + pick(1'000'000), e.mtime * 1'000'000 + pick(5'000'000), 1 + pick(3)};
      }
      if (pick(3) == 0) g.mode = random_mode().value_or(0751);
      fresher.push_back(std::move(g));
    }
    std::vector<const SnapshotEntry*> given;
    for (const SnapshotEntry& g : fresher) given.push_back(&g);
    ASSERT_TRUE(set_stamps(*db, **newest, given).ok());
    for (const SnapshotEntry& g : fresher) {
      kept[g.path].stamp = g.stamp;
      kept[g.path].mode = g.mode;
    }
  }

  void pin() {
    if (ids_.empty()) return;
    ASSERT_TRUE(set_pinned_blocking(t_.app, ids_[static_cast<std::size_t>(pick(static_cast<int>(ids_.size())))], pick(2)).ok());
  }

  void attribute() {
    Folder& f = any_folder();
    if (f.taken.empty() || f.seen.empty()) return;
    auto it = f.seen.begin();
    std::advance(it, pick(static_cast<int>(f.seen.size())));
    const std::int64_t ts = f.taken[static_cast<std::size_t>(pick(static_cast<int>(f.taken.size())))] + pick(150'000);
    auto db = t_.db();
    auto st = db->prepare("INSERT INTO whodunnit(folder_id, path, app, kind, ts) VALUES(?, ?, ?, 'edit', ?)");
    std::optional<std::string> app;
    if (pick(3)) app = "App " + std::to_string(pick(4));
    st->bind(1, f.id).bind(2, *it).bind(3, app).bind(4, ts);
    ASSERT_TRUE(st->run().ok());
  }

  void clean_up() {
    const std::int64_t keep = 1 + pick(2);
    const std::int64_t daily = keep + pick(5);
    const std::int64_t now = clock_ + static_cast<std::int64_t>(rng_() % static_cast<std::uint64_t>(72 * kHour));
    auto db = t_.db();
    auto out = prune_snapshots(*db, t_.dirs.store, keep, daily, now);
    ASSERT_TRUE(out.ok()) << out.error().message();
    swept = true;
  }

  void remove_folder() {
    const std::size_t i = static_cast<std::size_t>(pick(static_cast<int>(folders_.size())));
    const std::int64_t id = folders_[i].id;
    ASSERT_TRUE(remove_folder_blocking(t_.app, id).ok());
    removed_.push_back(id);
    folders_.erase(folders_.begin() + static_cast<std::ptrdiff_t>(i));
    swept = true;
  }

  void add_folder() {
    auto db = t_.db();
    Folder f;
    f.id = testing::insert_test_folder(*db, "/folder" + std::to_string(next_folder_++));
    folders_.push_back(std::move(f));
  }

  void check_folder(std::int64_t id, const std::set<std::string>& paths) {
    {
      auto db = t_.db();
      const std::string want = json(reference::snapshots_with_fresh_summaries(*db, id));
      ASSERT_EQ(json(snapshots_with_summaries(*db, id)), want) << "list_snapshots of folder " << id;
    }
    std::string want_files;
    {
      auto db = t_.db();
      want_files = json(reference::file_summaries(*db, id));
    }
    ASSERT_EQ(json(folder_file_summaries(t_.app, id)), want_files) << "list_files of folder " << id;
    for (const std::string& path : paths) {
      std::string want;
      {
        auto db = t_.db();
        want = json(reference::file_versions(*db, id, path));
      }
      ASSERT_EQ(json(file_versions(t_.app, id, path)), want) << "file_history of " << path;
    }
    std::vector<std::int64_t> moments;
    {
      auto db = t_.db();
      auto st = db->prepare("SELECT id FROM snapshots WHERE folder_id = ?");
      st->bind(1, id);
      while (*st->step()) moments.push_back(*st->col_int(0));
    }
    if (moments.empty()) return;
    for (int k = 0; k < 2; ++k) {
      const std::int64_t a = moments[static_cast<std::size_t>(pick(static_cast<int>(moments.size())))];
      const std::int64_t b = pick(5) == 0 && !ids_.empty() ? ids_.front() : moments.back();
      std::string want;
      {
        auto db = t_.db();
        want = json(reference::snapshot_diff(*db, a, b));
      }
      ASSERT_EQ(json(compute_snapshot_diff(t_.app, a, b)), want) << "diff_snapshots " << a << " " << b;
      // The same as a comparison across many changes reads them: the two moments rebuilt whole
      // (in a long history), and one pass over the rows.
      changes_testing::set_look_up_limit(0);
      changes_testing::set_rebuild_whole(true);
      const std::string by_rebuilding = json(compute_snapshot_diff(t_.app, a, b));
      changes_testing::set_rebuild_whole(false);
      const std::string by_pass = json(compute_snapshot_diff(t_.app, a, b));
      changes_testing::set_rebuild_whole(std::nullopt);
      changes_testing::set_look_up_limit(std::nullopt);
      ASSERT_EQ(by_rebuilding, want) << "diff_snapshots " << a << " " << b << " rebuilt whole";
      ASSERT_EQ(by_pass, want) << "diff_snapshots " << a << " " << b << " in one pass";
    }
  }

  // The entries of the moments that are stored, the test's own record, and the same in the
  // reference's table: a removed moment's go.
  void forget_removed() {
    auto db = t_.db();
    ASSERT_TRUE(db->exec("DELETE FROM temp.entries WHERE snapshot_id NOT IN (SELECT id FROM snapshots)").ok());
    for (auto it = recorded_.begin(); it != recorded_.end();) {
      auto place = moment_place(*db, it->first);
      ASSERT_TRUE(place.ok());
      it = *place ? std::next(it) : recorded_.erase(it);
    }
  }

  std::mt19937_64 rng_;
  TestApp t_;
  std::map<std::int64_t, EntryMap> recorded_;
  std::vector<Folder> folders_;
  std::vector<std::int64_t> removed_;
  std::vector<std::int64_t> ids_;
  std::set<std::string> blobs_;
  std::int64_t clock_ = std::int64_t{19'000} * 86'400'000;
  int next_folder_ = 0;
};

TEST(IndexDifferential, RandomHistoriesAnswerAsEveryEntryWould) {
  const std::uint64_t base = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Full states as the index places them, and far more often, so that moments are rebuilt from
  // full states before and after them, ones that took stamps, and ones that moved to an heir.
  const std::optional<std::size_t> every[] = {std::nullopt, 0, 3, 25};
  struct Reset {
    ~Reset() { changes_testing::set_full_state_every(std::nullopt); }
  } reset;
  for (std::uint64_t round = 0; round < 4; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed " + std::to_string(seed) + ", full state every " +
                 (every[round] ? std::to_string(*every[round]) : std::string("(own measure)")) + " rows");
    changes_testing::set_full_state_every(every[round]);
    RandomHistory h(seed);
    for (int step = 0; step < 200; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      h.swept = false;
      h.step();
      if (::testing::Test::HasFatalFailure()) return;
      h.check();
      if (::testing::Test::HasFatalFailure()) return;
      if (h.swept) h.check_store();
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace morrowen
