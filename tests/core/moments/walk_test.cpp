#include "core/moments/walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/beneath.h"
#include "support/as_user.h"
#include "support/deep_tree.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

struct Seen {
  std::vector<std::string> order;  // rel paths in visit order
  std::map<std::string, WalkKind> kinds;
  std::vector<std::string> errors;
  std::vector<int> error_codes;  // errno during each error callback
};

Seen walk_all(const fs::path& root, const std::function<WalkStep(const WalkItem&)>& decide = {},
              WalkMetadata how = WalkMetadata::kOnDemand) {
  Seen s;
  walk_tree(
      root,
      [&](const WalkItem& item) {
        s.order.emplace_back(item.rel());
        s.kinds[std::string(item.rel())] = item.kind();
        return decide ? decide(item) : WalkStep::kContinue;
      },
      [&](std::string_view rel, const Error&) {
        s.error_codes.push_back(errno);
        s.errors.emplace_back(rel);
      },
      how);
  return s;
}

// The walk's guarantees hold whether it reads metadata on demand or ahead of the visit.
class WalkBoth : public ::testing::TestWithParam<WalkMetadata> {
 protected:
  Seen walk_all(const fs::path& root, const std::function<WalkStep(const WalkItem&)>& decide = {}) {
    return morrowen::walk_all(root, decide, GetParam());
  }
  bool walk(const fs::path& root, const WalkVisitor& visit) { return walk_tree(root, visit, {}, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Modes, WalkBoth, ::testing::Values(WalkMetadata::kOnDemand, WalkMetadata::kReadAhead),
                         [](const ::testing::TestParamInfo<WalkMetadata>& p) {
                           return p.param == WalkMetadata::kOnDemand ? std::string("OnDemand")
                                                                     : std::string("ReadAhead");
                         });

std::size_t index_of(const Seen& s, const std::string& rel) {
  return static_cast<std::size_t>(std::find(s.order.begin(), s.order.end(), rel) - s.order.begin());
}

TEST_P(WalkBoth, ReportsRootThenEachDirectoryBeforeItsContents) {
  TempDir t;
  write_file(t / "a/b/c.txt", "c");
  write_file(t / "a/d.txt", "d");
  write_file(t / "e.txt", "");
  fs::create_directories(t / "empty");
  const Seen s = walk_all(t.path());
  ASSERT_FALSE(s.order.empty());
  EXPECT_EQ(s.order.front(), "");
  EXPECT_EQ(s.kinds.at(""), WalkKind::kDir);
  EXPECT_EQ(s.order.size(), 7u);
  EXPECT_LT(index_of(s, "a"), index_of(s, "a/b"));
  EXPECT_LT(index_of(s, "a/b"), index_of(s, "a/b/c.txt"));
  EXPECT_LT(index_of(s, "a"), index_of(s, "a/d.txt"));
  EXPECT_EQ(s.kinds.at("a/b/c.txt"), WalkKind::kFile);
  EXPECT_EQ(s.kinds.at("empty"), WalkKind::kDir);
  EXPECT_TRUE(s.errors.empty());
}

TEST(Walk, NamesAndFullPaths) {
  TempDir t;
  write_file(t / "dir/f.txt", "x");
  std::map<std::string, std::pair<std::string, std::string>> got;  // rel -> (name, full)
  walk_tree(t.path() / "dir/", [&](const WalkItem& item) {
    got[std::string(item.rel())] = {std::string(item.name()), item.full_path()};
    return WalkStep::kContinue;
  });
  EXPECT_EQ(got.at("").first, "dir");
  EXPECT_EQ(got.at("f.txt").first, "f.txt");
  EXPECT_EQ(got.at("f.txt").second, (t.path() / "dir/f.txt").string());
}

TEST_P(WalkBoth, SkipDoesNotEnterAndStopEnds) {
  TempDir t;
  write_file(t / "skip/inner.txt", "x");
  write_file(t / "keep/inner.txt", "x");
  Seen s = walk_all(t.path(), [](const WalkItem& i) { return i.name() == "skip" ? WalkStep::kSkip : WalkStep::kContinue; });
  EXPECT_NE(index_of(s, "skip"), s.order.size());
  EXPECT_EQ(index_of(s, "skip/inner.txt"), s.order.size());
  EXPECT_NE(index_of(s, "keep/inner.txt"), s.order.size());

  int visits = 0;
  const bool finished = walk(t.path(), [&](const WalkItem&) { return ++visits == 2 ? WalkStep::kStop : WalkStep::kContinue; });
  EXPECT_FALSE(finished);
  EXPECT_EQ(visits, 2);
}

TEST_P(WalkBoth, LinksAreReportedNotFollowedButTheRootIsFollowed) {
  TempDir t;
  write_file(t / "outside/secret.txt", "s");
  write_file(t / "tree/f.txt", "f");
  fs::create_directory_symlink(t / "outside", t / "tree/link");
  fs::create_symlink(t / "outside/secret.txt", t / "tree/filelink");
  fs::create_directory_symlink(t / "tree", t / "rootlink");

  const Seen s = walk_all(t / "rootlink");
  EXPECT_EQ(s.kinds.at(""), WalkKind::kDir);
  EXPECT_EQ(s.kinds.at("f.txt"), WalkKind::kFile);
  EXPECT_EQ(s.kinds.at("link"), WalkKind::kSymlink);
  EXPECT_EQ(s.kinds.at("filelink"), WalkKind::kSymlink);
  EXPECT_EQ(s.kinds.count("link/secret.txt"), 0u);
  EXPECT_EQ(s.order.size(), 4u);

  // Metadata of a link is the link's own.
  walk(t / "rootlink", [&](const WalkItem& i) {
    if (i.rel() == "link") {
      auto m = i.metadata();
      EXPECT_TRUE(m.ok() && m->kind == WalkKind::kSymlink);
    }
    return WalkStep::kContinue;
  });
}

// A walk from a descriptor lists the folder its caller opened, whatever its path names by the time
// the walk begins (another folder, or a link to one): the moment's walk and its reads see one folder.
TEST_P(WalkBoth, FromADescriptorWalksTheFolderOpenedNotWhatThePathNamesNow) {
  TempDir t;
  write_file(t / "tree/d/opened.txt", "o");
  write_file(t / "elsewhere/d/other.txt", "x");
  auto fd = open_folder(t / "tree");
  ASSERT_TRUE(fd.ok());
  fs::rename(t / "tree", t / "moved");
  fs::create_directory_symlink(t / "elsewhere", t / "tree");

  std::vector<std::string> seen;
  std::string root_path;
  auto walked = walk_tree_strict_at(
      fd->get(), t / "tree",
      [&](const WalkItem& item) {
        seen.emplace_back(item.rel());
        if (item.is_root()) {
          root_path = item.full_path();
          EXPECT_EQ(item.kind(), WalkKind::kDir);
          EXPECT_TRUE(item.metadata().ok());
        }
        return WalkStep::kContinue;
      },
      {}, GetParam());
  ASSERT_TRUE(walked.ok());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "d", "d/opened.txt"}));
  EXPECT_EQ(root_path, (t / "tree").string());
}

