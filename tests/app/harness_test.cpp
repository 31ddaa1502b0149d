// Drives the real morrowen-harness binary through pipes, with a temporary HOME and bounded waits.

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/base/json_writer.h"
#include <nlohmann/json.hpp>
#include "support/temp_dir.h"

// Starts the harness program as a child process with its own HOME and talks to it over standard
// input and output, one line at a time. A request is an id, a command and its JSON arguments,
// separated by tabs; an answer repeats the id, followed by "ok" or "err" and JSON, and a line
// whose id is "-" is an event. Harness owns the process and the pipes, and sorts incoming lines so
// that answers may arrive in any order. A normal run ends by closing the input and then waiting
// for the exit code. Other tests kill the process or start several on one home to check who owns
// the data folder.
extern char** environ;

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::write_file;

// Applies to each wait for a line or for the exit separately, not to a whole test.
constexpr auto kLimit = std::chrono::seconds(60);

// One running harness with its three pipes.
class Harness {
 public:
  // `home` empty: no HOME at all. `prefix`: a program (and its arguments) that runs the harness.
  explicit Harness(const fs::path& home, std::vector<std::string> prefix = {}) {
    // In each pair, index 0 is the end to read from and index 1 the end to write to.
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of other harnesses started later. A stray copy of the
    // writing end of `in` would keep this child from ever seeing the end of its input. The copies
    // dup2 makes on 0, 1 and 2 do not carry the flag, so the child keeps those.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      // The caller's HOME must not leak in, or a test would work on the real user's data. DISPLAY
      // is dropped as well, so the child does not depend on a desktop session.
      if (std::strncmp(*e, "HOME=", 5) == 0 || std::strncmp(*e, "DISPLAY=", 8) == 0) continue;
      env_text.emplace_back(*e);
    }
    // An empty home adds nothing, which leaves the child without any HOME variable, not with an
    // empty one.
    if (!home.empty()) env_text.push_back("HOME=" + home.string());
    // These pointers reach into the strings of env_text, so that vector must be complete before
    // this point and must not change until execve.
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    const char* path = MORROWEN_HARNESS_PATH;
    // Both processes go on from here. The child either becomes the harness or leaves with 127
    // through _exit, which wait_exit would report as the exit code.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // The harness path goes after the prefix. With {setpriv, options} the program started is
      // setpriv and the harness is its last argument; with an empty prefix the harness itself is
      // argv[0].
      prefix.emplace_back(path);
      std::vector<char*> argv;
      for (auto& a : prefix) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps the opposite ends. It has closed the child's ends above, because its own
    // copy of a writing end would hide the end of output when the child exits.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // Cleans up after a test that stopped early as well, so no harness outlives its test.
  ~Harness() {
    close_input();
    // Once the process has been reaped its pid may belong to another one, so the signal is sent
    // only while exited_ is false.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // For a harness that is expected to be listening: a failed write is recorded as a test failure,
  // but the test goes on.
  void send(const std::string& line) {
    if (!try_send(line)) ADD_FAILURE() << "cannot write to the harness";
  }
  // False when the harness is no longer reading (it ended).
  bool try_send(const std::string& line) {
    // The newline ends the request, so a line passed in must not contain one itself.
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      // A pipe may take only part of the text, so the loop goes on from what was written. Writing
      // to a harness that has gone raises SIGPIPE, which ends this process by default; the false
      // below is reached for that case only where a test ignores the signal.
      const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    // Marks the end as closed, so that the destructor's second call does not close a descriptor
    // number that has been reused since.
    in_ = -1;
  }

  // The next whole line of standard output, or none at end of output or after the limit.
  std::optional<std::string> next_line() {
    // One deadline for the whole line, so output trickling in without a newline cannot extend the
    // wait.
    const auto deadline = Clock::now() + kLimit;
    for (;;) {
      // The buffer is searched before anything is read, because one read may bring several lines.
      // Lines already buffered are therefore still handed out after the end of output; a last
      // piece without a newline is not.
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // Both the limit and the end of output return none, but only the limit counts as a
        // failure, so tests can expect the end.
        ADD_FAILURE() << "no line from the harness within the limit";
        return std::nullopt;
      }
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above decides
      // whether to stop. A closed pipe also wakes poll, and the read then returns 0.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // Reads until the answer of `id`; other answers and events are kept.
  std::string answer(const std::string& id) {
    // The answer may have been read already while waiting for another id. Taking it out of the map
    // lets each stored answer be used once.
    if (auto it = answers_.find(id); it != answers_.end()) {
      std::string a = it->second;
      answers_.erase(it);
      return a;
    }
    while (auto line = next_line()) {
      // Events have no request to belong to, so they are collected in order of arrival while an
      // answer is awaited.
      if (line->rfind("-\t", 0) == 0) {
        events_.push_back(*line);
        continue;
      }
      // Only the first tab is split off: "r1\tok\t[]" gives the id "r1" and the rest "ok\t[]",
      // which is the form ok() and err() build.
      const auto tab = line->find('\t');
      const std::string got = line->substr(0, tab);
      const std::string rest = tab == std::string::npos ? "" : line->substr(tab + 1);
      if (got == id) return rest;
      // The insertion fails if an answer with this id is already waiting, which shows up a request
      // answered twice.
      EXPECT_TRUE(answers_.emplace(got, rest).second) << "answered twice: " << got;
    }
    ADD_FAILURE() << "no answer for " << id;
    return {};
  }

  // Sends one request and waits for it. Ids must differ among the requests still open, since the
  // id is what ties the answer to the call.
  std::string call(const std::string& id, const std::string& command, const std::string& args) {
    send(id + "\t" + command + "\t" + args);
    return answer(id);
  }

  // Waits for the process to end; its exit code, or -1 (killed after the limit).
  int wait_exit() {
    const auto deadline = Clock::now() + kLimit;
    while (Clock::now() < deadline) {
      int status = 0;
      // Asks without blocking and sleeps 10 ms between tries, so that a harness that hangs runs
      // into the limit instead of stopping the tests.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // Death by a signal is given as 128 plus its number, as shells do: SIGKILL, number 9,
        // gives 137 and cannot be taken for a plain exit code of 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      ::usleep(10'000);
    }
    ADD_FAILURE() << "the harness did not end within the limit";
    // exited_ stays false here, and the destructor then does the killing.
    return -1;
  }

  // Reads until the child's end is closed and has no limit of its own, so it belongs after
  // wait_exit has seen the process end.
  std::string read_stderr() {
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

  pid_t pid() const { return pid_; }

  // Ends the process with SIGKILL, as a crash would, and reaps it.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process is reaped, so the destructor must neither signal nor wait for it again.
    exited_ = true;
  }

  // Filled only while answer() is reading. A test that checks it has to fetch an answer sent after
  // the event first.
  std::vector<std::string> events_;

 private:
  pid_t pid_ = -1;
  // Of the three, in_ alone goes back to -1 before destruction; the output ends stay open so that
  // what an ended process wrote can still be read.
  int in_ = -1, out_ = -1, err_ = -1;
  // Output that was read but not yet handed out as lines.
  std::string buf_;
  bool eof_ = false;
  bool exited_ = false;
  // Answers that came in while another id was awaited, by id.
  std::map<std::string, std::string> answers_;
};

// Takes finished JSON, while err() below takes plain text and encodes it as a JSON string.
std::string ok(const std::string& json) { return "ok\t" + json; }
std::string err(const std::string& text) { return "err\t" + json_string(text); }

constexpr const char* kDefaultSettings =
    R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[".git","node_modules",".DS_Store","target",)"
    R"(".venv","__pycache__"],"retentionKeepDays":7,"retentionDailyDays":90})";

// Sends a table of requests one at a time, then lines with fields left out, and compares each
// whole answer.
TEST(HarnessTest, AnswersAsThePageWouldReceiveThem) {
  TempDir root;
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  Harness h(home);
  // The row for the string "5" has its escaped answer written out by hand, so the escaping is
  // checked there without the help of json_string.
  struct Case {
    const char* command;
    const char* args;
    std::string answer;
  } cases[] = {
      {"List_folders", "{}", err("Command List_folders not found")},
      {"list_folders ", "{}", err("Command list_folders  not found")},
      {"list-folders", "{}", err("Command list-folders not found")},
      {"list_folders", "{}", ok("[]")},
      {"list_snapshots", "{}",
       err("invalid args `folderId` for command `list_snapshots`: command list_snapshots missing required key "
           "folderId")},
      {"list_snapshots", R"({"folderId":"5"})",
       std::string("err\t") +
           R"("invalid args `folderId` for command `list_snapshots`: invalid type: string \"5\", expected i64")"},
      {"list_snapshots", R"({"folderId":5.0})",
       err("invalid args `folderId` for command `list_snapshots`: invalid type: floating point `5.0`, expected i64")},
      {"list_snapshots", R"({"folderId":9223372036854775808})",
       err("invalid args `folderId` for command `list_snapshots`: invalid value: integer `9223372036854775808`, "
           "expected i64")},
      {"list_snapshots", R"({"folderId":-1})", ok("[]")},
      {"set_pinned", R"({"snapshotId":1,"pinned":1})",
       err("invalid args `pinned` for command `set_pinned`: invalid type: integer `1`, expected a boolean")},
      {"snapshot_now", R"({"folderId":1,"label":7})",
       err("invalid args `label` for command `snapshot_now`: invalid type: integer `7`, expected a string")},
      {"snapshot_now", R"({"folderId":1,"label":null})", err("folder not found")},
      {"diff_snapshots", "{}",
       err("invalid args `older` for command `diff_snapshots`: command diff_snapshots missing required key older")},
      {"set_folder_mode", R"({"id":1,"mode":"Manual"})", err("unknown mode")},
      {"set_settings", R"({"settings":{"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7}})",
       err("invalid args `settings` for command `set_settings`: missing field `retentionDailyDays`")},
      {"get_settings", "{}", ok(kDefaultSettings)},
      {"get_onboarded", "{}", ok("false")},
      {"get_text", R"({"hash":"zz"})", ok("null")},
      {"storage_usage", "{}", ok(R"({"blobsBytes":0,"snapshotCount":0,"folderCount":0})")},
      {"prune_now", "{}", ok(R"({"snapshotsRemoved":0,"blobsRemoved":0})")},
      {"restore_folder", R"({"snapshotId":3})", err("that moment no longer exists")},
  };
  int id = 0;
  for (const auto& c : cases) {
    // A fresh id for each row, r1, r2 and so on, keeps an answer from being matched to another
    // row.
    const std::string rid = "r" + std::to_string(++id);
    EXPECT_EQ(h.call(rid, c.command, c.args), c.answer) << c.command << " " << c.args;
  }
  // A line without arguments sends an empty object; a line with only an id names no command.
  h.send("x1\tget_onboarded");
  EXPECT_EQ(h.answer("x1"), ok("false"));
  h.send("x2");
  // The two blanks are right: the command name between them is empty.
  EXPECT_EQ(h.answer("x2"), err("Command  not found"));
  EXPECT_TRUE(h.events_.empty());
  h.close_input();
  // After the input is closed no further line may come, so each request had exactly its one
  // answer.
  EXPECT_EQ(h.next_line(), std::nullopt);
  EXPECT_EQ(h.wait_exit(), 0);
}

