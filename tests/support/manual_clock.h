#pragma once
// A wall clock moved by hand, which also counts how often it was read (a watch loop reads it once
// when it starts and once per tick), so a test can wait for ticks to pass.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/base/clock.h"

namespace morrowen::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start) : now_(start) {}

  std::uint64_t now_secs() override {
    std::uint64_t v = now_.load();
    reads_.fetch_add(1);
    return v;
  }

  void set(std::uint64_t secs) { now_.store(secs); }
  void advance(std::uint64_t secs) { now_.fetch_add(secs); }
  std::uint64_t reads() const { return reads_.load(); }

  // Waits (at most `bound`) until the clock has been read `n` more times than now. With one
  // running loop, waiting for 3 reads after a change guarantees that a whole tick saw it and that
  // any attempt it started has finished.
  bool wait_reads(std::uint64_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return wait_total_reads(reads_.load() + n, bound);
  }
  // Waits (at most `bound`) until the clock has been read `target` times in all.
  bool wait_total_reads(std::uint64_t target, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (reads_.load() < target) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<std::uint64_t> now_;
  std::atomic<std::uint64_t> reads_{0};
};

}  // namespace morrowen::testing
