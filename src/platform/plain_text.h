#pragma once
// Small text helpers for names read from other programs (window properties, desktop entries).

#include <string>

namespace morrowen {

// `s` without white space at either end.
inline std::string trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Control characters become spaces, so a name stays on one line.
inline std::string one_line(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return s;
}

}  // namespace morrowen
