#pragma once
// Waiting on the GTK main loop in the tests that need a display.

#include <glib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace morrowen {

// Runs the main loop until `done` or the time is up; false on time-out.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morrowen
