/*
 * Checks how a folder comes under protection and leaves it: the check of a candidate path with its
 * refusal sentences, the suggestions, and the adding, pausing, switching and removing of folders.
 * Most tests set up a HomeEnv, lay out files below its home, and compare the answer with the
 * database rows, the store and the running watches. Handles from env.db() go out of scope before a
 * function ending in _blocking is called. For one test the program puts its own open functions in
 * front of the C library's, so that OpenGate can hold a walk still while the database lock is
 * tried.
 */
#include "core/folders.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/moments/retention.h"
#include "core/store/store.h"
#include "core/watch/watcher.h"
#include "support/as_user.h"
#include "support/home_env.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/moments.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::count;
using testing::insert_test_folder;
using testing::HomeEnv;
using testing::write_file;

constexpr const char* kNotAFolder = "That isn’t a folder.";
constexpr const char* kWholeDisk = "That’s the whole disk. Pick a folder you work in.";
constexpr const char* kHomeFolder = "That’s your entire home folder. Pick a folder inside it, like Documents.";
constexpr const char* kDataFolder = "That’s where Morrowen keeps its own history.";

// Each refusal has its own sentence, and the sentence names the protected folder by its label if
// it has one ("My thesis"), otherwise by the last part of its path ("Docs").
TEST(CheckCandidate, RefusalSentences) {
  HomeEnv env;
  const std::string home = env.home.string();
  write_file(env.home / "notes.txt", "x");
  fs::create_directories(env.home / "work" / "Docs" / "a");
  fs::create_directories(env.home / "work" / "Docs2");
  fs::create_directories(env.home / "Thesis" / "ch1");
  {
    // This handle ends with the block, before the loop below asks for one of its own in each turn.
    auto db = env.db();
    insert_test_folder(*db, home + "/work/Docs", now_ms());
    insert_test_folder(*db, home + "/Thesis", now_ms(), "My thesis");
  }
  // Slashes at the end make no difference to the verdict. "Docs2" begins with the letters of the
  // protected "Docs" and is still accepted, so paths have to be compared by whole names. The path
  // with a zero byte is refused although the part before that byte names a real folder, which is
  // all a C call would see of it.
  struct Case {
    std::string path;
    std::optional<std::string> reason;
  } cases[] = {
      {home + "/notes.txt", kNotAFolder},
      {home + "/missing", kNotAFolder},
      {"", kNotAFolder},
      {home + "/work/Docs2" + std::string(1, '\0') + "/x", kNotAFolder},
      {"/", kWholeDisk},
      {home, kHomeFolder},
      {home + "/", kHomeFolder},
      {home + "//", kHomeFolder},
      {home + "/.morrowen", kDataFolder},
      {home + "/.morrowen/store", kDataFolder},
      {home + "/.morrowen/store/", kDataFolder},
      {home + "/work/Docs", "“Docs” is already protected."},
      {home + "/work/Docs/", "“Docs” is already protected."},
      {home + "/work/Docs/a", "It’s already protected as part of “Docs”."},
      {home + "/work", "It contains “Docs”, which is already protected. Remove that one first."},
      {home + "/work/Docs2", std::nullopt},
      {home + "/Thesis", "“My thesis” is already protected."},
      {home + "/Thesis/ch1", "It’s already protected as part of “My thesis”."},
      // The parent of home holds the data folder, which is no reason; the protected Docs is.
      {env.root.path().string(), "It contains “Docs”, which is already protected. Remove that one first."},
  };
  for (const auto& c : cases) {
    auto db = env.db();
    InspectResult r = check_candidate_folder(*db, c.path);
    EXPECT_EQ(r.reason, c.reason) << "path " << c.path;
    EXPECT_EQ(r.ok, !c.reason.has_value()) << "path " << c.path;
    // The path comes back exactly as it was given, trailing slashes included, whether it is
    // accepted or not.
    EXPECT_EQ(r.path, c.path);
    if (c.reason) {
      // A refused candidate reports no files, even where the folder holds some.
      EXPECT_EQ(r.files, 0) << c.path;
      EXPECT_FALSE(r.capped) << c.path;
    }
  }
}

// The parent of home contains the data folder without being inside it, and only the second would
// be a reason to refuse.
TEST(CheckCandidate, ParentOfHomeIsAcceptedWhenNothingIsProtected) {
  HomeEnv env;
  auto db = env.db();
  InspectResult r = check_candidate_folder(*db, env.root.path().string());
  EXPECT_TRUE(r.ok) << r.reason.value_or("");
}

