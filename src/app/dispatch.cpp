/*
 * Matches a page call to a command by name and runs it as a task that answers the call.
 * `dispatch_command` looks the name up in `kCommands` and spawns the handler found there. A
 * handler with arguments reads them through an `ArgReader`, awaits the operation of the same name
 * from commands.h, and passes the result to `answer`, which writes either the value's JSON or the
 * error text to the responder. A failed argument read is answered at once and ends the handler
 * before any job starts.
 */
#include "app/dispatch.h"

#include <array>
#include <optional>
#include <utility>

#include "app/answers.h"
#include "app/commands.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"
#include "core/base/runtime.h"

namespace morrowen {
namespace {

// Reads one command's arguments by key, in the order the command asks for them. The first failure
// is answered as "invalid args `{key}` for command `{name}`: {reason}".
class ArgReader {
 public:
  // A payload that cannot be used is only noted here, not reported, because a failure text must
  // name a key and none has been asked for yet. The first read then reports it. Handlers without
  // arguments never build a reader, so their payload is not looked at.
  ArgReader(const std::string& command, const PageCall& call) : command_(command) {
    if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
      bytes_ = true;
      return;
    }
    // The variant has two alternatives and the bytes were handled above, so this is the text.
    auto parsed = parse_json(std::get<std::string>(call.args));
    if (!parsed.ok()) {
      unreadable_ = true;
      return;
    }
    args_ = std::move(parsed).value();
  }

  Result<std::int64_t> integer(std::string_view key) { return read(key, read_i64); }
  Result<bool> flag(std::string_view key) { return read(key, read_bool); }
  Result<std::string> text(std::string_view key) { return read(key, read_string); }
  // The whole settings record is one argument: a nested value under a single key, decoded by
  // `settings_from_json`. A failure inside it is reported under that outer key.
  Result<Settings> settings(std::string_view key) { return read(key, settings_from_json); }

  // Absent, or null: no value.
  Result<std::optional<std::string>> optional_text(std::string_view key) {
    // With either flag set `required` is certain to fail, so taking its error is valid. A byte
    // payload or broken JSON is therefore refused even where the argument itself could be left
    // out.
    if (bytes_ || unreadable_) return required(key).error();
    const Json* v = lookup(key);
    // Only a missing key ends here. An explicit null is found by `lookup` and left to
    // `read_optional_string`, as is a value of the wrong type, which fails.
    if (!v) return std::optional<std::string>();
    auto r = read_optional_string(*v);
    if (!r.ok()) return invalid(key, r.error().message());
    return r;
  }

 private:
  // The return type is the reader's own, so one body serves integers, flags, texts and settings.
  // The reader sees the value only after `required` has found it.
  template <typename Reader>
  auto read(std::string_view key, Reader reader) -> decltype(reader(std::declval<const Json&>())) {
    auto v = required(key);
    if (!v.ok()) return std::move(v).error();
    // The first star opens the result, the second follows the pointer into `args_`.
    auto r = reader(**v);
    if (!r.ok()) return invalid(key, r.error().message());
    return r;
  }

  // The value under a required key, or the failure of a missing key or a byte payload.
  Result<const Json*> required(std::string_view key) {
    // The payload flags come first because `args_` was never filled in those cases, and a lookup
    // would wrongly report a missing key.
    if (bytes_)
      return invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                              " but the IPC call used a bytes payload");
    if (unreadable_) return invalid(key, "the arguments are not valid JSON");
    const Json* v = lookup(key);
    // For `remove_folder` called with {} the full text is "invalid args `id` for command
    // `remove_folder`: command remove_folder missing required key id".
    if (!v) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
    return v;
  }

  // The pointer goes into `args_` and is valid while the reader lives. Valid JSON that is not an
  // object, such as [], counts as having no keys: a required argument is then missing and an
  // optional one has no value.
  const Json* lookup(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  Error invalid(std::string_view key, const std::string& reason) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
  }

  // A reference to the call's name, so the reader must not outlive the `PageCall`. In the handlers
  // both sit in the same coroutine frame, with the reader destroyed first.
  const std::string& command_;
  Json args_;
  bool bytes_ = false;
  bool unreadable_ = false;
};

