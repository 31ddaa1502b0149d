#pragma once
// The wall clock as the watch loops read it. The product uses `system_clock()`; tests hand in a
// clock they set by hand.

#include <chrono>
#include <cstdint>

namespace morrowen {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch; 0 for a clock set before the epoch. Any thread may call it.
  virtual std::uint64_t now_secs() = 0;
};

class SystemClock final : public Clock {
 public:
  std::uint64_t now_secs() override {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  }
};

// The process-wide wall clock.
inline Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace morrowen
