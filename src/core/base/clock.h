#pragma once
// The wall clock as the engine reads it: the watch loops, and the times a folder or a clean-up
// takes from it. The product uses `system_clock()`; tests hand in a clock they set by hand.

#include <chrono>
#include <cstdint>

namespace morrowen {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch; 0 for a clock set before the epoch. Any thread may call it.
  virtual std::uint64_t now_secs() = 0;
  // Milliseconds since the Unix epoch; by default the whole seconds of now_secs.
  virtual std::int64_t now_ms() { return static_cast<std::int64_t>(now_secs()) * 1000; }
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_secs() override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
  std::int64_t now_ms() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The process-wide wall clock.
inline Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

// Milliseconds since the Unix epoch, from the system clock: for the code that no AppState reaches.
inline std::int64_t now_ms() { return system_clock().now_ms(); }

}  // namespace morrowen
