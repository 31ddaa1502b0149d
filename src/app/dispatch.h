#pragma once
// The page's command hook: the shell's bridge hands every command call of the page to
// `dispatch_command`, which matches the name and starts the command as a task on the runtime.
//
// The calling thread never waits: the dispatcher only compares names and spawns a task; the task
// decodes the arguments, awaits its job on the blocking pool and answers through the responder.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app.h"

namespace morrowen {

// One command call of the page, as the shell's bridge hands it over.
struct PageCall {
  // The command name, compared byte for byte.
  std::string name;
  // The arguments: normally a JSON text (an object keyed by the camelCase argument names); the
  // bridge may also carry a raw byte payload, which every command that has arguments refuses.
  std::variant<std::string, std::vector<std::uint8_t>> args;
  // Takes exactly one answer: ok with the answer's compact JSON text, or failure with a JSON value
  // (the error text written as a JSON string). Called on a runtime worker thread, never on the
  // thread that called `dispatch_command`; the responder must be callable from any thread.
  std::function<void(bool ok, std::string json)> respond;
};

// The shell's command hook. True: the call is handled and exactly one answer will reach its
// responder. False: there is no such command; the call is dropped unanswered and the shell rejects
// it with `command_not_found_text(name)`. Returns at once; `app.runtime` and `app.state` must be set.
bool dispatch_command(const App& app, PageCall call);

// True when `name` is one of the 24 page commands (exact, case-sensitive, untrimmed).
bool is_page_command(std::string_view name);

// The shell's rejection of an unknown command: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace morrowen