// An empty responder is skipped, since calling an empty `std::function` throws. The answer is then
// dropped.
void respond(PageCall& call, bool ok, std::string json) {
  if (call.respond) call.respond(ok, std::move(json));
}

void respond_error(PageCall& call, const Error& e) { respond(call, false, json_string(error_text(e))); }

// Two steps can fail, the command and the writing of its value, and both are answered as an error.
// `respond` is reached once on each path, which keeps the rule of one answer per call.
template <typename T>
void answer(PageCall& call, const Result<T>& r) {
  if (!r.ok()) return respond_error(call, r.error());
  auto text = answer_json(*r);
  if (!text.ok()) return respond_error(call, text.error());
  respond(call, true, std::move(text).value());
}

// A command without a value still has to send valid JSON on success, hence the literal null.
void answer(PageCall& call, const Status& r) {
  if (!r.ok()) return respond_error(call, r.error());
  respond(call, true, "null");
}

// Declares `var` from an argument read, or answers its failure and ends the command.
#define MORROWEN_ARG(var, expr)                              \
  auto var##_read = (expr);                                  \
  if (!var##_read.ok()) {                                    \
    respond_error(call, var##_read.error());                 \
    co_return;                                               \
  }                                                          \
  auto var = std::move(var##_read).value()

using Handler = asio::awaitable<void> (*)(App, PageCall);

asio::awaitable<void> do_list_folders(App app, PageCall call) { answer(call, co_await list_folders(app)); }

// `call` is taken by value, so the name, the arguments and the responder stay alive in the
// coroutine frame while the job is awaited.
asio::awaitable<void> do_inspect_folder(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(path, a.text("path"));
  answer(call, co_await inspect_folder(app, std::move(path)));
}

asio::awaitable<void> do_suggested_folders(App app, PageCall call) {
  answer(call, co_await suggested_folders(app));
}

asio::awaitable<void> do_add_folder(App app, PageCall call) {
  ArgReader a(call.name, call);
  // Reads run from top to bottom and stop at the first failure. If `path` is missing and `label`
  // has the wrong type, the answer speaks of `path` only.
  MORROWEN_ARG(path, a.text("path"));
  MORROWEN_ARG(label, a.optional_text("label"));
  MORROWEN_ARG(mode, a.optional_text("mode"));
  answer(call, co_await add_folder(app, std::move(path), std::move(label), std::move(mode)));
}

asio::awaitable<void> do_remove_folder(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(id, a.integer("id"));
  answer(call, co_await remove_folder(app, id));
}

asio::awaitable<void> do_set_folder_mode(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(id, a.integer("id"));
  // Only the type is checked here. The value is checked by `set_folder_mode`, so a text such as
  // "auto" is answered with "unknown mode", without the "invalid args" prefix.
  MORROWEN_ARG(mode, a.text("mode"));
  answer(call, co_await set_folder_mode(app, id, std::move(mode)));
}

asio::awaitable<void> do_set_folder_paused(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(id, a.integer("id"));
  MORROWEN_ARG(paused, a.flag("paused"));
  answer(call, co_await set_folder_paused(app, id, paused));
}

asio::awaitable<void> do_snapshot_now(App app, PageCall call) {
  ArgReader a(call.name, call);
  // The key is the page's camelCase name, and it is also the name shown in a failure text;
  // renaming the local variable does not affect either.
  MORROWEN_ARG(folder_id, a.integer("folderId"));
  MORROWEN_ARG(label, a.optional_text("label"));
  answer(call, co_await snapshot_now(app, folder_id, std::move(label)));
}

asio::awaitable<void> do_list_snapshots(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(folder_id, a.integer("folderId"));
  answer(call, co_await list_snapshots(app, folder_id));
}

asio::awaitable<void> do_set_pinned(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(snapshot_id, a.integer("snapshotId"));
  MORROWEN_ARG(pinned, a.flag("pinned"));
  answer(call, co_await set_pinned(app, snapshot_id, pinned));
}

asio::awaitable<void> do_diff_snapshots(App app, PageCall call) {
  ArgReader a(call.name, call);
  // If both ids are missing, the failure names `older`, as it is read first.
  MORROWEN_ARG(older, a.integer("older"));
  MORROWEN_ARG(newer, a.integer("newer"));
  answer(call, co_await diff_snapshots(app, older, newer));
}

asio::awaitable<void> do_list_files(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(folder_id, a.integer("folderId"));
  answer(call, co_await list_files(app, folder_id));
}

asio::awaitable<void> do_file_history(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(folder_id, a.integer("folderId"));
  MORROWEN_ARG(path, a.text("path"));
  answer(call, co_await file_history(app, folder_id, std::move(path)));
}

asio::awaitable<void> do_get_thumbnail(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(hash, a.text("hash"));
  // A success without a text is answered as null, so the page must tell it apart from a failure by
  // the ok flag.
  answer(call, co_await get_thumbnail(app, std::move(hash)));
}

asio::awaitable<void> do_get_text(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(hash, a.text("hash"));
  answer(call, co_await get_text(app, std::move(hash)));
}

asio::awaitable<void> do_rewind_folder(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(snapshot_id, a.integer("snapshotId"));
  answer(call, co_await rewind_folder(app, snapshot_id));
}

asio::awaitable<void> do_restore_folder(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(snapshot_id, a.integer("snapshotId"));
  answer(call, co_await restore_folder(app, snapshot_id));
}

asio::awaitable<void> do_restore_file_replace(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(snapshot_id, a.integer("snapshotId"));
  MORROWEN_ARG(path, a.text("path"));
  answer(call, co_await restore_file_replace(app, snapshot_id, std::move(path)));
}

asio::awaitable<void> do_get_settings(App app, PageCall call) { answer(call, co_await get_settings(app)); }

asio::awaitable<void> do_set_settings(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(settings, a.settings("settings"));
  answer(call, co_await set_settings(app, std::move(settings)));
}

asio::awaitable<void> do_get_onboarded(App app, PageCall call) { answer(call, co_await get_onboarded(app)); }

asio::awaitable<void> do_set_onboarded(App app, PageCall call) {
  ArgReader a(call.name, call);
  MORROWEN_ARG(done, a.flag("done"));
  answer(call, co_await set_onboarded(app, done));
}

asio::awaitable<void> do_prune_now(App app, PageCall call) { answer(call, co_await prune_now(app)); }

asio::awaitable<void> do_storage_usage(App app, PageCall call) { answer(call, co_await storage_usage(app)); }

#undef MORROWEN_ARG

// The name is a view of a string literal, which lives as long as the program. The handler is a
// plain function pointer, so it can hold no state of its own.
struct Command {
  std::string_view name;
  Handler run;
};

// Keep the size equal to the number of rows. One row too many does not compile, but one too few
// does: the spare entry would have an empty name and a null handler, and a call with an empty name
// would match it.
constexpr std::array<Command, 24> kCommands{{
    {"list_folders", do_list_folders},
    {"inspect_folder", do_inspect_folder},
    {"suggested_folders", do_suggested_folders},
    {"add_folder", do_add_folder},
    {"remove_folder", do_remove_folder},
    {"set_folder_mode", do_set_folder_mode},
    {"set_folder_paused", do_set_folder_paused},
    {"snapshot_now", do_snapshot_now},
    {"list_snapshots", do_list_snapshots},
    {"set_pinned", do_set_pinned},
    {"diff_snapshots", do_diff_snapshots},
    {"list_files", do_list_files},
    {"file_history", do_file_history},
    {"get_thumbnail", do_get_thumbnail},
    {"get_text", do_get_text},
    {"rewind_folder", do_rewind_folder},
    {"restore_folder", do_restore_folder},
    {"restore_file_replace", do_restore_file_replace},
    {"get_settings", do_get_settings},
    {"set_settings", do_set_settings},
    {"get_onboarded", do_get_onboarded},
    {"set_onboarded", do_set_onboarded},
    {"prune_now", do_prune_now},
    {"storage_usage", do_storage_usage},
}};

// Compares the names one by one in table order. The pointer returned goes into the constant table
// and never becomes invalid.
const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

bool is_page_command(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(const App& app, PageCall call) {
  // Found before `call` is moved into the task. `c` points into the table and not into `call`, so
  // it is still good for starting the handler.
  const Command* c = find_command(call.name);
  if (!c) return false;
  // The task is neither awaited nor cancelled; it answers the call exactly once.
  app.runtime->spawn(c->run(app, std::move(call)));
  return true;
}

}  // namespace morrowen