// Follows one folder from adding to removal, with a path and labels that need escaping, and runs
// the jobs whose names start with "@".
TEST(HarnessTest, FoldersMomentsAndTrayJobs) {
  TempDir root;
  const fs::path home = root.path() / "home";
  // The blank and the quotes in the folder's name have to survive the request, the index and the
  // answer.
  const fs::path dir = home / "work \"q\"";
  write_file(dir / "a.txt", "alpha");
  Harness h(home);

  std::string a = h.call("1", "add_folder", R"({"path":)" + json_string(dir.string()) + R"(,"label":"L\\\"\n"})");
  // createdAt depends on the clock, so the text is compared up to that key and the remainder
  // separately below.
  ASSERT_EQ(a.rfind("ok\t{\"id\":1,\"path\":" + json_string(dir.string()) +
                        R"(,"label":"L\\\"\n","mode":"continuous","autoIntervalSecs":600,"createdAt":)",
                    0),
            0u)
      << a;
  // The count is 1 because adding the folder already takes its first moment.
  EXPECT_NE(a.find(R"(,"snapshotCount":1,"paused":false,"exists":true})"), std::string::npos) << a;

  a = h.call("2", "snapshot_now", R"({"folderId":1,"label":"tab\there"})");
  // For the same reason this moment has id 2. Its totalBytes of 5 is the length of "alpha".
  EXPECT_EQ(a.rfind("ok\t" R"({"id":2,"folderId":1,"takenAt":)", 0), 0u) << a;
  EXPECT_NE(a.find(R"(,"label":"tab\there","kind":"manual","totalBytes":5,"fileCount":1,"pinned":false,"summary":)"),
            std::string::npos)
      << a;

  a = h.call("3", "set_folder_mode", R"({"id":1,"mode":"manual"})");
  EXPECT_NE(a.find(R"("mode":"manual")"), std::string::npos) << a;

  // The tray item "all": the event comes before the answer.
  h.send("4\t@all");
  EXPECT_EQ(h.answer("4"), ok("null"));
  // answer() collects events only until it finds its id, so an event sent after the answer would
  // not be in the list yet and this check would fail.
  EXPECT_EQ(h.events_, std::vector<std::string>{"-\tevent\tmoments-changed\tnull"});
  a = h.call("5", "list_snapshots", R"({"folderId":1})");
  // The new moment, id 3, stands first, so the list runs from newest to oldest. The folder is in
  // manual mode by now, and "@all" included it all the same.
  EXPECT_EQ(a.rfind("ok\t" R"([{"id":3,"folderId":1,)", 0), 0u) << a;

  // One maintenance run that removes nothing sends nothing.
  h.send("6\t@maintenance");
  EXPECT_EQ(h.answer("6"), ok("null"));
  // Still the one event from "@all".
  EXPECT_EQ(h.events_.size(), 1u);

  EXPECT_EQ(h.call("7", "remove_folder", R"({"id":1})"), ok("null"));
  EXPECT_EQ(h.call("8", "list_folders", "{}"), ok("[]"));
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

