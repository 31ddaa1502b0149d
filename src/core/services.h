#pragma once
// What the engine reaches of the world outside it, in one place: the wall clock, and the hooks
// tests hang into a restore to change the folder at a chosen instant. One per AppState; the
// defaults are the real world's, and a test sets its fakes on the state it made.

#include <functional>
#include <string_view>

#include "core/base/clock.h"

namespace morrowen {

struct Services {
  // The wall clock of the times stored for a new folder and of a clean-up's "now". Must outlive the
  // state.
  Clock* clock = &system_clock();

  // Run by put-back and go-back once they have reached their folder, just before their
  // "pre-restore" moment (empty: none).
  std::function<void()> before_safety_moment;
  // Run by put-back and go-back right after their "pre-restore" moment is recorded, before anything
  // is changed (empty: none).
  std::function<void()> after_safety_moment;
  // Run by a go-back just before it changes the item at a relative path (empty: none): for a
  // removal before it looks at the item's folder, for a file once the bytes are in the temporary,
  // before they replace the file. Runs on the go-back's threads.
  std::function<void(std::string_view rel)> before_change;
};

}  // namespace morrowen
