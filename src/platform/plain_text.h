#pragma once
// Small text helpers for names read from other programs (window properties, desktop entries).

// Trimming is core's (trim in base_text.h).

#include <string>

#include "core/base/base_text.h"

namespace morrowen {

// Control characters become spaces, so a name stays on one line.
inline std::string one_line(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

}  // namespace morrowen
