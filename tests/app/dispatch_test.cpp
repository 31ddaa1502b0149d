// The dispatcher and argument decoding: names, argument kinds, decoding order and answer forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/dispatch.h"
#include "core/settings.h"
#include "support/home_env.h"
#include "support/command_client.h"

namespace morrowen {
namespace {

using testing::Answer;
using testing::call_command;
using testing::HomeEnv;
using testing::start_call;
using testing::wait_answer;

// Sends commands to the app's dispatcher and compares the answers with exact JSON or error text. A
// test that needs an app builds its own HomeEnv, so what one test saves is not seen by the next. A
// call goes through call_command when one answer is wanted at once, or through start_call and
// wait_answer when several must be in flight together. Tables of cases cover arguments that are
// refused, arguments that are accepted, and jobs that fail after their arguments were decoded.
// Because answers are compared as text, key order and spacing in the constant below count as much
// as its values.
constexpr const char* kDefaultSettings =
    R"({"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[".git","node_modules",".DS_Store","target",)"
    R"(".venv","__pycache__"],"retentionKeepDays":7,"retentionDailyDays":90})";

// is_page_command and start_call are asked about the same wrong names and must agree, so that a
// name one refuses is not run by the other.
TEST(DispatchTest, NamesMatchExactly) {
  HomeEnv env;
  // Near misses of a real name: other case, a blank or newline at either end, a hyphen, camel
  // case, the singular and the empty name. One that got through would mean the lookup trims or
  // folds its input.
  for (const char* name : {"List_folders", "list_folders ", " list_folders", "list-folders", "LIST_FOLDERS", "",
                           "list_folders\n", "listFolders", "list_folder"}) {
    EXPECT_FALSE(is_page_command(name)) << name;
    // An unknown name gives an empty optional, so there is no future to wait on. The caller writes
    // the refusal itself with command_not_found_text.
    EXPECT_FALSE(start_call(env.app, name, std::string("{}")).has_value()) << "'" << name << "'";
  }
  // The refused name is quoted as it was sent, capital letter included.
  EXPECT_EQ(command_not_found_text("List_folders"), "Command List_folders not found");

  // The check runs one way: a name dropped from the dispatcher fails here, but a command newly
  // added to it goes unnoticed until it is added to this list.
  for (const char* name : {"list_folders", "inspect_folder", "suggested_folders", "add_folder", "remove_folder",
                           "set_folder_mode", "set_folder_paused", "snapshot_now", "list_snapshots", "set_pinned",
                           "diff_snapshots", "list_files", "file_history", "get_thumbnail", "get_text",
                           "rewind_folder", "restore_folder", "restore_file_replace", "get_settings",
                           "set_settings", "get_onboarded", "set_onboarded", "prune_now", "storage_usage"})
    EXPECT_TRUE(is_page_command(name)) << name;
}

// Argument failures: the text the page is shown, decoded from its JSON string.
TEST(DispatchTest, ArgumentFailures) {
  // The cases share one app on purpose: the settings check after the loop then covers the refused
  // calls together.
  HomeEnv env;
  // Here args is the raw JSON text of the payload, and error is the message after decoding, so
  // quotes in it are plain. The name only labels a failing row.
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"missing key", "list_snapshots", "{}",
       "invalid args `folderId` for command `list_snapshots`: command list_snapshots missing required key folderId"},
      {"misspelt key", "list_snapshots", R"({"folderID":1})",
       "invalid args `folderId` for command `list_snapshots`: command list_snapshots missing required key folderId"},
      {"arguments not an object", "list_snapshots", "[1]",
       "invalid args `folderId` for command `list_snapshots`: command list_snapshots missing required key folderId"},
      {"arguments null", "remove_folder", "null",
       "invalid args `id` for command `remove_folder`: command remove_folder missing required key id"},
      {"integer as string", "list_snapshots", R"({"folderId":"5"})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: string \"5\", expected i64"},
      {"integer with fraction", "list_snapshots", R"({"folderId":5.5})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: floating point `5.5`, expected i64"},
      {"integer written 5.0", "list_snapshots", R"({"folderId":5.0})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: floating point `5.0`, expected i64"},
      {"integer with exponent", "list_snapshots", R"({"folderId":5e0})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: floating point `5.0`, expected i64"},
      {"integer past i64", "list_snapshots", R"({"folderId":9223372036854775808})",
       "invalid args `folderId` for command `list_snapshots`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"integer as flag", "list_snapshots", R"({"folderId":true})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: boolean `true`, expected i64"},
      {"integer null", "list_snapshots", R"({"folderId":null})",
       "invalid args `folderId` for command `list_snapshots`: invalid type: null, expected i64"},
      {"integer as array", "list_files", R"({"folderId":[1]})",
       "invalid args `folderId` for command `list_files`: invalid type: sequence, expected i64"},
      {"integer as object", "list_files", R"({"folderId":{}})",
       "invalid args `folderId` for command `list_files`: invalid type: map, expected i64"},
      {"flag as 1", "set_pinned", R"({"snapshotId":1,"pinned":1})",
       "invalid args `pinned` for command `set_pinned`: invalid type: integer `1`, expected a boolean"},
      {"flag as 0", "set_onboarded", R"({"done":0})",
       "invalid args `done` for command `set_onboarded`: invalid type: integer `0`, expected a boolean"},
      {"flag as string", "set_folder_paused", R"({"id":1,"paused":"true"})",
       "invalid args `paused` for command `set_folder_paused`: invalid type: string \"true\", expected a boolean"},
      {"flag null", "set_onboarded", R"({"done":null})",
       "invalid args `done` for command `set_onboarded`: invalid type: null, expected a boolean"},
      {"label as number", "snapshot_now", R"({"folderId":1,"label":7})",
       "invalid args `label` for command `snapshot_now`: invalid type: integer `7`, expected a string"},
      {"text null", "inspect_folder", R"({"path":null})",
       "invalid args `path` for command `inspect_folder`: invalid type: null, expected a string"},
      {"text as number", "get_text", R"({"hash":5})",
       "invalid args `hash` for command `get_text`: invalid type: integer `5`, expected a string"},
      {"first failure wins", "diff_snapshots", "{}",
       "invalid args `older` for command `diff_snapshots`: command diff_snapshots missing required key older"},
      {"second key missing", "diff_snapshots", R"({"older":1})",
       "invalid args `newer` for command `diff_snapshots`: command diff_snapshots missing required key newer"},
      {"order beats position", "file_history", R"({"path":7,"folderId":"x"})",
       "invalid args `folderId` for command `file_history`: invalid type: string \"x\", expected i64"},
      {"mode as number", "add_folder", R"({"path":"/nowhere","label":null,"mode":3})",
       "invalid args `mode` for command `add_folder`: invalid type: integer `3`, expected a string"},
      {"settings missing a key", "set_settings",
       R"({"settings":{"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":[],"retentionKeepDays":7}})",
       "invalid args `settings` for command `set_settings`: missing field `retentionDailyDays`"},
      {"settings short array", "set_settings", R"({"settings":[30,600,[],7]})",
       "invalid args `settings` for command `set_settings`: invalid length 4, expected struct Settings with 5 "
       "elements"},
      {"settings long array", "set_settings", R"({"settings":[30,600,[],7,90,1]})",
       "invalid args `settings` for command `set_settings`: invalid length 6, expected fewer elements in array"},
      {"settings wrong type", "set_settings",
       R"({"settings":{"debounceSecs":30,"defaultIntervalSecs":600,"exclusions":"x","retentionKeepDays":7,)"
       R"("retentionDailyDays":90}})",
       "invalid args `settings` for command `set_settings`: invalid type: string \"x\", expected a sequence"},
      {"settings missing", "set_settings", "{}",
       "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"unknown mode", "set_folder_mode", R"({"id":1,"mode":"Manual"})", "unknown mode"},
      {"mode with a blank", "set_folder_mode", R"({"id":1,"mode":"manual "})", "unknown mode"},
      {"empty mode", "set_folder_mode", R"({"id":1,"mode":""})", "unknown mode"},
      {"mode checked after decoding", "set_folder_mode", R"({"mode":"Manual"})",
       "invalid args `id` for command `set_folder_mode`: command set_folder_mode missing required key id"},
  };
  // Some rows fix rules that are easy to break. Both 5.0 and 5e0 are reported as `5.0`, so the
  // message comes from the parsed number, not its spelling. 9223372036854775808 is one past the
  // largest i64 and is an invalid value, not an invalid type. With {"path":7,"folderId":"x"} the
  // error names folderId, because the command's own order of arguments decides, not the order in
  // the object. An unknown mode is reported only once the id has been decoded.
  for (const auto& c : cases) {
    // Wrapping the arguments in std::string sends them as JSON text; BytePayload hands a byte
    // vector to the same helper for the other kind of payload.
    const Answer a = call_command(env.app, c.command, std::string(c.args));
    // A failing row does not stop the loop, so one run shows the whole set of broken cases.
    EXPECT_FALSE(a.ok) << c.name << ": " << a;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // Nothing that was refused changed the settings.
  EXPECT_EQ(call_command(env.app, "get_settings").json, kDefaultSettings);
}

// Looks at the raw answer instead of the decoded error(): the quotes around 5 must arrive escaped
// inside one JSON string, or the page could not parse the failure.
TEST(DispatchTest, FailureIsWrittenAsJsonString) {
  HomeEnv env;
  const Answer a = call_command(env.app, "list_snapshots", std::string(R"({"folderId":"5"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"("invalid args `folderId` for command `list_snapshots`: invalid type: string \"5\", expected i64")");
}

// A payload of raw bytes is refused at the moment a command asks for a key, so the message names
// the first key wanted and not the payload as a whole.
TEST(DispatchTest, BytePayload) {
  HomeEnv env;
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  Answer a = call_command(env.app, "list_snapshots", bytes);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(),
            "invalid args `folderId` for command `list_snapshots`: command list_snapshots expected a value for key "
            "folderId but the IPC call used a bytes payload");
  // A command without arguments looks at none.
  a = call_command(env.app, "get_onboarded", bytes);
  // The same three bytes are no obstacle here, since get_onboarded asks for no key.
  EXPECT_TRUE(a.ok) << a;
  EXPECT_EQ(a.json, "false");
}

// The other side of ArgumentFailures: input that looks odd but must be taken. Both ends of the i64
// range decode, unknown keys are passed over, and an id that matches nothing gives an empty list
// or null instead of an error.
TEST(DispatchTest, AcceptedArguments) {
  HomeEnv env;
  // The answer column is the whole JSON text. The comparison of two moments that do not exist
  // still echoes the ids it was given, -1 and 99, around empty lists.
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"negative id", "list_snapshots", R"({"folderId":-1})", "[]"},
      {"smallest i64", "list_snapshots", R"({"folderId":-9223372036854775808})", "[]"},
      {"largest i64", "list_snapshots", R"({"folderId":9223372036854775807})", "[]"},
      {"extra keys", "list_snapshots", R"({"folderId":4,"folder_id":"x","extra":[1,2]})", "[]"},
      {"no-argument command with arguments", "list_folders", R"({"anything":1})", "[]"},
      {"no-argument command with an array", "get_onboarded", "[1,2]", "false"},
      {"no-argument command with bad JSON", "storage_usage", "{", R"({"blobsBytes":0,"snapshotCount":0,"folderCount":0})"},
      {"empty text", "get_text", R"({"hash":""})", "null"},
      {"malformed hash", "get_thumbnail", R"({"hash":"ABC\"\\\n"})", "null"},
      {"unknown hash", "get_text", R"({"hash":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "null"},
      {"pin of no moment", "set_pinned", R"({"snapshotId":-7,"pinned":false})", "null"},
      {"remove of no folder", "remove_folder", R"({"id":123456})", "null"},
      {"diff of nothing", "diff_snapshots", R"({"older":-1,"newer":99})",
       R"({"older":-1,"newer":99,"added":[],"removed":[],"modified":[],"moved":[],"sizeDelta":0})"},
      {"files of no folder", "list_files", R"({"folderId":5})", "[]"},
      {"history of nothing", "file_history", R"({"folderId":5,"path":"a\"b\\c\nd"})", "[]"},
      {"prune of nothing", "prune_now", "{}", R"({"snapshotsRemoved":0,"blobsRemoved":0})"},
      {"default settings", "get_settings", "{}", kDefaultSettings},
  };
  // storage_usage is given a lone brace and still succeeds, so a command without arguments must
  // not fail on a payload that cannot be parsed.
  for (const auto& c : cases) {
    const Answer a = call_command(env.app, c.command, std::string(c.args));
    EXPECT_TRUE(a.ok) << c.name << ": " << a;
    EXPECT_EQ(a.json, c.answer) << c.name;
  }
}

// These arguments decode, and the job then fails. Its text reaches the page as it is, without the
// "invalid args" prefix that marks a decoding failure.
TEST(DispatchTest, JobErrorsAnswerTheirText) {
  HomeEnv env;
  // Two rows show order and defaults. The path ../etc/passwd is refused for the path although
  // moment 1 does not exist either, so the path is checked before the moment is looked up.
  // snapshot_now without a label key gets as far as "folder not found", so a missing label is
  // allowed, like null.
  struct Case {
    const char* name;
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"mode of no folder", "set_folder_mode", R"({"id":77,"mode":"manual"})", "folder not found"},
      {"pause of no folder", "set_folder_paused", R"({"id":-1,"paused":true})", "folder not found"},
      {"moment of no folder", "snapshot_now", R"({"folderId":9223372036854775807,"label":null})", "folder not found"},
      {"moment without label key", "snapshot_now", R"({"folderId":3})", "folder not found"},
      {"copy of no moment", "restore_folder", R"({"snapshotId":-1})", "that moment no longer exists"},
      {"go-back to no moment", "rewind_folder", R"({"snapshotId":0})", "that moment no longer exists"},
      {"put-back outside", "restore_file_replace", R"({"snapshotId":1,"path":"../etc/passwd"})",
       "that isn’t a file inside this folder"},
      {"put-back of empty path", "restore_file_replace", R"({"snapshotId":1,"path":""})",
       "that isn’t a file inside this folder"},
      {"add a missing folder", "add_folder", R"({"path":"/no/such/\"folder\"\\x\ny","label":null,"mode":null})",
       "That isn’t a folder."},
      {"add an empty path", "add_folder", R"({"path":""})", "That isn’t a folder."},
  };
  for (const auto& c : cases) {
    const Answer a = call_command(env.app, c.command, std::string(c.args));
    EXPECT_FALSE(a.ok) << c.name << ": " << a;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // Nothing was added by the refused calls, and a failed job left both locks free.
  EXPECT_TRUE(env.state->db.try_lock().has_value());
  EXPECT_TRUE(env.state->watchers.try_lock().has_value());
  // The results of try_lock above are not kept, so `db` is free again when this call needs it.
  EXPECT_EQ(call_command(env.app, "list_folders").json, "[]");
}