TEST_P(WalkBoth, PipesSocketsAndOddNamesAreReportedAsTheyAre) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sp = (t / "sock").string();
  ASSERT_LT(sp.size(), sizeof addr.sun_path);
  std::copy(sp.begin(), sp.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string bad = std::string("bad\xff") + "name";
  write_file(t.path() / bad / "inner", "x");

  const Seen s = walk_all(t.path());
  EXPECT_EQ(s.kinds.at("fifo"), WalkKind::kOther);
  EXPECT_EQ(s.kinds.at("sock"), WalkKind::kOther);
  EXPECT_EQ(s.kinds.at(bad), WalkKind::kDir);
  EXPECT_EQ(s.kinds.at(bad + "/inner"), WalkKind::kFile);
}

TEST_P(WalkBoth, VanishedDirectoryIsReportedAsAnErrorAndSkipped) {
  TempDir t;
  write_file(t / "gone/a.txt", "a");
  write_file(t / "stay/b.txt", "b");
  const Seen s = walk_all(t.path(), [&](const WalkItem& i) {
    if (i.rel() == "gone") fs::remove_all(t / "gone");  // vanishes between listing and opening
    return WalkStep::kContinue;
  });
  EXPECT_EQ(s.errors, std::vector<std::string>{"gone"});
  EXPECT_EQ(s.error_codes, std::vector<int>{ENOENT});
  EXPECT_NE(index_of(s, "stay/b.txt"), s.order.size());
}