// At the end of input the index is closed: its log is folded in and removed, and what the run
// recorded is in the index file itself.
TEST(HarnessTest, EndOfInputLeavesNoLog) {
  TempDir root;
  const fs::path home = root.path() / "home";
  write_file(home / "work" / "a.txt", "alpha");
  const fs::path index = home / ".morrowen" / "index.db";
  Harness h(home);
  const std::string a = h.call("1", "add_folder", R"({"path":)" + json_string((home / "work").string()) + "}");
  ASSERT_EQ(a.rfind("ok\t", 0), 0u) << a;
  // The second moment; adding the folder took the first. That is the 2 counted at the end.
  EXPECT_EQ(h.call("2", "snapshot_now", R"({"folderId":1})").rfind("ok\t", 0), 0u);
  // Shows that the log exists while the harness runs; otherwise its absence later would prove
  // nothing.
  EXPECT_TRUE(fs::exists(index.string() + "-wal"));
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(fs::exists(index.string() + "-wal"));
  EXPECT_FALSE(fs::exists(index.string() + "-shm"));
  // Read as a plain file, without a log to recover: the two moments are there.
  sqlite3* db = nullptr;
  // With immutable=1 SQLite takes no locks and looks for no log, so only what is in the main file
  // is counted. The parameter is read only because SQLITE_OPEN_URI is given.
  ASSERT_EQ(sqlite3_open_v2(("file:" + index.string() + "?immutable=1").c_str(), &db,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM snapshots", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

// Requests sent without waiting are each answered once; end of input waits for them all.
TEST(HarnessTest, OverlappingCallsAndEndOfInput) {
  TempDir root;
  const fs::path home = root.path() / "home";
  // Four folders, f0 to f3, with one file of 1000 bytes each.
  for (int i = 0; i < 4; ++i) write_file(home / ("f" + std::to_string(i)) / "x.txt", std::string(1000, 'x'));
  Harness h(home);
  // These calls wait for each other, so the folders get the ids 1 to 4 that the requests below
  // rely on.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(h.call("add" + std::to_string(i), "add_folder",
                     R"({"path":)" + json_string((home / ("f" + std::to_string(i))).string()) + "}")
                  .rfind("ok\t", 0),
              0u);
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    ids.push_back(id);
    // Ten requests of each kind. Those taking a moment have i = 0, 4, 8, 12 and so on, and 1 + i %
    // 3 turns these into folders 1, 2, 3, 1, so folder 2 is listed while moments of it may be
    // being taken.
    switch (i % 4) {
      case 0: h.send(id + "\tsnapshot_now\t{\"folderId\":" + std::to_string(1 + i % 3) + "}"); break;
      case 1: h.send(id + "\tlist_folders\t{}"); break;
      case 2: h.send(id + "\tlist_snapshots\t{\"folderId\":2}"); break;
      default: h.send(id + "\tget_onboarded\t{}"); break;
    }
  }
  h.send("all\t@all");
  // Closed before a single one of these answers is read, so the harness has to finish what it has
  // accepted instead of stopping at the end of input.
  h.close_input();
  // Asked for in the order of sending, though they may arrive in any other; answer() keeps the
  // early ones.
  for (const auto& id : ids) EXPECT_EQ(h.answer(id).rfind("ok\t", 0), 0u) << id;
  EXPECT_EQ(h.answer("all"), ok("null"));
  EXPECT_EQ(h.next_line(), std::nullopt);
  EXPECT_EQ(h.wait_exit(), 0);
}

