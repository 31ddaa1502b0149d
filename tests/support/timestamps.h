#pragma once
// How fine file times look to moments and restores while a test runs (walk_testing).

#include <cstdint>

#include "core/moments/walk.h"

namespace morrowen::testing {

// Every volume looks as coarse as `ns` while this lives: both times of every stamp rounded down to
// a multiple of it, and a file whose times lie within `ns` of a moment's start counts as changed
// too recently to prove anything.
class CoarseTimestamps {
 public:
  explicit CoarseTimestamps(std::int64_t ns) { walk_testing::set_timestamp_granularity(ns); }
  ~CoarseTimestamps() { walk_testing::set_timestamp_granularity(0); }
  CoarseTimestamps(const CoarseTimestamps&) = delete;
  CoarseTimestamps& operator=(const CoarseTimestamps&) = delete;
};

// Every file time reads as the same instant while this lives, as on a volume whose clock never
// moves: a change that keeps a file's size and inode keeps its stamp too, and every file counts as
// changed too recently for its stamp to prove anything.
class FrozenTimestamps : public CoarseTimestamps {
 public:
  FrozenTimestamps() : CoarseTimestamps(std::int64_t{1} << 62) {}
};

// No stamp counts as recent while this lives, as if every file had been changed long before the
// moment that reads it: for tests that count what moments read again.
class SettledTimestamps : public CoarseTimestamps {
 public:
  SettledTimestamps() : CoarseTimestamps(-1) {}
};

}  // namespace morrowen::testing