// Run as an ordinary user: root lists every folder.
TEST_P(WalkBoth, UnreadableDirectoryIsReportedAsAnError) {
  testing::as_ordinary_user([this] {
    TempDir t;
    write_file(t / "locked/a.txt", "a");
    write_file(t / "open/b.txt", "b");
    ASSERT_EQ(::chmod((t / "locked").c_str(), 0), 0);
    const Seen s = walk_all(t.path());
    EXPECT_EQ(s.errors, std::vector<std::string>{"locked"});
    EXPECT_EQ(s.error_codes, std::vector<int>{EACCES});
    EXPECT_NE(index_of(s, "open/b.txt"), s.order.size());
  });
}

TEST_P(WalkBoth, MissingRootIsOneError) {
  TempDir t;
  const Seen s = walk_all(t / "nothing");
  EXPECT_TRUE(s.order.empty());
  EXPECT_EQ(s.errors, std::vector<std::string>{""});
  EXPECT_EQ(s.error_codes, std::vector<int>{ENOENT});
}

// Deeper than the walk may hold directories open: the shallow ones are closed (the rest of their
// listing kept) and opened again on the way back up. Every item is seen once, each directory before
// its contents, with its metadata readable, and the walk never holds more than its bound.
TEST_P(WalkBoth, DeepTreeHoldsABoundedNumberOfDescriptorsAndSeesEverythingOnce) {
  TempDir t;
  constexpr int kDepth = 150;
  // Several files on each level, so that a level closed on the way down still has some of its
  // listing to give on the way back up.
  ASSERT_TRUE(testing::make_deep_chain(t.path(), kDepth, "d", [](int level) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) files.emplace_back("f" + std::to_string(i), std::to_string(level));
    return files;
  }));
  testing::DeepChainGuard guard{t.path(), "d"};
  const int before = testing::open_descriptors();
  int most = before;
  std::map<std::string, int> seen;
  bool metadata_ok = true;
  walk(t.path(), [&](const WalkItem& item) {
    ++seen[std::string(item.rel())];
    if (!item.metadata().ok()) metadata_ok = false;
    if (item.rel().size() % 7 == 0) most = std::max(most, testing::open_descriptors());
    return WalkStep::kContinue;
  });
  EXPECT_TRUE(metadata_ok);
  EXPECT_LE(most - before, static_cast<int>(kMaxOpenDirs) + 1);
  std::string dir;
  std::size_t expected = 1;  // the root
  for (int level = 1; level <= kDepth; ++level) {
    dir += (level == 1 ? "" : "/") + std::string("d");
    EXPECT_EQ(seen[dir], 1) << level;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[dir + "/f" + std::to_string(i)], 1) << level << " f" << i;
    expected += 7;
  }
  EXPECT_EQ(seen.size(), expected);
}

// Running out of descriptors is not an unreadable directory: a strict walk ends with the error,
// where a plain walk reports it and goes on.
TEST(Walk, StrictWalkEndsAtAResourceError) {
  TempDir t;
  ASSERT_TRUE(testing::make_deep_chain(t.path(), 12, "d", [](int) {
    return std::vector<std::pair<std::string, std::string>>{{"f", "x"}};
  }));
  testing::DeepChainGuard guard{t.path(), "d"};
  Result<bool> strict = true;
  Seen plain;
  {
    testing::DescriptorLimit limit(testing::limit_leaving(4));
    strict = walk_tree_strict(t.path(), [](const WalkItem&) { return WalkStep::kContinue; });
    plain = walk_all(t.path());
  }
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "Too many open files (os error 24)");
  EXPECT_FALSE(plain.errors.empty());
}

// What a visitor sees of each item, metadata included.
struct Visit {
  std::string rel;
  WalkKind kind = WalkKind::kOther;
  int err = 0;  // metadata_errno
  WalkKind meta_kind = WalkKind::kOther;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  std::int64_t mtime_ms = 0;
  std::optional<FileStamp> stamp;
  bool operator==(const Visit&) const = default;
};

