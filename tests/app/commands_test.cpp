// The commands over the real engine: the JSON form of every answer, the tray's every-folder job and
// the start-up steps without a GUI.

#include "app/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/setup_core.h"
#include "core/index/index.h"
#include "core/base/json_writer.h"
#include "core/store/restore_leftovers.h"
#include "support/command_client.h"
#include "support/home_env.h"
#include "support/temp_dir.h"

namespace morrowen {
namespace {
namespace fs = std::filesystem;
using testing::Answer;
using testing::call_command;
using testing::HomeEnv;
using testing::read_file;
using testing::write_file;
using Ordered = nlohmann::ordered_json;

// Keeps the names of emitted events for a test to compare. The mutex lets emit run on a background
// thread while the test reads, and events() returns a copy so the comparison needs no lock.
class RecordingEvents final : public EventSink {
 public:
  void emit(std::string_view event) override {
    std::lock_guard<std::mutex> l(m_);
    events_.emplace_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(m_);
    return events_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

// The keys of an answer's object, in the order written.
std::vector<std::string> keys_of(const Ordered& v) {
  // This relies on Ordered keeping the order of insertion; plain nlohmann::json sorts its keys and
  // would hide a change in the order written.
  std::vector<std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

// A function that returns a value cannot use ASSERT_TRUE, so a failed answer is reported and still
// parsed. Text that is not JSON makes parse throw, which gtest also counts as a failure.
Ordered parse_ok(const Answer& a) {
  EXPECT_TRUE(a.ok) << a;
  return Ordered::parse(a.json);
}

// The key lists are compared element by element, so a new, missing or reordered key in an answer
// fails the tests that use them.
const std::vector<std::string> kFolderKeys{"id",        "path",           "label",         "mode",   "autoIntervalSecs",
                                           "createdAt", "lastSnapshotAt", "snapshotCount", "paused", "exists"};
const std::vector<std::string> kSnapshotKeys{"id",         "folderId",  "takenAt", "label",   "kind",      "totalBytes",
                                             "fileCount",  "pinned",    "summary", "changed", "bytesDelta"};
const std::vector<std::string> kDiffEntryKeys{"status", "path",   "oldHash", "newHash", "oldSize",
                                              "newSize", "isImage", "isText",  "isPdf",   "movedFrom"};


// Runs commands against a fresh temporary home. The recorder is attached in the constructor,
// before any command, so a test can also check that no event was sent.
struct CommandsTest : ::testing::Test {
  HomeEnv env;
  RecordingEvents events;
  CommandsTest() { env.app.events = &events; }

  // Arguments are passed on as JSON text, and a command without arguments gets "{}".
  Answer call(const char* command, const nlohmann::json& a = nlohmann::json::object()) {
    return call_command(env.app, command, a.dump());
  }
  // Reads the folder's row from the index and not through a command, so tests can hold an answer
  // against what is stored. A missing row fails the test and gives an empty Folder, which avoids
  // reading an empty optional.
  Folder folder(std::int64_t id) {
    auto db = env.db();
    auto f = folder_by_id(*db, id);
    EXPECT_TRUE(f.ok() && f->has_value());
    return f.ok() && f->has_value() ? **f : Folder{};
  }
  std::int64_t moments(std::int64_t folder_id) { return folder(folder_id).snapshot_count; }
};

TEST_F(CommandsTest, FolderAnswerByteForByte) {
  const fs::path dir = env.home / "proj";
  write_file(dir / "a.txt", "hello");
  // The label mixes characters JSON must escape (quote, backslash, line break, tab) with two that
  // are expected unescaped, the slash and é.
  const std::string label = "he said \"hi\"\\ back\nslash\t/é";
  // A null mode is accepted and ends up as "continuous" in the expected answer.
  const Answer a = call("add_folder", {{"path", dir.string()}, {"label", label}, {"mode", nullptr}});
  ASSERT_TRUE(a.ok) << a;
  const Folder f = folder(1);
  ASSERT_TRUE(f.last_snapshot_at.has_value());
  // The two times come from the clock, so they are taken from the stored row; the rest of the text
  // is fixed. The snapshotCount of 1 shows that adding a folder takes its first moment.
  const std::string expected = R"({"id":1,"path":)" + json_string(dir.string()) +
                               R"(,"label":"he said \"hi\"\\ back\nslash\t/é","mode":"continuous","autoIntervalSecs":600,)"
                               R"("createdAt":)" + std::to_string(f.created_at) + R"(,"lastSnapshotAt":)" +
                               std::to_string(*f.last_snapshot_at) +
                               R"(,"snapshotCount":1,"paused":false,"exists":true})";
  EXPECT_EQ(a.json, expected);
  EXPECT_EQ(call("list_folders").json, "[" + expected + "]");
  // The label reads back unchanged.
  EXPECT_EQ(Ordered::parse(a.json)["label"], label);

  // A folder without moments and without a label.
  {
    // The row goes straight into the table, so no moment is taken and the columns left out get
    // their defaults: no label, continuous, 600 seconds. The path does not exist, which gives
    // "exists":false. The inner scope ends the use of the statement and db before the next command
    // runs.
    auto db = env.db();
    auto st = db->prepare("INSERT INTO folders(path, created_at) VALUES(?, ?)");
    st->bind(1, std::string_view("/gone/away")).bind(2, std::int64_t{-5});
    ASSERT_TRUE(st->run().ok());
  }
  const auto list = parse_ok(call("list_folders"));
  ASSERT_EQ(list.size(), 2u);
  // Oldest first: the row created at -5 ms comes first.
  EXPECT_EQ(list[1]["id"], 1);
  EXPECT_EQ(list[0].dump(), R"({"id":2,"path":"/gone/away","label":null,"mode":"continuous","autoIntervalSecs":600,)"
                            R"("createdAt":-5,"lastSnapshotAt":null,"snapshotCount":0,"paused":false,"exists":false})");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(CommandsTest, PathsWithQuotesBackslashesAndLineBreaks) {
  // The name holds a quote, a backslash followed by the letter n, and a real line break. An
  // encoder that mixed up the last two would give a different path.
  const fs::path dir = env.root.path() / "we\"ird\\na\nme";
  write_file(dir / "x\"y\\z\n.txt", "content");
  const Answer a = call("add_folder", {{"path", dir.string()}});
  ASSERT_TRUE(a.ok) << a;
  // JSON writes this name with the same escapes as the C++ literal above, so the raw string looks
  // alike. The parent path is inserted unescaped, which works as long as the temporary folder's
  // path has no character that JSON escapes.
  EXPECT_NE(a.json.find(R"("path":")" + dir.parent_path().string() + R"(/we\"ird\\na\nme")"), std::string::npos)
      << a.json;
  const auto files = parse_ok(call("list_files", {{"folderId", 1}}));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(keys_of(files[0]), (std::vector<std::string>{"path", "versions", "lastChangedAt", "size", "deleted"}));
  // After parsing, the escapes are gone and the path must equal the name on disk; the same text is
  // then sent back as an argument to file_history.
  EXPECT_EQ(files[0]["path"], "x\"y\\z\n.txt");
  const auto versions = parse_ok(call("file_history", {{"folderId", 1}, {"path", "x\"y\\z\n.txt"}}));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(keys_of(versions[0]),
            (std::vector<std::string>{"snapshotId", "takenAt", "hash", "size", "delta", "app", "pinned"}));
  // Inspecting it again names it as protected, with typographic quotes around its display name.
  const auto inspect = parse_ok(call("inspect_folder", {{"path", dir.string()}}));
  EXPECT_EQ(keys_of(inspect), (std::vector<std::string>{"path", "name", "ok", "reason", "files", "bytes", "capped"}));
  EXPECT_EQ(inspect["path"], dir.string());
  EXPECT_EQ(inspect["name"], "we\"ird\\na\nme");
  EXPECT_EQ(inspect["ok"], false);
  EXPECT_EQ(inspect["reason"], "“we\"ird\\na\nme” is already protected.");
}

TEST_F(CommandsTest, MomentsDiffsAndHistories) {
  const fs::path dir = env.home / "work";
  write_file(dir / "keep.txt", "same");
  write_file(dir / "big.txt", std::string(1000, 'b'));
  // A manual folder gets no watch, as FolderModeAndPause checks, so the moments counted below come
  // from the calls made here.
  ASSERT_TRUE(call("add_folder", {{"path", dir.string()}, {"label", nullptr}, {"mode", "manual"}}).ok);

  // A moment without a label.
  auto list = parse_ok(call("list_snapshots", {{"folderId", 1}}));
  // The one moment is the one add_folder took itself.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]), kSnapshotKeys);
  EXPECT_TRUE(list[0]["label"].is_null());
  EXPECT_TRUE(list[0]["summary"].is_string());
  EXPECT_EQ(list[0]["kind"], "manual");
  const std::int64_t first = list[0]["id"];

  // The file shrinks and one is added: negative deltas are written with a leading "-".
  write_file(dir / "big.txt", std::string(10, 'b'));
  write_file(dir / "new.txt", "n");
  const Answer made = call("snapshot_now", {{"folderId", 1}, {"label", "before \"the\" cut\\\n"}});
  const auto moment = parse_ok(made);
  EXPECT_EQ(keys_of(moment), kSnapshotKeys);
  EXPECT_NE(made.json.find(R"("label":"before \"the\" cut\\\n")"), std::string::npos) << made.json;
  // big.txt goes from 1000 bytes to 10, which is -990, new.txt adds 1 and keep.txt is unchanged:
  // -989 in total.
  EXPECT_EQ(moment["bytesDelta"], -989);
  // The closing brace in the searched text also pins bytesDelta as the last key and as a plain
  // integer.
  EXPECT_NE(made.json.find(R"("bytesDelta":-989})"), std::string::npos) << made.json;
  const std::int64_t second = moment["id"];

  list = parse_ok(call("list_snapshots", {{"folderId", 1}}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second);  // newest first
  // snapshot_now and list_snapshots must describe the same moment with identical text, so a field
  // filled in by just one of them fails here.
  EXPECT_EQ(list[0].dump(), moment.dump());

  const Answer diff_answer = call("diff_snapshots", {{"older", first}, {"newer", second}});
  const auto diff = parse_ok(diff_answer);
  EXPECT_EQ(keys_of(diff),
            (std::vector<std::string>{"older", "newer", "added", "removed", "modified", "moved", "sizeDelta"}));
  EXPECT_EQ(diff["sizeDelta"], -989);
  EXPECT_NE(diff_answer.json.find(R"("sizeDelta":-989})"), std::string::npos);
  ASSERT_EQ(diff["added"].size(), 1u);
  const auto& added = diff["added"][0];
  EXPECT_EQ(keys_of(added), kDiffEntryKeys);
  // The hash is taken from the answer and not written into the test; the preview checks further
  // down use it again to fetch the content "n".
  const std::string new_hash = added["newHash"];
  // An added file has no older side: oldHash is null and oldSize is 0, not null.
  EXPECT_EQ(added.dump(), R"({"status":"added","path":"new.txt","oldHash":null,"newHash":")" + new_hash +
                              R"(","oldSize":0,"newSize":1,"isImage":false,"isText":true,"isPdf":false,"movedFrom":null})");
  ASSERT_EQ(diff["modified"].size(), 1u);
  EXPECT_EQ(diff["modified"][0]["path"], "big.txt");
  EXPECT_TRUE(diff["moved"].empty());
  EXPECT_TRUE(diff["removed"].empty());

  // A move: movedFrom is a string only there.
  fs::rename(dir / "keep.txt", dir / "kept.txt");
  const std::int64_t third = parse_ok(call("snapshot_now", {{"folderId", 1}}))["id"];
  const auto moved = parse_ok(call("diff_snapshots", {{"older", second}, {"newer", third}}));
  ASSERT_EQ(moved["moved"].size(), 1u);
  EXPECT_EQ(moved["moved"][0]["path"], "kept.txt");
  EXPECT_EQ(moved["moved"][0]["movedFrom"], "keep.txt");
  EXPECT_EQ(moved["moved"][0]["status"], "moved");
  // The renamed file must show up as a move alone, not also as an addition of kept.txt and a
  // removal of keep.txt. With the same bytes on both sides the size change is 0.
  EXPECT_TRUE(moved["added"].empty());
  EXPECT_TRUE(moved["removed"].empty());
  EXPECT_EQ(moved["sizeDelta"], 0);

  // Previews: the stored text, and null for what is unknown or has no thumbnail.
  EXPECT_EQ(call("get_text", {{"hash", new_hash}}).json, R"("n")");
  EXPECT_EQ(call("get_thumbnail", {{"hash", new_hash}}).json, "null");
  EXPECT_EQ(call("get_text", {{"hash", "not-a-hash"}}).json, "null");

  const auto versions = parse_ok(call("file_history", {{"folderId", 1}, {"path", "big.txt"}}));
  // There are three moments but two versions, because big.txt did not change in the third. The
  // newest version comes first, and its delta of -990 counts this file alone, unlike the moment's
  // -989.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0]["snapshotId"], second);
  EXPECT_EQ(versions[0]["delta"], -990);

  // Pinning.
  EXPECT_EQ(call("set_pinned", {{"snapshotId", first}, {"pinned", true}}).json, "null");
  list = parse_ok(call("list_snapshots", {{"folderId", 1}}));
  ASSERT_EQ(list.size(), 3u);
  // The list runs from newest to oldest, so the first moment, the one pinned, is at index 2 of 3.
  EXPECT_EQ(list[2]["pinned"], true);
  EXPECT_EQ(list[0]["pinned"], false);

  const auto usage = parse_ok(call("storage_usage"));
  EXPECT_EQ(keys_of(usage), (std::vector<std::string>{"blobsBytes", "snapshotCount", "folderCount"}));
  EXPECT_EQ(usage["snapshotCount"], 3);
  EXPECT_EQ(usage["folderCount"], 1);
  EXPECT_GT(usage["blobsBytes"].get<std::int64_t>(), 0);

  // With nothing to remove the answer still carries both counters, as 0.
  EXPECT_EQ(call("prune_now").json, R"({"snapshotsRemoved":0,"blobsRemoved":0})");
  EXPECT_TRUE(events.events().empty()) << "no command emits an event";
}

// A directory's line of a comparison carries no hashes and zero sizes, in every list it can reach.
TEST_F(CommandsTest, DirectoryLinesCarryNoHashes) {
  const fs::path dir = env.home / "tree";
  write_file(dir / "a.txt", "a");
  ASSERT_TRUE(call("add_folder", {{"path", dir.string()}}).ok);
  // a.txt stays the same throughout, so the directory "sub" is the single difference in both
  // comparisons: it appears between the first and second moment and is gone again in the third.
  const std::int64_t first = parse_ok(call("list_snapshots", {{"folderId", 1}}))[0]["id"];
  fs::create_directories(dir / "sub");
  const std::int64_t second = parse_ok(call("snapshot_now", {{"folderId", 1}}))["id"];
  fs::remove(dir / "sub");
  const std::int64_t third = parse_ok(call("snapshot_now", {{"folderId", 1}}))["id"];
  const struct {
    std::int64_t older, newer;
    const char* expected;
  } cases[] = {
      {first, second,
       R"({"added":[{"status":"added","path":"sub","oldHash":null,"newHash":null,"oldSize":0,"newSize":0,)"
       R"("isImage":false,"isText":false,"isPdf":false,"movedFrom":null}],"removed":[],"modified":[],"moved":[],)"
       R"("sizeDelta":0})"},
      {second, third,
       R"({"added":[],"removed":[{"status":"removed","path":"sub","oldHash":null,"newHash":null,"oldSize":0,)"
       R"("newSize":0,"isImage":false,"isText":false,"isPdf":false,"movedFrom":null}],"modified":[],"moved":[],)"
       R"("sizeDelta":0})"},
  };
  for (const auto& c : cases) {
    const Answer a = call("diff_snapshots", {{"older", c.older}, {"newer", c.newer}});
    // The ids are known only at run time, so the prefix is built here with its own opening brace,
    // and expected + 1 skips the brace of the table's text. With ids 1 and 2 the result starts
    // {"older":1,"newer":2,"added":[.
    EXPECT_EQ(a.json, R"({"older":)" + std::to_string(c.older) + R"(,"newer":)" + std::to_string(c.newer) + "," +
                          std::string(c.expected + 1));
  }
}

TEST_F(CommandsTest, FolderModeAndPause) {
  const fs::path dir = env.home / "m";
  write_file(dir / "f", "x");
  ASSERT_TRUE(call("add_folder", {{"path", dir.string()}}).ok);
  // Modes must match exactly: other letter case, a trailing space or line break and the empty text
  // are all refused.
  for (const char* mode : {"Manual", "manual ", "", "MANUAL", "continuous\n"}) {
    const Answer a = call("set_folder_mode", {{"id", 1}, {"mode", mode}});
    EXPECT_EQ(a.error(), "unknown mode") << "'" << mode << "'";
  }
  // The refused calls must have left the stored mode as it was.
  EXPECT_EQ(folder(1).mode, "continuous");
  // The count is kept so that the check after the switch back to continuous can tell a newly
  // started watch from one that was never stopped.
  const int starts = env.watchers.started.load();

  auto f = parse_ok(call("set_folder_mode", {{"id", 1}, {"mode", "manual"}}));
  EXPECT_EQ(keys_of(f), kFolderKeys);
  EXPECT_EQ(f["mode"], "manual");
  EXPECT_FALSE(is_watched(env.state->watchers, 1));
  f = parse_ok(call("set_folder_mode", {{"id", 1}, {"mode", "continuous"}}));
  EXPECT_EQ(f["mode"], "continuous");
  EXPECT_TRUE(is_watched(env.state->watchers, 1));
  EXPECT_GT(env.watchers.started.load(), starts);

  f = parse_ok(call("set_folder_paused", {{"id", 1}, {"paused", true}}));
  EXPECT_EQ(f["paused"], true);
  // The folder was last set to continuous, so it is the pause that took the watch away.
  EXPECT_FALSE(is_watched(env.state->watchers, 1));
  // A number is not accepted where a boolean is expected, so 1 is an error and not read as true.
  EXPECT_EQ(call("set_folder_paused", {{"id", 1}, {"paused", 1}}).ok, false);
  EXPECT_TRUE(folder(1).paused);
}

TEST_F(CommandsTest, PutBackGoBackAndCopy) {
  const fs::path dir = env.home / "docs";
  write_file(dir / "a.txt", "one");
  ASSERT_TRUE(call("add_folder", {{"path", dir.string()}}).ok);
  // This moment holds a.txt with "one" and no b.txt; both files are changed on disk after it,
  // which gives the restores something to undo.
  const std::int64_t first = parse_ok(call("list_snapshots", {{"folderId", 1}}))[0]["id"];
  write_file(dir / "a.txt", "two");
  write_file(dir / "b.txt", "new");

  Answer a = call("restore_file_replace", {{"snapshotId", first}, {"path", "a.txt"}});
  // a.txt was present with "two" and gets replaced, yet "overwritten" is expected to be false
  // here. The content check that follows is what shows the replacement.
  EXPECT_EQ(a.json, R"({"path":)" + json_string((dir / "a.txt").string()) + R"(,"overwritten":false,"failed":[]})");
  EXPECT_EQ(read_file(dir / "a.txt"), "one");

  a = call("rewind_folder", {{"snapshotId", first}});
  const auto rewind = parse_ok(a);
  EXPECT_EQ(keys_of(rewind), (std::vector<std::string>{"preId", "failed"}));
  // The id cannot be known in advance, so it is read from the answer and put back into the full
  // text, which then proves that nothing else was written.
  EXPECT_EQ(a.json, R"({"preId":)" + std::to_string(rewind["preId"].get<std::int64_t>()) + R"(,"failed":[]})");
  // b.txt is not part of the first moment, so going back to it removes the file.
  EXPECT_FALSE(fs::exists(dir / "b.txt"));

  const auto copy = parse_ok(call("restore_folder", {{"snapshotId", first}}));
  EXPECT_EQ(keys_of(copy), (std::vector<std::string>{"path", "overwritten", "failed"}));
  const fs::path copied = copy["path"].get<std::string>();
  // The copy is made next to the original folder, directly under the home. Its name is read from
  // the answer, so the test does not depend on how it is chosen.
  EXPECT_EQ(copied.parent_path(), env.home);
  EXPECT_EQ(read_file(copied / "a.txt"), "one");

  EXPECT_EQ(call("remove_folder", {{"id", 1}}).json, "null");
  EXPECT_EQ(call("list_folders").json, "[]");
  // Asking for the moments of a removed folder gives an empty list, not an error.
  EXPECT_EQ(call("list_snapshots", {{"folderId", 1}}).json, "[]");
}

TEST_F(CommandsTest, SuggestedFolders) {
  // The home has neither folder yet, and folders that do not exist are not suggested.
  EXPECT_EQ(call("suggested_folders").json, "[]");
  fs::create_directories(env.home / "Projects");
  fs::create_directories(env.home / "Documents");
  // Documents comes first although Projects was created first, so the order does not follow
  // creation.
  EXPECT_EQ(call("suggested_folders").json, "[" + json_string((env.home / "Documents").string()) + "," +
                                                json_string((env.home / "Projects").string()) + "]");
}

TEST_F(CommandsTest, ListFoldersStartsMissingWatches) {
  const fs::path dir = env.home / "w";
  write_file(dir / "f", "x");
  ASSERT_TRUE(call("add_folder", {{"path", dir.string()}}).ok);
  // Stops the watch but leaves the folder's row untouched, which is the state list_folders has to
  // repair. The ASSERT after it makes sure the final check cannot pass just because the watch was
  // still running.
  stop_watcher(env.state->watchers, 1);
  ASSERT_FALSE(is_watched(env.state->watchers, 1));
  EXPECT_TRUE(call("list_folders").ok);
  EXPECT_TRUE(is_watched(env.state->watchers, 1));
}

TEST_F(CommandsTest, EveryFolderJob) {
  // With no folders at all: no moment, one event.
  snapshot_every_folder(env.app);
  EXPECT_EQ(events.events(), std::vector<std::string>{"moments-changed"});

  // The folders are added in this order to an empty index, so paused, missing, plain and manual
  // get the ids 1 to 4 used below.
  for (const char* name : {"paused", "missing", "plain", "manual"}) write_file(env.home / name / "f.txt", name);
  ASSERT_TRUE(call("add_folder", {{"path", (env.home / "paused").string()}}).ok);
  ASSERT_TRUE(call("add_folder", {{"path", (env.home / "missing").string()}}).ok);
  ASSERT_TRUE(call("add_folder", {{"path", (env.home / "plain").string()}}).ok);
  ASSERT_TRUE(call("add_folder", {{"path", (env.home / "manual").string()}, {"mode", "manual"}}).ok);
  ASSERT_TRUE(call("set_folder_paused", {{"id", 1}, {"paused", true}}).ok);
  // The folder is deleted after add_folder has taken its first moment, so its row remains and
  // points at nothing.
  fs::remove_all(env.home / "missing");

  snapshot_every_folder(env.app);
  // Each folder starts with the one moment from add_folder. The paused and the missing folder are
  // skipped and stay at 1; the plain and the manual one go to 2, so manual mode does not keep a
  // folder out of this job.
  EXPECT_EQ(moments(1), 1);
  EXPECT_EQ(moments(2), 1);
  EXPECT_EQ(moments(3), 2);
  EXPECT_EQ(moments(4), 2);
  // The job sends one event per run, not one per folder: the empty run and this one make two, and
  // the commands in between added none.
  EXPECT_EQ(events.events(), (std::vector<std::string>{"moments-changed", "moments-changed"}));
  const auto list = parse_ok(call("list_snapshots", {{"folderId", 3}}));
  // Folder 3 is in continuous mode, yet a moment taken by this job is marked manual.
  EXPECT_EQ(list[0]["kind"], "manual");
  EXPECT_TRUE(list[0]["label"].is_null());

  // An unreadable folder list counts as empty; the event still follows.
  ASSERT_TRUE(env.db()->exec("DROP TABLE whodunnit; ").ok());
  ASSERT_TRUE(env.db()->exec_batch("DROP TABLE snapshots; DROP TABLE folders;").ok());
  snapshot_every_folder(env.app);
  // Two events from the earlier runs and one from this run, which had no table to read.
  EXPECT_EQ(events.events().size(), 3u);
}

// The start-up steps without a GUI, over a temporary home.
struct SetupCoreTest : ::testing::Test {
  // Members are built in the order declared, and home is made from root's path, so root has to
  // stay first.
  testing::TempDir root;
  fs::path home = root.path() / "home";
  std::unique_ptr<testing::ScopedEnv> home_var;
  testing::CountingWatcherFactory watchers;
  std::unique_ptr<AppState> state;
  Runtime runtime{Runtime::Options{.workers = 2}};
  App app;
  int handed_over = 0;

  SetupCoreTest() {
    // setup_core is given no path; it finds the home through HOME, so the variable must point into
    // the temporary folder before run() is called.
    home_var = std::make_unique<testing::ScopedEnv>("HOME", home.string());
    app.runtime = &runtime;
    app.fs_watchers = &watchers;
  }
  ~SetupCoreTest() override {
    // The watches go first, so that none is left to react to a change, and the runtime is shut
    // down while the state still exists for tasks that may be using it. The state is null when the
    // start-up failed before handing it over.
    if (state) state->watchers.lock()->clear();
    runtime.shutdown();
  }
  // The callback takes ownership of the new state and returns a reference to it in its final
  // place, which setup_core goes on with. The counter shows whether, and how often, that point was
  // reached.
  Status run() {
    return setup_core(app, [this](std::unique_ptr<AppState> s) -> AppState& {
      ++handed_over;
      state = std::move(s);
      return *state;
    });
  }
};

TEST_F(SetupCoreTest, PreparesStateAndWatches) {
  write_file(home / ".morrowen" / "store" / "tmp" / "left-over", "x");
  fs::create_directories(home / "watched");
  {
    // The index is prepared with the program's own functions and filled before the start under
    // test. The scope closes it again before run() opens it.
    auto dirs = prepare_data_folder(home);
    ASSERT_TRUE(dirs.ok());
    auto db = open_index_database(dirs->data);
    ASSERT_TRUE(db.ok());
    // Row 1 is an existing folder in the default continuous mode, row 2 a path that does not
    // exist, and row 3 a manual folder. Each of the last two gives a different reason for not
    // being watched.
    ASSERT_TRUE(db->exec_batch("INSERT INTO folders(path, created_at) VALUES('" + (home / "watched").string() +
                               "', 1); INSERT INTO folders(path, created_at) VALUES('/no/such/dir', 2);"
                               "INSERT INTO folders(path, mode, created_at) VALUES('" +
                               (home / "watched").string() + "/x', 'manual', 3);")
                    .ok());
    // Written a second time, so that the file is there when run() starts whatever the preparation
    // above did with the first one.
    write_file(home / ".morrowen" / "store" / "tmp" / "left-over", "x");
  }
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(handed_over, 1);
  ASSERT_TRUE(state);
  EXPECT_EQ(app.state, state.get());
  EXPECT_EQ(state->blob_store->root, home / ".morrowen" / "store");
  EXPECT_EQ(state->thumbs_dir, home / ".morrowen" / "thumbs");
  EXPECT_FALSE(fs::exists(home / ".morrowen" / "store" / "tmp" / "left-over"));
  // The start empties the tmp folder but must leave the folder itself in place.
  EXPECT_TRUE(fs::is_directory(home / ".morrowen" / "store" / "tmp"));
  // Only the continuous folder that exists is watched.
  EXPECT_EQ(watchers.started.load(), 1);
  EXPECT_TRUE(is_watched(state->watchers, 1));
  EXPECT_FALSE(is_watched(state->watchers, 2));
  EXPECT_FALSE(is_watched(state->watchers, 3));
  // The commands work over the state it built.
  EXPECT_EQ(call_command(app, "get_onboarded").json, "false");
}

// A restore cut off by a kill left a partial copy, listed in its marker: the start removes the copy,
// and a file of the same name shape that the marker does not list stays.
TEST_F(SetupCoreTest, RemovesWhatACutOffRestoreLeft) {
  const fs::path folder = home / "F";
  // The marker's file name is the number passed to RestoreMarker below, so the two have to change
  // together.
  const fs::path marker = restore_markers_folder(home / ".morrowen") / "1";
  write_file(folder / "sub" / "a.txt", "the user's");
  write_file(folder / "sub" / ".b.txt.morrowen-8", "the user's");
  fs::create_directories(home / ".morrowen");
  {
    RestoreMarker restoring(home / ".morrowen", 1);
    restoring.begin(folder);
    write_file(folder / "sub" / ".a.txt.morrowen-7", "part of a copy");
    // proof_of works on an open descriptor, so the partial copy has to exist on disk before it can
    // be listed. The name is listed without "sub", while the folder given to begin is F.
    const UniqueFd partial(::open((folder / "sub" / ".a.txt.morrowen-7").c_str(), O_RDONLY | O_CLOEXEC));
    restoring.list(".a.txt.morrowen-7", proof_of(partial.get(), false));
    // The copy is made while the marker object is alive and renamed into place after its scope has
    // ended, so run() finds the marker as it stood in the middle of the restore, whatever the
    // normal end did to it.
    fs::copy_file(marker, marker.string() + ".cut-off");  // what the kill leaves
  }
  fs::rename(marker.string() + ".cut-off", marker);
  ASSERT_TRUE(run().ok());
  EXPECT_FALSE(fs::exists(folder / "sub" / ".a.txt.morrowen-7"));
  EXPECT_TRUE(fs::exists(folder / "sub" / ".b.txt.morrowen-8"));
  EXPECT_TRUE(fs::exists(folder / "sub" / "a.txt"));
  // The marker goes once its copies are dealt with, so a later start does not work through it
  // again.
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SetupCoreTest, DataFolderFailureStopsBeforeTheState) {
  // HOME names a regular file, so no data folder can be created beneath it.
  write_file(home, "a file where the home folder should be");
  const Status s = run();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message().empty());
  // The failure comes before the hand-over, so the callback never ran and the fixture has no state
  // to clear.
  EXPECT_EQ(handed_over, 0);
}

}  // namespace
}  // namespace morrowen
