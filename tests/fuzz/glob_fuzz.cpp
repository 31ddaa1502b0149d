// libFuzzer entry for the glob matcher: the input's first line is a pattern, the rest a path.
// Build: cmake -DMORROWEN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ …, then run
//   glob_fuzz -max_len=4096 -max_total_time=60
// A crash, a sanitizer report or an automaton bigger than the documented bound is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto g = morrowen::Glob::compile(pattern);
  if (!g) return 0;
  if (g->automaton_size() > 2 * pattern.size() + 1) std::abort();
  const bool once = g->matches(path);
  morrowen::GlobSet set;
  set.add(*g);
  if (set.is_match(path) != once) std::abort();
  return 0;
}
