// The engine's rooms reach only down: base ← index ← store ← moments ← restore, watch ← the
// app-wide state and its jobs (src/core's own files and src/core/jobs). A file of a room includes
// its own room, a room below it, and of the top level only the small interfaces the platform serves
// (kRoomsMayUse), which themselves include nothing but base. restore and watch stand side by side:
// neither includes the other. Nothing in src/core includes the command layer or the platform, and
// every include of our own names its file from src/ ("core/…").
//
// The check reads every #include "…" line of src/core and names the file and the line of each that
// breaks the order. There are no exceptions.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace morrowen {
namespace {

namespace fs = std::filesystem;

// The rooms, lowest first; restore and watch share a level.
struct Room {
  std::string_view name;
  int level;
};
constexpr std::array<Room, 6> kRooms{{
    {"base", 0},
    {"index", 1},
    {"store", 2},
    {"moments", 3},
    {"restore", 4},
    {"watch", 4},
}};

// The top-level headers a room may include: interfaces and records that depend on base alone.
constexpr std::array<std::string_view, 5> kRoomsMayUse{
    "services.h", "front_app.h", "fs_watcher.h", "pdf_thumbnailer.h", "home.h",
};

std::optional<int> room_level(std::string_view room) {
  for (const Room& r : kRooms)
    if (r.name == room) return r.level;
  return std::nullopt;
}

// Where a path under src/ stands: a room's name, "top" for src/core's own files and src/core/jobs,
// or "outside" for anything not in src/core.
std::string place_of(std::string_view path) {
  if (!path.starts_with("core/")) return "outside";
  path.remove_prefix(5);
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return "top";
  const std::string_view dir = path.substr(0, slash);
  if (room_level(dir)) return std::string(dir);
  return "top";
}

bool rooms_may_use(std::string_view included) {
  return std::find(kRoomsMayUse.begin(), kRoomsMayUse.end(), included.substr(5)) != kRoomsMayUse.end();
}

// Why `file` may not include `included`, or none when it may. Both are paths from src/.
std::optional<std::string> breach(std::string_view file, std::string_view included) {
  const std::string to = place_of(included);
  if (to == "outside") return "reaches outside the engine (includes of ours are written from src/, \"core/…\")";
  const std::string from = place_of(file);
  if (from == "top") {
    const bool small_interface = file.starts_with("core/") && rooms_may_use(file);
    if (small_interface && to != "base") return "is one of the interfaces the rooms use: it includes only base";
    return std::nullopt;
  }
  if (to == "top") {
    if (rooms_may_use(included)) return std::nullopt;
    return "reaches from " + from + " up to the top level, of which the rooms use only services.h, front_app.h, "
           "fs_watcher.h, pdf_thumbnailer.h and home.h";
  }
  if (to == from) return std::nullopt;
  if (*room_level(to) < *room_level(from)) return std::nullopt;
  if (*room_level(to) == *room_level(from)) return "reaches from " + from + " across to " + to + ", beside it";
  return "reaches from " + from + " up to " + to;
}

struct IncludeLine {
  std::string file;  // from src/
  int line = 0;
  std::string text;
  std::string included;
};

// Every #include "…" line of the engine's sources, in path order.
std::vector<IncludeLine> engine_includes(const fs::path& src) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(src / "core")) {
    const std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<IncludeLine> out;
  for (const fs::path& f : files) {
    std::ifstream in(f);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      std::smatch m;
      if (std::regex_search(text, m, include))
        out.push_back(IncludeLine{fs::relative(f, src).generic_string(), n, text, m[1].str()});
    }
  }
  return out;
}

TEST(Rooms, TheRuleOnSmallCases) {
  struct Case {
    const char* name;
    const char* file;
    const char* included;
    bool allowed;
  } cases[] = {
      {"own room", "core/index/index.cpp", "core/index/sqlite.h", true},
      {"a room below", "core/moments/diff.cpp", "core/index/file_changes.h", true},
      {"base from the highest room", "core/watch/watcher.h", "core/base/runtime.h", true},
      {"a room above", "core/index/index.h", "core/moments/walk.h", false},
      {"the room just above", "core/store/store.cpp", "core/moments/diff.h", false},
      {"base reaching up", "core/base/hashing.cpp", "core/index/sqlite.h", false},
      {"a sibling", "core/restore/restore.cpp", "core/watch/watcher.h", false},
      {"the other sibling", "core/watch/watcher.cpp", "core/restore/restore.h", false},
      {"the application handle", "core/store/thumbs.cpp", "core/app.h", false},
      {"the state", "core/moments/history.cpp", "core/state.h", false},
      {"a job", "core/moments/retention.cpp", "core/jobs/maintenance_jobs.h", false},
      {"an interface the platform serves", "core/store/thumbs.cpp", "core/pdf_thumbnailer.h", true},
      {"the services", "core/index/index.cpp", "core/services.h", true},
      {"that interface reaching into a room", "core/front_app.h", "core/index/index.h", false},
      {"that interface on base", "core/fs_watcher.h", "core/base/error.h", true},
      {"the state on a room", "core/state.h", "core/watch/watcher.h", true},
      {"a job on anything", "core/jobs/watch_jobs.cpp", "core/moments/snapshot.h", true},
      {"the engine on the command layer", "core/jobs/watch_jobs.cpp", "app/commands.h", false},
      {"the engine on the platform", "core/settings.cpp", "platform/lib.h", false},
      {"a name not from src/", "core/index/index.cpp", "sqlite.h", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!breach(c.file, c.included).has_value(), c.allowed) << c.name;
  }
}

TEST(Rooms, EveryIncludeOfTheEngineReachesOnlyDown) {
  const fs::path src = MORROWEN_SOURCE_DIR;
  const std::vector<IncludeLine> lines = engine_includes(src);
  ASSERT_GT(lines.size(), 100u) << "the sources were not found under " << src;
  for (const IncludeLine& l : lines) {
    if (const auto why = breach(l.file, l.included))
      ADD_FAILURE() << "src/" << l.file << ":" << l.line << ": " << l.text << "\n  " << *why;
  }
}

}  // namespace
}  // namespace morrowen