// Saves settings in three shapes and reads them back after each: an object with keys out of order,
// the app's own answer, and a bare array.
TEST(DispatchTest, SettingsRoundTrip) {
  HomeEnv env;
  // Extra keys are ignored; the floors apply when saving.
  Answer a = call_command(env.app, "set_settings",
                          std::string(R"({"settings":{"extra":true,"retentionDailyDays":0,"retentionKeepDays":0,)"
                                      R"("exclusions":["a\"b","c\\d","e\nf","é/ü"],"defaultIntervalSecs":-5,)"
                                      R"("debounceSecs":1}})"));
  // The later comparisons rest on this save, so the test stops here if it is refused.
  ASSERT_TRUE(a.ok) << a;
  EXPECT_EQ(a.json, "null");
  a = call_command(env.app, "get_settings");
  // Traced from the input: debounceSecs 1 is raised to 5 and both retention values go from 0 to 1,
  // while defaultIntervalSecs has no floor and stays -5. Keys come back in the fixed order
  // whatever order they were sent in, and the escapes in the exclusions survive unchanged.
  const std::string saved =
      R"({"debounceSecs":5,"defaultIntervalSecs":-5,"exclusions":["a\"b","c\\d","e\nf","é/ü"],)"
      R"("retentionKeepDays":1,"retentionDailyDays":1})";
  EXPECT_EQ(a.json, saved);
  // The answer goes back unchanged as the argument.
  a = call_command(env.app, "set_settings", std::string(R"({"settings":)") + saved + "}");
  // The values already sit on their floors, so saving them a second time must change nothing.
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(call_command(env.app, "get_settings").json, saved);
  // The five-element array form.
  a = call_command(env.app, "set_settings", std::string(R"({"settings":[40,700,[],8,91]})"));
  EXPECT_EQ(a.json, "null");
  // In the array form position decides the field: 40 is the debounce, 700 the interval, then the
  // exclusions, 8 the days of keeping and 91 the daily days.
  EXPECT_EQ(call_command(env.app, "get_settings").json,
            R"({"debounceSecs":40,"defaultIntervalSecs":700,"exclusions":[],"retentionKeepDays":8,"retentionDailyDays":91})");
}