using Ordered = nlohmann::ordered_json;

// Works on ordered_json, which keeps the keys as they stand in the text. The library's plain json
// type sorts them, and the order checks would then say nothing.
std::vector<std::string> keys_of(const Ordered& v) {
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// The JSON of an "ok" answer.
Ordered ok_json(const std::string& answer) {
  EXPECT_EQ(answer.rfind("ok\t", 0), 0u) << answer;
  // EXPECT_EQ does not stop the function, so an "err" answer leaves here with null instead of
  // reaching the parser. The 3 below is the length of "ok\t".
  if (answer.rfind("ok\t", 0) != 0) return Ordered();
  return Ordered::parse(answer.substr(3));
}

constexpr char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// Every one of the 24 commands through the harness, each answer in its record's key order.
TEST(HarnessTest, EveryCommandAnswersItsForm) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path dir = home / "Documents" / "proj";
  write_file(dir / "a.txt", "alpha");
  // The length is given because the picture contains zero bytes, at which a plain C string would
  // end; the -1 leaves out the terminator of the literal.
  write_file(dir / "pic.png", std::string(kPng, sizeof kPng - 1));
  Harness h(home);
  const std::string folder_keys =
      R"(["id","path","label","mode","autoIntervalSecs","createdAt","lastSnapshotAt","snapshotCount","paused","exists"])";
  const std::string snapshot_keys =
      R"(["id","folderId","takenAt","label","kind","totalBytes","fileCount","pinned","summary","changed","bytesDelta"])";
  // Turns an object's keys into a JSON array, so that one string comparison checks the names and
  // their order.
  auto keys = [](const Ordered& v) { return Ordered(keys_of(v)).dump(); };
  int n = 0;
  auto call = [&](const std::string& command, const std::string& args) {
    return h.call("q" + std::to_string(++n), command, args);
  };

  EXPECT_EQ(call("get_onboarded", "{}"), ok("false"));
  EXPECT_EQ(call("set_onboarded", R"({"done":true})"), ok("null"));
  EXPECT_EQ(call("get_onboarded", "{}"), ok("true"));
  EXPECT_EQ(call("get_settings", "{}"), ok(kDefaultSettings));
  EXPECT_EQ(call("set_settings", std::string(R"({"settings":)") + kDefaultSettings + "}"), ok("null"));
  // Documents is offered while nothing in it is watched. Adding the folder proj inside it is
  // enough to empty the list below.
  EXPECT_EQ(call("suggested_folders", "{}"), ok("[" + json_string((home / "Documents").string()) + "]"));

  auto v = ok_json(call("inspect_folder", R"({"path":)" + json_string(dir.string()) + "}"));
  // Two files: 5 bytes of "alpha" plus the picture, again without the literal's terminator.
  EXPECT_EQ(v.dump(), R"({"path":)" + json_string(dir.string()) +
                          R"(,"name":"proj","ok":true,"reason":null,"files":2,"bytes":)" +
                          std::to_string(5 + sizeof kPng - 1) + R"(,"capped":false})");

  v = ok_json(call("add_folder", R"({"path":)" + json_string(dir.string()) + R"(,"label":null,"mode":null})"));
  EXPECT_EQ(keys(v), folder_keys);
  EXPECT_EQ(call("suggested_folders", "{}"), ok("[]"));
  v = ok_json(call("list_folders", "{}"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(keys(v[0]), folder_keys);
  EXPECT_EQ(ok_json(call("set_folder_paused", R"({"id":1,"paused":true})"))["paused"], true);
  EXPECT_EQ(ok_json(call("set_folder_paused", R"({"id":1,"paused":false})"))["paused"], false);
  EXPECT_EQ(ok_json(call("set_folder_mode", R"({"id":1,"mode":"manual"})"))["mode"], "manual");

  v = ok_json(call("snapshot_now", R"({"folderId":1,"label":"first"})"));
  EXPECT_EQ(keys(v), snapshot_keys);
  // Not the first moment of the folder: adding it took one already, which is why the list below
  // has two.
  const std::int64_t first = v["id"];
  v = ok_json(call("list_snapshots", R"({"folderId":1})"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(keys(v[1]), snapshot_keys);
  EXPECT_EQ(call("set_pinned", R"({"snapshotId":)" + std::to_string(first) + R"(,"pinned":true})"), ok("null"));

  // Shrinks the file from 5 bytes to 2, which gives the -3 in the comparison and in the file's
  // history.
  write_file(dir / "a.txt", "al");
  const std::int64_t second = ok_json(call("snapshot_now", R"({"folderId":1})"))["id"];
  v = ok_json(call("diff_snapshots", R"({"older":)" + std::to_string(first) + R"(,"newer":)" +
                                         std::to_string(second) + "}"));
  EXPECT_EQ(keys(v), R"(["older","newer","added","removed","modified","moved","sizeDelta"])");
  EXPECT_EQ(v["sizeDelta"], -3);
  ASSERT_EQ(v["modified"].size(), 1u);
  EXPECT_EQ(keys(v["modified"][0]),
            R"(["status","path","oldHash","newHash","oldSize","newSize","isImage","isText","isPdf","movedFrom"])");
  // The hash of "alpha", used below to read the old text after the file on disk has changed.
  const std::string old_hash = v["modified"][0]["oldHash"];

  v = ok_json(call("list_files", R"({"folderId":1})"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(keys(v[0]), R"(["path","versions","lastChangedAt","size","deleted"])");
  v = ok_json(call("file_history", R"({"folderId":1,"path":"a.txt"})"));
  // Three moments but two versions: the file was the same in the first two, so they count once.
  // The newest comes first, with its delta of -3.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(keys(v[0]), R"(["snapshotId","takenAt","hash","size","delta","app","pinned"])");
  EXPECT_EQ(v[0]["delta"], -3);

  std::string png_hash;
  {
    // The picture's content hash, from the first moment's comparison with nothing.
    auto d = ok_json(call("diff_snapshots", R"({"older":-1,"newer":)" + std::to_string(first) + "}"));
    for (const auto& e : d["added"])
      if (e["path"] == "pic.png") png_hash = e["newHash"];
  }
  // Stops the test if the picture was not found in the list, where the hash would still be empty.
  ASSERT_EQ(png_hash.size(), 64u);
  v = ok_json(call("get_thumbnail", R"({"hash":")" + png_hash + R"("})"));
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(call("get_text", R"({"hash":")" + old_hash + R"("})"), ok(R"("alpha")"));

  EXPECT_EQ(call("restore_file_replace", R"({"snapshotId":)" + std::to_string(first) + R"(,"path":"a.txt"})"),
            ok(R"({"path":)" + json_string((dir / "a.txt").string()) + R"(,"overwritten":false,"failed":[]})"));
  // The file in the watched folder itself is back to its old text.
  EXPECT_EQ(testing::read_file(dir / "a.txt"), "alpha");
  v = ok_json(call("rewind_folder", R"({"snapshotId":)" + std::to_string(second) + "}"));
  EXPECT_EQ(keys(v), R"(["preId","failed"])");
  // Going back to the second moment brings the shorter text into the same folder again.
  EXPECT_EQ(testing::read_file(dir / "a.txt"), "al");
  v = ok_json(call("restore_folder", R"({"snapshotId":)" + std::to_string(first) + "}"));
  EXPECT_EQ(keys(v), R"(["path","overwritten","failed"])");
  // Unlike the two calls before it, restore_folder reports where it wrote, so the file is read
  // under that path.
  EXPECT_EQ(testing::read_file(fs::path(v["path"].get<std::string>()) / "a.txt"), "alpha");

  v = ok_json(call("storage_usage", "{}"));
  EXPECT_EQ(keys(v), R"(["blobsBytes","snapshotCount","folderCount"])");
  EXPECT_EQ(v["folderCount"], 1);
  EXPECT_EQ(call("prune_now", "{}"), ok(R"({"snapshotsRemoved":0,"blobsRemoved":0})"));
  EXPECT_EQ(call("remove_folder", R"({"id":1})"), ok("null"));
  EXPECT_EQ(call("list_folders", "{}"), ok("[]"));
  EXPECT_TRUE(h.events_.empty());
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

// One process per data folder: a second start on the same home ends at once with one line naming
// the holder, before it touches anything (a blob being written into store/tmp survives it); the
// holder goes on; once the holder is killed, the next start takes over.
TEST(HarnessTest, ASecondProcessOnTheSameDataFolderTouchesNothing) {
  TempDir root;
  const fs::path home = root.path() / "home";
  const fs::path data = home / ".morrowen";
  Harness first(home);
  // Waiting for this answer makes sure that the first process holds the folder before the second
  // is started. The home was not created by the test, so the process had to make it.
  ASSERT_EQ(first.call("1", "get_onboarded", "{}"), ok("false"));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // Masking with 0777 leaves the permission bits, without the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the data folder is made private";
  ASSERT_EQ(::stat((data / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::read_file(data / "lock"), std::to_string(first.pid()) + "\n");
  // The holder's copy in flight, which the second start must not empty away.
  write_file(data / "store" / "tmp" / "in-flight", "half a blob");

  {
    Harness second(home);
    // The refused process ends its output without a line, and its one message goes to standard
    // error.
    EXPECT_EQ(second.next_line(), std::nullopt);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(second.read_stderr(),
              "another Morrowen is using " + data.string() + " (pid " + std::to_string(first.pid()) + ")\n");
  }
  EXPECT_EQ(testing::read_file(data / "store" / "tmp" / "in-flight"), "half a blob");
  // The holder still answers after the refusal.
  EXPECT_EQ(first.call("2", "list_folders", "{}"), ok("[]"));

  // A killed process cannot tidy up, so the lock file with its old pid stays behind. That file
  // alone must not keep the next start out.
  first.kill_hard();
  Harness next(home);
  // The answer shows that the start is complete, so the files can be checked without a race.
  EXPECT_EQ(next.call("3", "get_onboarded", "{}"), ok("false"));
  EXPECT_FALSE(fs::exists(data / "store" / "tmp" / "in-flight")) << "the next start owns the folder and empties tmp";
  // The old pid has been replaced, or a later refusal would name a process that is gone.
  EXPECT_EQ(testing::read_file(data / "lock"), std::to_string(next.pid()) + "\n");
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
}

// Several starts at once on a home that has no data folder yet: exactly one serves, every other one
// ends with the line.
TEST(HarnessTest, OfSimultaneousStartsExactlyOneServes) {
  TempDir root;
  const fs::path home = root.path() / "home";
  // Needed because try_send may write to a process that has ended; the signal would otherwise end
  // the whole test program.
  std::signal(SIGPIPE, SIG_IGN);  // a refused start may be gone before its request is written
  std::vector<std::unique_ptr<Harness>> starts;
  // The six are started before any of them is asked something, so that they compete for the
  // folder.
  for (int i = 0; i < 6; ++i) starts.push_back(std::make_unique<Harness>(home));
  for (auto& h : starts) (void)h->try_send("q\tget_onboarded\t{}");
  // The one that serves keeps running (its input stays open) until every start has been decided.
  std::vector<Harness*> serving;
  for (auto& h : starts) {
    // A line means that this start serves; the end of output without one means that it was
    // refused.
    if (const auto line = h->next_line()) {
      EXPECT_EQ(*line, "q\tok\tfalse");
      serving.push_back(h.get());
    } else {
      EXPECT_EQ(h->wait_exit(), 1);
      // Compared only up to the pid, since any of the six may be the holder.
      EXPECT_EQ(h->read_stderr().rfind("another Morrowen is using " + (home / ".morrowen").string() + " (pid ", 0), 0u);
    }
  }
  EXPECT_EQ(serving.size(), 1u);
  for (Harness* h : serving) {
    h->close_input();
    EXPECT_EQ(h->wait_exit(), 0);
  }
}

// HOME names a regular file here, so no data folder can be made inside it and the setup has to
// fail.
TEST(HarnessTest, FailedSetupEndsWithItsText) {
  TempDir root;
  const fs::path home = root.path() / "home-is-a-file";
  write_file(home, "x");
  Harness h(home);
  EXPECT_EQ(h.next_line(), std::nullopt);
  EXPECT_EQ(h.wait_exit(), 1);
  // Only the fixed beginning is compared; what follows is the text of the particular failure.
  EXPECT_EQ(h.read_stderr().rfind("Failed to setup app: error encountered during setup hook: ", 0), 0u);
}

// Without a home folder (no HOME, and a user the password database does not know) the start ends
// with the one line and writes nothing else.
TEST(HarnessTest, NoHomeFolderEndsWithItsLine) {
  constexpr uid_t kStranger = 54321;
  const char* setpriv = "/usr/bin/setpriv";
  // Changing to another user takes root, so without it, or without the tool, the test is skipped
  // instead of failing.
  if (::geteuid() != 0 || ::access(setpriv, X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // A user known to the password database could get a home folder from there, and the case under
  // test would not arise.
  if (::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "user " << kStranger << " exists here";
  // The empty path leaves HOME out. setpriv switches the user and then becomes the harness in the
  // same process, so the pid and exit code are the harness's own.
  Harness h(fs::path(), {setpriv, "--reuid=54321", "--regid=54321", "--clear-groups"});
  EXPECT_EQ(h.next_line(), std::nullopt);
  EXPECT_EQ(h.wait_exit(), 1);
  // The whole of standard error is compared, so any additional line fails the test.
  EXPECT_EQ(h.read_stderr(), "Failed to setup app: error encountered during setup hook: no home directory\n");
}

}  // namespace
}  // namespace morrowen