// Metadata read ahead on other threads is what the walk reads itself, item by item, in the same
// order: kinds, sizes, inodes, times and stamps, with links, pipes, empty and nested folders.
TEST(Walk, ReadAheadAnswersWhatTheWalkReadsItself) {
  TempDir t;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 15; ++f) {
      write_file(t / ("d" + std::to_string(d)) / ("s" + std::to_string(f % 3)) / ("f" + std::to_string(f)),
                 std::string(static_cast<std::size_t>(d * 15 + f), 'x'));
    }
  }
  fs::create_directories(t / "empty");
  fs::create_directory_symlink(t / "d0", t / "d1/link");
  ASSERT_EQ(::mkfifo((t / "d2/fifo").c_str(), 0600), 0);
  std::vector<Visit> plain;
  walk_tree(t.path(), [&](const WalkItem& item) {
    Visit v;
    v.rel = item.rel();
    v.kind = item.kind();
    plain.push_back(v);
    return WalkStep::kContinue;
  });
  std::vector<Visit> on_demand;
  std::vector<Visit> ahead;
  auto record = [](std::vector<Visit>& out) {
    return [&out](const WalkItem& item) {
      auto meta = item.metadata();
      Visit v;
      v.rel = item.rel();
      v.kind = item.kind();
      v.err = item.metadata_errno();
      if (meta.ok()) {
        v.meta_kind = meta->kind;
        v.size = meta->size;
        v.inode = meta->inode;
        v.mtime_ms = meta->mtime_ms;
        v.stamp = meta->stamp;
      }
      out.push_back(v);
      return WalkStep::kContinue;
    };
  };
  walk_tree(t.path(), record(on_demand));
  walk_tree(t.path(), record(ahead), {}, WalkMetadata::kReadAhead);
  ASSERT_EQ(on_demand.size(), plain.size());
  EXPECT_EQ(ahead, on_demand);
  EXPECT_TRUE(std::all_of(ahead.begin(), ahead.end(), [](const Visit& v) { return v.err == 0; }));
}

// A folder swapped after the walk listed its parent, while helpers may be reading it ahead: the walk
// lists what is there when it enters (never a listing read ahead of the folder that was there
// before), and never follows a link put in its place.
TEST(Walk, ReadAheadEntersTheFolderThatIsThereNow) {
  struct Case {
    const char* name;
    bool with_link;
  } cases[] = {{"another folder", false}, {"a link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (int i = 0; i < 40; ++i) write_file(t / "tree/p" / ("a" + std::to_string(i)) / "x.txt", "x");
    write_file(t / "tree/p/b/old.txt", "old");
    write_file(t / "new/new.txt", "new");
    bool swapped = false;
    const Seen s = walk_all(
        t / "tree",
        [&](const WalkItem& item) {
          // At the first item inside p, whose folders the helpers now read ahead.
          if (!swapped && item.depth() == 2) {
            swapped = true;
            // Time for the helpers to read p's folders ahead; the outcome must not depend on
            // whether they did.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fs::rename(t / "tree/p/b", t / "old_b");
            if (c.with_link) {
              fs::create_directory_symlink(t / "new", t / "tree/p/b");
            } else {
              fs::rename(t / "new", t / "tree/p/b");
            }
          }
          return WalkStep::kContinue;
        },
        WalkMetadata::kReadAhead);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(index_of(s, "p/b/old.txt"), s.order.size());
    if (c.with_link) {
      EXPECT_EQ(index_of(s, "p/b/new.txt"), s.order.size());
    } else {
      EXPECT_NE(index_of(s, "p/b/new.txt"), s.order.size());
    }
    EXPECT_NE(index_of(s, "p/a39/x.txt"), s.order.size());
  }
}

TEST(Walk, MtimeMilliseconds) {
  EXPECT_EQ(mtime_ms_of({1, 999'999'999}), 1999);
  EXPECT_EQ(mtime_ms_of({1'700'000'000, 123'456'789}), 1'700'000'000'123);
  EXPECT_EQ(mtime_ms_of({-5, 0}), 0);
  EXPECT_EQ(mtime_ms_of({0, 0}), 0);
}

}  // namespace
}  // namespace morrowen