// Reads the flag after each write, including a refused one.
TEST(DispatchTest, OnboardedFlag) {
  HomeEnv env;
  EXPECT_EQ(call_command(env.app, "get_onboarded").json, "false");
  // The number 1 is not taken for true, and the read that follows shows the refused call left the
  // flag alone.
  EXPECT_FALSE(call_command(env.app, "set_onboarded", std::string(R"({"done":1})")).ok);
  EXPECT_EQ(call_command(env.app, "get_onboarded").json, "false");
  EXPECT_EQ(call_command(env.app, "set_onboarded", std::string(R"({"done":true})")).json, "null");
  EXPECT_EQ(call_command(env.app, "get_onboarded").json, "true");
  EXPECT_EQ(call_command(env.app, "set_onboarded", std::string(R"({"done":false})")).json, "null");
  EXPECT_EQ(call_command(env.app, "get_onboarded").json, "false");
}

// Calls made without waiting for each other are each answered once, whatever the order.
TEST(DispatchTest, OverlappingCallsAnsweredIndependently) {
  HomeEnv env;
  // Hold `db` so that both jobs queue behind it; neither may be refused.
  auto db = env.db();
  // Both calls return at once with a future although neither job can finish yet; a start_call that
  // waited for its job would hang here, because this thread holds `db`.
  auto folders = start_call(env.app, "list_folders", std::string("{}"));
  auto moments = start_call(env.app, "list_snapshots", std::string(R"({"folderId":1})"));
  auto refused = start_call(env.app, "list_snapshots", std::string("{}"));
  // The optionals are dereferenced below, so an empty one must end the test first.
  ASSERT_TRUE(folders && moments && refused);
  // The refused call needs no lock and is answered while the others wait.
  const Answer r = wait_answer(*refused);
  EXPECT_FALSE(r.ok);
  // Still no answer after 200 ms shows that the job really waits for the lock; without this the
  // test would pass even if the calls ran one after another.
  EXPECT_EQ(moments->wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Has to come before the two waits below, which depend on jobs that need `db`.
  db.unlock();
  EXPECT_EQ(wait_answer(*moments).json, "[]");
  EXPECT_EQ(wait_answer(*folders).json, "[]");

  // Odd numbers call get_onboarded, which ignores the folderId it is sent, and even ones call
  // list_snapshots.
  std::vector<std::future<Answer>> many;
  for (int i = 0; i < 32; ++i)
    many.push_back(*start_call(env.app, i % 2 ? "get_onboarded" : "list_snapshots",
                               std::string(R"({"folderId":)") + std::to_string(i) + "}"));
  // Neighbouring calls expect different answers, "[]" for 0 and "false" for 1, so an answer
  // delivered to the wrong future is noticed.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(wait_answer(many[static_cast<std::size_t>(i)]).json, i % 2 ? "false" : "[]");
}

// Context added to an error replaces what the page reads: the inner "disk I/O error" stays out of
// the text. An error without context shows its own message.
TEST(DispatchTest, ErrorTextIsTheOutermostMessage) {
  Error e = Error("disk I/O error").context("sync \"store/ab\"");
  EXPECT_EQ(error_text(e), "sync \"store/ab\"");
  EXPECT_EQ(error_text(Error("unknown mode")), "unknown mode");
}

// Breaks the schema under a running app to get a failure from SQLite itself, whose message must
// come through without any prefix.
TEST(DispatchTest, DatabaseErrorAnswersItsMessage) {
  HomeEnv env;
  // The lock from env.db() lasts for this one statement. Kept in a variable, as in
  // OverlappingCallsAnsweredIndependently, it would leave the command below waiting.
  ASSERT_TRUE(env.db()->exec("DROP TABLE whodunnit").ok());
  ASSERT_TRUE(env.db()->exec("DROP TABLE snapshots").ok());
  const Answer a = call_command(env.app, "list_snapshots", std::string(R"({"folderId":1})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error(), "no such table: snapshots");
}

}  // namespace
}  // namespace morrowen