TEST(CheckCandidate, Names) {
  HomeEnv env;
  fs::create_directories(env.home / "Projects");
  auto db = env.db();
  // The name is worked out for refused and missing paths too, as the rows below show. A trailing
  // slash is dropped first, so it does not leave an empty name.
  EXPECT_EQ(check_candidate_folder(*db, (env.home / "Projects").string() + "/").name, "Projects");
  EXPECT_EQ(check_candidate_folder(*db, "/").name, "/");
  // A path ending in ".." has no last name to show, so the whole path stands in for it.
  EXPECT_EQ(check_candidate_folder(*db, (env.home / "Projects" / "..").string()).name,
            (env.home / "Projects" / "..").string());
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is the three
  // bytes EF BF BD, so the name is valid text.
  EXPECT_EQ(check_candidate_folder(*db, (env.home / "bad\xff").string()).name, "bad\xEF\xBF\xBD");
}

TEST(CheckCandidate, MeasuresFilesAndBytesSkippingExclusionsAndLinks) {
  HomeEnv env;
  const fs::path f = env.home / "Work";
  write_file(f / "a.txt", "12345");
  write_file(f / "sub" / "b.bin", std::string(1000, 'x'));
  write_file(f / "sub" / ".DS_Store", "ignored");
  write_file(f / "node_modules" / "pkg" / "index.js", "ignored");
  write_file(f / ".git" / "HEAD", "ignored");
  write_file(f / "target" / "out.o", "ignored");
  // If links were followed, the first would count a.txt a second time and the other would bring in
  // the files of the data folder.
  fs::create_symlink(f / "a.txt", f / "link-to-a");
  fs::create_directory_symlink(env.home / ".morrowen", f / "link-to-data");
  auto db = env.db();
  InspectResult r = check_candidate_folder(*db, f.string());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.reason, std::nullopt);
  EXPECT_EQ(r.files, 2);
  // Only a.txt with 5 bytes and sub/b.bin with 1,000 are counted.
  EXPECT_EQ(r.bytes, 1005);
  EXPECT_FALSE(r.capped);
  EXPECT_EQ(r.name, "Work");

  // A candidate that is itself a link to a folder is walked through the link.
  fs::create_directory_symlink(f, env.root.path() / "WorkLink");
  InspectResult via = check_candidate_folder(*db, (env.root.path() / "WorkLink").string());
  EXPECT_TRUE(via.ok);
  // The same two files as before: links met during the walk are skipped, but the starting point is
  // followed.
  EXPECT_EQ(via.files, 2);
}

// Leaving everything out is no reason to refuse: the folder is accepted with nothing counted, and
// an empty count does not pass for a capped one.
TEST(CheckCandidate, OnlyExcludedContentCountsNothing) {
  HomeEnv env;
  const fs::path f = env.home / "Web";
  write_file(f / "node_modules" / "x" / "y.js", "abc");
  write_file(f / ".git" / "objects" / "aa", "abc");
  auto db = env.db();
  InspectResult r = check_candidate_folder(*db, f.string());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(r.bytes, 0);
  EXPECT_FALSE(r.capped);
}

