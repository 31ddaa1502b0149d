#pragma once
// Glob patterns for the exclusion rules, matched against relative "/"-separated paths.
//
// Syntax (always case-sensitive):
//   ?        any one character, "/" included
//   *        any run of characters, "/" included
//   **       as a whole path component: any number of components ("**/x" matches "x" and "a/b/x",
//            "a/**/b" matches "a/b" and "a/x/y/b", "x/**" matches everything inside x but not x);
//            anywhere else it is the same as "*"
//   [abc] [a-z] [!a-z] [^a-z]
//            one character of (or not of) the class; a "]" or "-" first in the class is literal,
//            a "-" last is literal; no escapes inside a class
//   {a,b}    any of the comma-separated alternatives (which may hold any syntax, braces included)
//   \c       the character c itself
// A "}" or "," outside braces is an ordinary character. A pattern is refused when a "[" or "{" is
// never closed, braces nest deeper than kMaxBraceDepth, a class range runs backwards ("[z-a]") or
// the pattern ends in a lone backslash.
//
// A compiled pattern is a small non-deterministic automaton (at most two states per character of
// the pattern, plus one) run over the path's characters, so matching costs at most (path length ×
// automaton size) steps whatever the pattern ("*a*a*a*a*b" included). Neither compiling nor
// matching recurses deeper than the brace nesting, so no pattern can exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morrowen {

// Braces may nest this deep ("{a,{b,{c}}}" is three levels); a deeper pattern is refused.
inline constexpr int kMaxBraceDepth = 64;

class Glob {
 public:
  // The compiled pattern, or none when the pattern is refused.
  static std::optional<Glob> compile(std::string_view pattern);

  // True when the whole of `path` matches. `path` is expected to be UTF-8; other bytes each count
  // as one character.
  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }
  // The number of automaton states: the bound on the work per character of a path.
  std::size_t automaton_size() const { return states_.size(); }

  struct State {
    enum Op : std::uint8_t { kChar, kAny, kClass, kSplit, kMatch } op = kMatch;
    std::uint32_t ch = 0;   // kChar: the character; kClass: index into classes_
    std::int32_t out = -1;  // next state
    std::int32_t out2 = -1;  // kSplit: the other next state
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;  // inclusive
    bool contains(std::uint32_t c) const;
  };

 private:
  friend class GlobSet;
  friend class GlobCompiler;
  bool run(const std::vector<std::uint32_t>& text) const;

  std::string pattern_;
  std::vector<State> states_;
  std::vector<Class> classes_;
  std::int32_t start_ = 0;
  // A run of characters every match must contain (UTF-8), used to reject most paths cheaply.
  std::string required_;
};

// A list of globs; a path matches the set when it matches any of them.
class GlobSet {
 public:
  GlobSet() = default;
  void add(Glob g) { globs_.push_back(std::move(g)); }
  bool is_match(std::string_view path) const;
  bool empty() const { return globs_.empty(); }
  std::size_t size() const { return globs_.size(); }
  const std::vector<Glob>& globs() const { return globs_; }

 private:
  std::vector<Glob> globs_;
};

}  // namespace morrowen
