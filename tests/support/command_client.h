#pragma once
// Calls page commands through dispatch_command and waits (bounded) for their answers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/dispatch.h"
#include "core/base/json_reader.h"
#include "core/base/json_writer.h"

namespace morrowen::testing {

struct Answer {
  bool ok = false;
  std::string json;  // the answer's JSON text, or the error as a JSON string

  // The error text of a failure (the JSON string decoded).
  std::string error() const {
    auto v = parse_json(json);
    if (!v.ok() || !v->is_string()) return "<not a JSON string: " + json + ">";
    return v->get<std::string>();
  }
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "err ") << a.json;
}

// Starts a call and answers a future for its one answer; none when the name was refused.
inline std::optional<std::future<Answer>> start_call(const App& app, std::string name,
                                                     std::variant<std::string, std::vector<std::uint8_t>> args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto answered = std::make_shared<int>(0);
  PageCall call{std::move(name), std::move(args), [promise, answered](bool ok, std::string json) {
                  // A second answer would break the promise's contract; count it as a failure.
                  if (++*answered > 1) {
                    ADD_FAILURE() << "answered twice";
                    return;
                  }
                  promise->set_value(Answer{ok, std::move(json)});
                }};
  if (!dispatch_command(app, std::move(call))) return std::nullopt;
  return future;
}

inline Answer wait_answer(std::future<Answer>& f, std::chrono::seconds limit = std::chrono::seconds(60)) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no answer within " << limit.count() << " s";
    return Answer{false, "\"<timeout>\""};
  }
  return f.get();
}

// Calls a command and waits for its answer; a refused name answers the shell's rejection.
inline Answer call_command(const App& app, std::string name,
                           std::variant<std::string, std::vector<std::uint8_t>> args = std::string("{}")) {
  auto f = start_call(app, name, std::move(args));
  if (!f) return Answer{false, json_string(command_not_found_text(name))};
  return wait_answer(*f);
}

}  // namespace morrowen::testing