TEST(CheckCandidate, CapsTheCountAtTheFileBudget) {
  HomeEnv env;
  const fs::path f = env.home / "Big";
  fs::create_directories(f / "one");
  fs::create_directories(f / "two");
  // One file more than the budget of 50,000, spread over two folders (25,001 in "two", 25,000 in
  // "one"), so the budget has to run across folders rather than start again in each.
  for (int i = 0; i < 50'001; ++i) {
    const fs::path p = f / (i % 2 ? "one" : "two") / std::to_string(i);
    FILE* out = std::fopen(p.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputc('z', out);
    std::fclose(out);
  }
  auto db = env.db();
  const auto start = std::chrono::steady_clock::now();
  InspectResult r = check_candidate_folder(*db, f.string());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.capped);
  // Each file holds one byte, so the two totals agree wherever the walk stopped. A file counted
  // without its size, or the reverse, would show here.
  EXPECT_EQ(r.bytes, r.files);
  // The time budget may end a walk on a very slow machine first; then fewer files are counted.
  if (took < std::chrono::milliseconds(1500)) {
    // The file budget ended the walk, so the count is the budget itself and the last file is left
    // out.
    EXPECT_EQ(r.files, 50'000);
  } else {
    EXPECT_LE(r.files, 50'000);
  }
}

TEST(Suggestions, OrderAndOverlap) {
  HomeEnv env;
  fs::create_directories(env.home / "Desktop");
  fs::create_directories(env.home / "Documents");
  // A plain file under one of the suggested names must not be offered.
  write_file(env.home / "Developer", "a file, not a folder");
  {
    auto s = suggested_folders_blocking(env.app);
    ASSERT_TRUE(s.ok());
    // Documents comes before Desktop although it was created after it: the order is that of the
    // suggestion list, not of the disk.
    EXPECT_EQ(*s, (std::vector<std::string>{(env.home / "Documents").string(), (env.home / "Desktop").string()}));
  }
  fs::create_directories(env.home / "Projects" / "site");
  fs::create_directories(env.home / "code");
  {
    auto db = env.db();
    insert_test_folder(*db, (env.home / "Documents").string(), now_ms());
    insert_test_folder(*db, (env.home / "Projects" / "site").string(), now_ms());
  }
  auto s = suggested_folders_blocking(env.app);
  ASSERT_TRUE(s.ok());
  // Documents drops out because it is protected itself, and Projects because it contains the
  // protected "site". What remains keeps its order, with the new "code" after Desktop.
  EXPECT_EQ(*s, (std::vector<std::string>{(env.home / "Desktop").string(), (env.home / "code").string()}));
}

TEST(Suggestions, NextFreeSuggestionWalksTheNamesOnce) {
  testing::TempDir home;
  fs::create_directories(home / "Sites" / "blog");
  fs::create_directories(home / "Design");
  // The protected path ends in a slash and must still be seen to lie inside Sites, which is
  // therefore passed over.
  SuggestionState state{home.path(), {(home / "Sites" / "blog").string() + "/"}, 0};
  EXPECT_EQ(next_free_suggestion(state), (home / "Design").string());
  // The state remembers how far the names have been tried, so Design is not offered again, and
  // asking after the end keeps giving nothing.
  EXPECT_EQ(next_free_suggestion(state), std::nullopt);
  EXPECT_EQ(next_free_suggestion(state), std::nullopt);

  // Once home itself is protected, any folder in it would overlap, so there is nothing left to
  // suggest.
  SuggestionState inside_protected{home.path(), {home.path().string()}, 0};
  EXPECT_EQ(next_free_suggestion(inside_protected), std::nullopt);
}


// ---- holding a walk where it opens one folder ----
//
// This test program's own open() and openat() stand in front of the C library's. Once a folder is
// armed, the first thread that opens it waits inside the call until the test lets it go, so the test
// can look at the locks while a walk is known to be under way.
class OpenGate {
 public:
  // The gate is built on first use. The open functions below can be called before the globals of
  // this program are set up, and from several threads, and a local static is ready in both cases.
  static OpenGate& instance() {
    static OpenGate gate;
    return gate;
  }
  // Remembers the folder by device and inode, so it is recognised whatever path or parent
  // descriptor the walk opens it by. Both flags are cleared, which lets the one gate serve test
  // after test. Arming comes last, when the rest is in place.
  void arm(const fs::path& dir) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    std::lock_guard<std::mutex> l(m_);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    entered_ = released_ = false;
    armed_.store(true);
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> l(m_);
    // The limit turns a walk that never opens the folder into a failed test rather than one that
    // hangs. The result is then false.
    return cv_.wait_for(l, std::chrono::seconds(60), [&] { return entered_; });
  }
  // Works whether or not a thread is waiting. A thread that passed the first check in after_open
  // but has not yet taken the mutex finds the gate disarmed and goes on, so none is left behind.
  void release() {
    std::lock_guard<std::mutex> l(m_);
    armed_.store(false);
    released_ = true;
    cv_.notify_all();
  }
  // Called after each open of the program, so the usual case costs one atomic read and takes no
  // lock. A failed open returns before any system call is made here, which leaves errno as the
  // caller needs it.
  void after_open(int fd) {
    if (fd < 0 || !armed_.load()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    std::unique_lock<std::mutex> l(m_);
    // Checked again under the mutex, because the gate may have been released since the first look.
    // A folder already entered lets later threads through: only the first one waits.
    if (!armed_.load() || entered_ || st.st_dev != dev_ || st.st_ino != ino_) return;
    entered_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, so wait_entered and release can take it while this thread
    // stands still. The predicate also covers a wakeup without cause.
    cv_.wait(l, [&] { return released_; });
  }

 private:
  // Atomic because after_open reads it before taking the mutex. The other fields are touched only
  // with m_ held.
  std::atomic<bool> armed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Finds the definition that follows this program's own in the search order, which is the C
// library's. Calling the function by its plain name from the replacement would call the
// replacement again, without end.
template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

// Callers pass a mode only with flags that may create a file. Reading the argument when it was not
// passed is undefined, so 0 is used instead; the real call ignores the mode in that case.
mode_t mode_argument(int flags, va_list ap) { return __OPEN_NEEDS_MODE(flags) ? va_arg(ap, mode_t) : 0; }

}  // namespace
}  // namespace morrowen

extern "C" {
using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// The real function is looked up once and then kept. It runs before the gate, so a held thread
// already has its descriptor, and the caller gets that descriptor unchanged.
int open(const char* path, int flags, ...) {
  static const OpenFn real = morrowen::next_symbol<OpenFn>("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = morrowen::mode_argument(flags, ap);
  va_end(ap);
  const int fd = real(path, flags, mode);
  morrowen::OpenGate::instance().after_open(fd);
  return fd;
}
// Code built for 64-bit file offsets may call this name instead of open, so both have to lead to
// the gate.
int open64(const char* path, int flags, ...) {
  static const OpenFn real = morrowen::next_symbol<OpenFn>("open64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = morrowen::mode_argument(flags, ap);
  va_end(ap);
  const int fd = real(path, flags, mode);
  morrowen::OpenGate::instance().after_open(fd);
  return fd;
}
// A walk may open a folder relative to its parent's descriptor and never call open for it. The
// gate compares the opened folder itself, so the relative path does not matter.
int openat(int dir, const char* path, int flags, ...) {
  static const OpenAtFn real = morrowen::next_symbol<OpenAtFn>("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = morrowen::mode_argument(flags, ap);
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  morrowen::OpenGate::instance().after_open(fd);
  return fd;
}
// The counterpart of open64 for opening relative to a folder.
int openat64(int dir, const char* path, int flags, ...) {
  static const OpenAtFn real = morrowen::next_symbol<OpenAtFn>("openat64");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = morrowen::mode_argument(flags, ap);
  va_end(ap);
  const int fd = real(dir, path, flags, mode);
  morrowen::OpenGate::instance().after_open(fd);
  return fd;
}
}

namespace morrowen {
namespace {

// The measuring walk of inspect_folder and add_folder runs with `db` free: other jobs and the
// moments of watched folders need not wait for it.
TEST(FolderCheck, TheMeasuringWalkRunsWithoutTheDatabaseLock) {
  struct Case {
    const char* name;
    std::function<bool(const App&, const std::string&)> job;
  } cases[] = {
      {"inspect_folder", [](const App& app, const std::string& p) { return inspect_folder_blocking(app, p).ok; }},
      {"add_folder",
       [](const App& app, const std::string& p) { return add_folder_blocking(app, p, std::nullopt, std::nullopt).ok(); }},
  };
  for (const auto& c : cases) {
    // A new environment in each turn: the folder that add_folder protects must not be there for
    // another case.
    HomeEnv env;
    const fs::path f = env.home / "Work";
    write_file(f / "a.txt", "a");
    // Armed before the job starts, or the walk could be past the folder already.
    OpenGate::instance().arm(f);
    std::atomic<bool> answered_ok{false};
    std::thread job([&] { answered_ok = c.job(env.app, f.string()); });
    const bool entered = OpenGate::instance().wait_entered();
    // The lock is only tried while the walk is known to stand still; without that, a free lock
    // would prove nothing. What try_lock returns is a temporary, so a lock obtained here is given
    // back at the end of this statement and the job can go on to take it.
    const bool db_free = entered && env.state->db.try_lock().has_value();
    // Has to come before the join: the job waits inside its open call until it is let go.
    OpenGate::instance().release();
    job.join();
    EXPECT_TRUE(entered) << c.name << ": the walk never opened the folder";
    EXPECT_TRUE(db_free) << c.name << ": `db` was held during the walk";
    EXPECT_TRUE(answered_ok.load()) << c.name;
  }
}

// Two jobs adding one folder, or overlapping ones, at the same time: one folder, and the others
// fail with the check's sentence.
TEST(AddFolder, RacingJobsProtectOneFolder) {
  HomeEnv env;
  const fs::path docs = env.home / "Docs";
  // The files give each check something to walk, so that the jobs are likely to overlap in time.
  for (int i = 0; i < 200; ++i) write_file(docs / "inner" / ("f" + std::to_string(i)), "x");
  // Which sentence a losing job gets depends on the winner. If "inner" was added first, a job for
  // Docs is told that it contains "inner", and another job for "inner" that it is already
  // protected.
  const std::set<std::string> sentences = {"“Docs” is already protected.", "“inner” is already protected.",
                                           "It’s already protected as part of “Docs”.",
                                           "It contains “inner”, which is already protected. Remove that one first."};
  constexpr int kJobs = 8;
  std::atomic<int> ready{0};
  // Filled to its full size before any thread starts. Each job writes only to its own slot, so the
  // vector needs no lock, and the slots are read after the joins.
  std::vector<Result<Folder>> results(kJobs, Error("not run"));
  std::vector<std::thread> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&, i] {
      // All jobs wait here for each other, so that none is finished before the last has started.
      ready.fetch_add(1);
      while (ready.load() < kJobs) std::this_thread::yield();
      // Odd jobs take Docs and even ones the folder inside it, four of each.
      const fs::path p = i % 2 ? docs : docs / "inner";
      results[static_cast<std::size_t>(i)] = add_folder_blocking(env.app, p.string(), std::nullopt, std::nullopt);
    });
  }
  for (auto& t : jobs) t.join();
  int added = 0;
  for (const auto& r : results) {
    if (r.ok()) {
      ++added;
    } else {
      EXPECT_TRUE(sentences.contains(r.error().message())) << r.error().message();
    }
  }
  EXPECT_EQ(added, 1);
  auto db = env.db();
  // The rows are counted as well, in case a job reported failure after inserting its folder.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders"), 1);
}

// A path is judged by where it leads as well as by how it is written: "..", "." and links
// cannot take the home folder, the whole disk, the data folder or a protected folder past the
// check.
TEST(CheckCandidate, PathsAreJudgedByWhereTheyLead) {
  HomeEnv env;
  const std::string home = env.home.string();
  const fs::path root = env.root.path();
  fs::create_directories(env.home / "Docs");
  fs::create_directories(env.home / "Work" / "sub");
  fs::create_directories(env.home / "Other");
  fs::create_directories(env.home / "Projects" / "site");
  fs::create_directories(env.home / "Plans");
  fs::create_directory_symlink(env.home, root / "HomeLink");
  fs::create_directory_symlink(env.home / ".morrowen", root / "DataLink");
  fs::create_directory_symlink("/", root / "DiskLink");
  fs::create_directory_symlink(env.home / "Work", root / "WorkLink");
  fs::create_directory_symlink(env.home / "Work" / "sub", root / "SubLink");
  fs::create_directory_symlink(env.home / "Projects", root / "ProjectsLink");
  fs::create_directory_symlink(env.home / "Plans", root / "PlansLink");
  fs::create_directory_symlink(env.home / "Other", root / "OtherLink");
  {
    auto db = env.db();
    insert_test_folder(*db, home + "/Work", now_ms());
    insert_test_folder(*db, home + "/Projects/site", now_ms());
    insert_test_folder(*db, (root / "PlansLink").string(), now_ms());  // stored through a link
  }
  // "/tmp/.." or the like: the parent of the first folder on the way to home is the whole disk.
  const std::string first_component = "/" + std::next(env.home.begin())->string();
  // A protected folder is named as it was stored: Plans itself is refused with the name
  // "PlansLink", since that link is the path in its row.
  struct Case {
    std::string path;
    std::optional<std::string> reason;
  } cases[] = {
      {home + "/Docs/..", kHomeFolder},
      {home + "/Docs/../", kHomeFolder},
      {home + "/./Docs/./..", kHomeFolder},
      {(root / "HomeLink").string(), kHomeFolder},
      {first_component + "/..", kWholeDisk},
      {"/..", kWholeDisk},
      {(root / "DiskLink").string(), kWholeDisk},
      {home + "/Docs/../.morrowen", kDataFolder},
      {home + "/Docs/../.morrowen/store", kDataFolder},
      {(root / "DataLink").string(), kDataFolder},
      {(root / "DataLink" / "thumbs").string(), kDataFolder},
      {(root / "WorkLink").string(), "“Work” is already protected."},
      {home + "/Work/sub/..", "“Work” is already protected."},
      {(root / "SubLink").string(), "It’s already protected as part of “Work”."},
      {(root / "ProjectsLink").string(), "It contains “site”, which is already protected. Remove that one first."},
      {home + "/Plans", "“PlansLink” is already protected."},
      {home + "/Plans/../Plans", "“PlansLink” is already protected."},
      // Written inside Work, but it leads beside it.
      {home + "/Work/../Other", std::nullopt},
      {(root / "OtherLink").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto db = env.db();
    InspectResult r = check_candidate_folder(*db, c.path);
    EXPECT_EQ(r.reason, c.reason) << "path " << c.path;
    EXPECT_EQ(r.path, c.path);
  }

  // The home folder reached through a link in $HOME itself.
  {
    // Here the setting is a link and the candidate the real path, the reverse of the HomeLink row
    // above, so both sides have to be resolved before they are compared.
    testing::ScopedEnv linked_home("HOME", (root / "HomeLink").string());
    auto db = env.db();
    EXPECT_EQ(check_candidate_folder(*db, home).reason, kHomeFolder);
    EXPECT_EQ(check_candidate_folder(*db, home + "/.morrowen").reason, kDataFolder);
  }

  // A data folder that is itself a link: where it leads is Morrowen's too.
  {
    const fs::path other_home = root / "other-home";
    fs::create_directories(root / "elsewhere" / "history");
    fs::create_directories(other_home);
    fs::create_directory_symlink(root / "elsewhere" / "history", other_home / ".morrowen");
    testing::ScopedEnv moved_data("HOME", other_home.string());
    auto db = env.db();
    EXPECT_EQ(check_candidate_folder(*db, (root / "elsewhere" / "history").string()).reason, kDataFolder);
    // The folder around the real data folder is still accepted, just as the parent of home is.
    EXPECT_EQ(check_candidate_folder(*db, (root / "elsewhere").string()).reason, std::nullopt);
  }

  // add_folder refuses the same way, and stores an accepted path as it was given.
  for (const auto& c : cases) {
    auto added = add_folder_blocking(env.app, c.path, std::nullopt, "manual");
    if (c.reason) {
      ASSERT_FALSE(added.ok()) << c.path;
      EXPECT_EQ(added.error().message(), *c.reason) << c.path;
    } else {
      ASSERT_TRUE(added.ok()) << c.path << ": " << added.error().message();
      // An accepted path is not replaced by the place it leads to: "/Work/../Other" keeps its dots
      // in the row.
      EXPECT_EQ(added->path, c.path);
      // Both accepted rows lead to the same folder, Other. Left protected, the first would cause
      // the second to be refused.
      ASSERT_TRUE(remove_folder_blocking(env.app, added->id).ok());
    }
  }
}

// A candidate reached only through a link that another user owns, at its name or above it, is not a
// folder: the link's owner decides where it leads, and no moment would follow it. Root's links lead
// on (and the user's own: root's here). Suggestions leave such a folder out as well.
TEST(CheckCandidate, AnotherUsersLinkLeadsToNoFolder) {
  // Only root may give a link to another user, so the test is skipped for others.
  if (!testing::running_as_root()) GTEST_SKIP() << "needs root to give a link to another user";
  HomeEnv env;
  const fs::path team = env.root.path() / "team";
  fs::create_directories(team);
  fs::create_directories(env.home / "work" / "proj");
  // Makes a link and, if asked, hands it to the ordinary user. lchown changes the link itself,
  // where chown would follow it and change the folder it leads to.
  const auto link = [](const fs::path& to, const fs::path& at, bool others) {
    fs::create_directory_symlink(to, at);
    if (others) {
      ASSERT_EQ(::lchown(at.c_str(), testing::kOrdinaryUser, testing::kOrdinaryUser), 0) << at;
    }
  };
  link(env.home / "work", team / "members", true);
  link(env.home / "work", team / "roots", false);
  link(env.home / "work" / "proj", env.home / "Documents", true);
  fs::create_directories(env.home / "Desktop");
  // The "members" and "roots" links lead to the same folder, so the owner of the link is the only
  // thing that can decide between them. The rows with "proj" put the link above the last name.
  struct Case {
    fs::path path;
    std::optional<std::string> reason;
  } cases[] = {
      {team / "members", kNotAFolder},
      {team / "members" / "proj", kNotAFolder},
      {env.home / "Documents", kNotAFolder},
      {team / "roots", std::nullopt},
      {team / "roots" / "proj", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(inspect_folder_blocking(env.app, c.path.string()).reason, c.reason);
    auto added = add_folder_blocking(env.app, c.path.string(), std::nullopt, "manual");
    if (c.reason) {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error().message(), *c.reason);
    } else {
      ASSERT_TRUE(added.ok()) << added.error().message();
      // Removed at once, because "roots" contains the "proj" of the next row, which would then be
      // refused as part of it.
      ASSERT_TRUE(remove_folder_blocking(env.app, added->id).ok());
    }
  }
  {
    auto db = env.db();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders"), 0);
    // Refused folders never got a moment, and the accepted ones lost theirs when they were
    // removed.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots"), 0);
  }
  auto suggested = suggested_folders_blocking(env.app);
  ASSERT_TRUE(suggested.ok()) << suggested.error().message();
  // Documents exists and leads to a real folder, but through the other user's link, so only
  // Desktop is offered.
  EXPECT_EQ(*suggested, std::vector<std::string>{(env.home / "Desktop").string()});
}

TEST(AddFolder, FirstMomentAndWatchFollowTheMode) {
  HomeEnv env;
  write_file(env.home / "Notes" / "a.txt", "hello");
  fs::create_directories(env.home / "Plans");

  auto notes = add_folder_blocking(env.app, (env.home / "Notes").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(notes.ok()) << notes.error().message();
  // No mode was given, so the folder is continuous, and that is what makes it watched.
  EXPECT_EQ(notes->mode, "continuous");
  EXPECT_EQ(notes->label, std::nullopt);
  EXPECT_EQ(notes->snapshot_count, 1);
  EXPECT_TRUE(notes->last_snapshot_at.has_value());
  EXPECT_TRUE(is_watched(env.state->watchers, notes->id));

  auto plans = add_folder_blocking(env.app, (env.home / "Plans").string(), "Big plans", "manual");
  ASSERT_TRUE(plans.ok()) << plans.error().message();
  EXPECT_EQ(plans->mode, "manual");
  EXPECT_EQ(plans->label, "Big plans");
  // Plans is empty and manual, and still gets its first moment when it is added.
  EXPECT_EQ(plans->snapshot_count, 1);
  EXPECT_FALSE(is_watched(env.state->watchers, plans->id));
  // One watch was started for the two folders, so the manual one did not start a watch and stop it
  // again.
  EXPECT_EQ(env.watchers.started.load(), 1);

  auto db = env.db();
  // Both first moments are of kind 'manual', that of the continuous folder too, and the label "Big
  // plans" stays with the folder and is not copied to its moment.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots WHERE kind = 'manual' AND label IS NULL"), 2);
  EXPECT_EQ(count(*db, "SELECT auto_interval_secs FROM folders WHERE id = " + std::to_string(plans->id)), 600);
}

// A folder is dated by the clock of the state it is added to.
TEST(AddFolder, TheStateClockDatesTheFolder) {
  HomeEnv env;
  testing::ManualClock clock(1'000'000'000);
  env.state->services.clock = &clock;
  fs::create_directories(env.home / "Docs");
  auto added = add_folder_blocking(env.app, (env.home / "Docs").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error().message();
  // The clock is set in seconds and the folder is dated in milliseconds, hence the factor of
  // 1,000.
  EXPECT_EQ(added->created_at, std::int64_t{1'000'000'000'000});
  auto db = env.db();
  EXPECT_EQ(count(*db, "SELECT created_at FROM folders"), std::int64_t{1'000'000'000'000});
}

TEST(AddFolder, RefusalFailsWithTheCheckSentenceAndInsertsNothing) {
  HomeEnv env;
  fs::create_directories(env.home / "Docs" / "inner");
  ASSERT_TRUE(add_folder_blocking(env.app, (env.home / "Docs").string(), std::nullopt, std::nullopt).ok());
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {(env.home / "Docs").string(), "“Docs” is already protected."},
      {(env.home / "Docs" / "inner").string(), "It’s already protected as part of “Docs”."},
      {env.home.string(), kHomeFolder},
      {(env.home / "nope").string(), kNotAFolder},
  };
  for (const auto& c : cases) {
    auto r = add_folder_blocking(env.app, c.path, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().message(), c.message);
    // The check is asked separately about the same path, so that inspecting a folder and adding it
    // cannot drift apart in what they tell the user.
    std::string inspected;
    {
      auto db = env.db();
      inspected = check_candidate_folder(*db, c.path).reason.value_or("");
    }
    EXPECT_EQ(inspected, c.message);
  }
  auto db = env.db();
  // Only Docs from the start of the test is there; none of the refused paths left a row.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders"), 1);
}

// Stands in for a system on which no watch can be started: each request fails with the same
// message, which the test then expects to see unchanged.
class RefusingWatcherFactory final : public FsWatcherFactory {
 public:
  Result<std::unique_ptr<FsWatcher>> watch(const fs::path&, FsEventHandler) override {
    return Error("the watch could not start");
  }
};

// The call fails, yet what was done before the watch is not undone: the folder's row and its first
// moment stay, and only the watch is absent.
TEST(AddFolder, AFailedWatchStartKeepsTheFolderAndItsFirstMoment) {
  HomeEnv env;
  RefusingWatcherFactory refusing;
  env.app.fs_watchers = &refusing;
  write_file(env.home / "Notes" / "a.txt", "hello");
  auto r = add_folder_blocking(env.app, (env.home / "Notes").string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the watch could not start");
  auto db = env.db();
  auto folders = load_folders(*db);
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].snapshot_count, 1);
  EXPECT_FALSE(is_watched(env.state->watchers, (*folders)[0].id));
}

TEST(RemoveFolder, StopsTheWatchDeletesRowsAndSweepsOnlyUnsharedBlobs) {
  HomeEnv env;
  // Both folders hold these bytes under different names. A blob is found by the hash of its
  // content, so A and B share one.
  write_file(env.home / "A" / "shared.txt", "same bytes in both folders");
  write_file(env.home / "A" / "only-a.txt", "only in A");
  write_file(env.home / "B" / "copy.txt", "same bytes in both folders");
  auto a = add_folder_blocking(env.app, (env.home / "A").string(), std::nullopt, std::nullopt);
  auto b = add_folder_blocking(env.app, (env.home / "B").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  std::string shared_hash, only_a_hash;
  {
    auto db = env.db();
    // The hashes are read while the rows of A still exist, since removing the folder deletes them.
    // B's file is called copy.txt, so a name picks out one row here.
    auto st = db->prepare("SELECT path, hash FROM file_changes");
    while (*st->step()) {
      if (*st->col_text(0) == "shared.txt") shared_hash = *st->col_text(1);
      if (*st->col_text(0) == "only-a.txt") only_a_hash = *st->col_text(1);
    }
  }
  // Both blobs have to be present first, or the absence of one after the removal would prove
  // nothing.
  ASSERT_TRUE(blob_exists(env.dirs.store, shared_hash));
  ASSERT_TRUE(blob_exists(env.dirs.store, only_a_hash));

  ASSERT_TRUE(remove_folder_blocking(env.app, a->id).ok());
  EXPECT_FALSE(is_watched(env.state->watchers, a->id));
  EXPECT_TRUE(is_watched(env.state->watchers, b->id));
  // B still refers to this content, so the sweep must keep it although the folder that stored it
  // first is gone.
  EXPECT_TRUE(blob_exists(env.dirs.store, shared_hash));
  EXPECT_FALSE(blob_exists(env.dirs.store, only_a_hash));
  {
    auto db = env.db();
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM snapshots WHERE folder_id = " + std::to_string(a->id)), 0);
    // Rows are looked up by file name here because only-a.txt existed in A alone, so a single
    // match would be a leftover of that folder.
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM file_changes WHERE path = 'only-a.txt'"), 0);
    EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM folder_state WHERE path = 'only-a.txt'"), 0);
  }
  // The folder on disk is the user's: untouched.
  EXPECT_TRUE(fs::exists(env.home / "A" / "only-a.txt"));
  // An id without a row still succeeds.
  EXPECT_TRUE(remove_folder_blocking(env.app, 9999).ok());
}

// A folder is watched while it is continuous and not paused. Each change has to start or stop the
// watch within the same call, which is why the watch is looked up after every step.
TEST(FolderState, PauseAndModeBringTheWatchInLine) {
  HomeEnv env;
  fs::create_directories(env.home / "W");
  auto f = add_folder_blocking(env.app, (env.home / "W").string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(is_watched(env.state->watchers, f->id));

  auto paused = set_folder_paused_blocking(env.app, f->id, true);
  ASSERT_TRUE(paused.ok()) << paused.error().message();
  EXPECT_TRUE(paused->paused);
  EXPECT_FALSE(is_watched(env.state->watchers, f->id));

  auto resumed = set_folder_paused_blocking(env.app, f->id, false);
  ASSERT_TRUE(resumed.ok());
  EXPECT_FALSE(resumed->paused);
  EXPECT_TRUE(is_watched(env.state->watchers, f->id));

  auto manual = set_folder_mode_blocking(env.app, f->id, "manual");
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->mode, "manual");
  EXPECT_FALSE(is_watched(env.state->watchers, f->id));

  auto continuous = set_folder_mode_blocking(env.app, f->id, "continuous");
  ASSERT_TRUE(continuous.ok());
  EXPECT_TRUE(is_watched(env.state->watchers, f->id));

  // Both calls are made before the loop body runs. An id without a row is an error here, unlike in
  // remove_folder_blocking, since there is no folder to give back.
  for (auto r : {set_folder_paused_blocking(env.app, 4242, true), set_folder_mode_blocking(env.app, 4242, "manual")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "folder not found");
  }
}

}  // namespace
}  // namespace morrowen
