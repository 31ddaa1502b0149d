/*
 * Turns a glob pattern into a small nondeterministic automaton and runs it over a path one
 * character at a time, keeping a set of live states instead of backtracking. The pattern is
 * decoded to code points, parsed into nodes, and compiled from its end to its start, because a
 * state has to name the one that follows it. Character classes are stored in the Glob while
 * parsing, and nodes and states refer to them by index. A literal stretch taken from the parsed
 * nodes refuses a path that lacks it before the path is decoded. Matching only reads the Glob; its
 * working lists belong to the thread.
 */
#include "core/base/glob.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace morrowen {
namespace {

// Characters above Unicode stand for bytes that are not part of valid UTF-8.
constexpr std::uint32_t kRawByteBase = 0x110000;

// Replaces `out` with the characters of `s`. Bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, one
// character. A byte that starts no valid sequence becomes a character of its own, so any input
// decodes and "?" can match such a byte.
void decode_utf8(std::string_view s, std::vector<std::uint32_t>& out) {
  out.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    // Checking the length first keeps the loop below inside the string. A stray continuation byte
    // leaves `len` at 0 and fails here.
    bool ok = len > 0 && i + static_cast<std::size_t>(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char c = p[i + static_cast<std::size_t>(k)];
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are refused: C0 80 decodes to 0, below
    // its minimum of 0x80, and ends up as two raw bytes.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kRawByteBase + b);
      // Only one byte is skipped, so a valid character right after a broken start is still found.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
}

// The inverse of decode_utf8: it gives back the very bytes a character was read from, raw bytes
// included, so the result can be searched for in an undecoded path.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp >= kRawByteBase) {
    out.push_back(static_cast<char>(cp - kRawByteBase));
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The parsed pattern.
struct Node {
  enum Kind : std::uint8_t {
    kLit,        // one given character
    kAny,        // one character
    kStar,       // any run of characters
    kClass,      // one character of a class
    kAnyPrefix,  // "**/": nothing, or any run of characters ending in "/"
    kAlt,        // one of several sequences
  } kind = kLit;
  std::uint32_t ch = 0;  // kLit: character; kClass: class index
  // kAlt: one sequence per branch, at least one. "{}" holds a single empty branch, so compile_node
  // can rely on back().
  std::vector<std::vector<Node>> alts;
};
using Seq = std::vector<Node>;

}  // namespace

// Fills one Glob in two steps: parse stores the classes, then compile appends the states that
// point to them. A failed parse may leave classes behind, so the Glob has to be dropped then.
class GlobCompiler {
 public:
  explicit GlobCompiler(Glob& g) : g_(g) {}

  bool parse(std::string_view pattern, Seq& out) {
    decode_utf8(pattern, p_);
    pos_ = 0;
    if (!parse_seq(out, 0)) return false;
    return pos_ == p_.size();
  }

  // Chains `seq` in front of the state `next` and answers the state to enter first. An empty
  // sequence answers `next` itself, which is how the empty branch of "{,a}" matches nothing.
  std::int32_t compile(const Seq& seq, std::int32_t next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) next = compile_node(*it, next);
    return next;
  }

  // States are named by index, not by pointer, because the vector may move as it grows.
  std::int32_t add(Glob::State s) {
    g_.states_.push_back(s);
    return static_cast<std::int32_t>(g_.states_.size() - 1);
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  // Does not check the range: ask at_end first.
  std::uint32_t peek(std::size_t ahead = 0) const { return p_[pos_ + ahead]; }

  // Recurses once per brace level, and only kMaxBraceDepth levels deep.
  bool parse_seq(Seq& out, int depth) {
    while (!at_end()) {
      const std::uint32_t c = peek();
      // The delimiter is left for the caller, which tells "," from "}". Outside braces both are
      // ordinary characters.
      if (depth > 0 && (c == ',' || c == '}')) return true;
      ++pos_;
      switch (c) {
        case '\\':
          if (at_end()) return false;  // nothing left to escape
          out.push_back(Node{Node::kLit, p_[pos_++], {}});
          break;
        case '?':
          out.push_back(Node{Node::kAny, 0, {}});
          break;
        case '[':
          if (!parse_class(out)) return false;
          break;
        case '{': {
          if (depth >= kMaxBraceDepth) return false;  // nested too deep
          Node alt{Node::kAlt, 0, {}};
          for (;;) {
            Seq branch;
            if (!parse_seq(branch, depth + 1)) return false;
            alt.alts.push_back(std::move(branch));
            if (at_end()) return false;  // unclosed "{"
            const std::uint32_t d = p_[pos_++];
            if (d == '}') break;
          }
          out.push_back(std::move(alt));
          break;
        }
        case '*': {
          if (!at_end() && peek() == '*') {
            ++pos_;
            // A component starts at the beginning, after a "/", and after a "**/" (which ends in one).
            const bool starts_component = out.empty() || (out.back().kind == Node::kLit && out.back().ch == '/') ||
                                          out.back().kind == Node::kAnyPrefix;
            const bool slash_follows = !at_end() && peek() == '/';
            if (starts_component && slash_follows) {
              ++pos_;
              // "**/**/" means what "**/" means: one node, so a long chain stays a small automaton.
              if (out.empty() || out.back().kind != Node::kAnyPrefix) out.push_back(Node{Node::kAnyPrefix, 0, {}});
              break;
            }
          }
          // "*", "**" at the end of a component or inside one: any run of characters. A "**/" just
          // before it adds nothing (any run of characters ending in "/", or none), nor does a star.
          while (!out.empty() && out.back().kind == Node::kAnyPrefix) out.pop_back();
          if (out.empty() || out.back().kind != Node::kStar) out.push_back(Node{Node::kStar, 0, {}});
          break;
        }
        default:
          out.push_back(Node{Node::kLit, c, {}});
          break;
      }
    }
    return true;
  }

  // Reads a class after its "[". Backslashes, braces and commas have no special meaning in here.
  bool parse_class(Seq& out) {
    Glob::Class cls;
    if (!at_end() && (peek() == '!' || peek() == '^')) {
      cls.negated = true;
      ++pos_;
    }
    bool first = true;
    bool in_range = false;
    for (;;) {
      if (at_end()) return false;  // unclosed "["
      const std::uint32_t c = p_[pos_++];
      // A "]" in first place, also after "!" or "^", is a member: "[]a]" holds "]" and "a".
      if (c == ']' && !first) break;
      if (c == '-' && !first) {
        // A second "-" is the end of the range, as in "[+--]", which runs from "+" to "-".
        if (in_range) {
          if (!extend_last(cls, '-')) return false;
          in_range = false;
        } else {
          in_range = true;
        }
      } else if (in_range) {
        if (!extend_last(cls, c)) return false;
        in_range = false;
      } else {
        cls.ranges.emplace_back(c, c);
      }
      first = false;
    }
    // A "-" just before the closing "]" has no end to reach for and stands for itself, as in
    // "[a-]".
    if (in_range) cls.ranges.emplace_back('-', '-');
    g_.classes_.push_back(std::move(cls));
    out.push_back(Node{Node::kClass, static_cast<std::uint32_t>(g_.classes_.size() - 1), {}});
    return true;
  }

  static bool extend_last(Glob::Class& cls, std::uint32_t end) {
    auto& r = cls.ranges.back();
    // "[z-a]" makes the whole pattern fail to compile; "[a-a]" is fine.
    if (end < r.first) return false;  // a range that runs backwards
    r.second = end;
    return true;
  }

  // Builds a loop: the split either leaves to `next` or reads one character and comes back. The
  // two states point at each other, so the split is added with -1 and filled in once the other has
  // its index.
  std::int32_t star(std::int32_t next) {
    const std::int32_t split = add({Glob::State::kSplit, 0, -1, next});
    const std::int32_t any = add({Glob::State::kAny, 0, split, -1});
    g_.states_[static_cast<std::size_t>(split)].out = any;
    return split;
  }

  std::int32_t compile_node(const Node& n, std::int32_t next) {
    switch (n.kind) {
      case Node::kLit:
        return add({Glob::State::kChar, n.ch, next, -1});
      case Node::kAny:
        return add({Glob::State::kAny, 0, next, -1});
      case Node::kClass:
        return add({Glob::State::kClass, n.ch, next, -1});
      case Node::kStar:
        return star(next);
      case Node::kAnyPrefix: {
        const std::int32_t slash = add({Glob::State::kChar, '/', next, -1});
        return add({Glob::State::kSplit, 0, star(slash), next});
      }
      case Node::kAlt: {
        // Built from the last branch forwards: "{a,b,c}" becomes a split between a and a split
        // between b and c. The branches share `next`, so what follows the braces is compiled once,
        // not once per branch.
        std::int32_t start = compile(n.alts.back(), next);
        for (std::size_t i = n.alts.size() - 1; i-- > 0;) {
          start = add({Glob::State::kSplit, 0, compile(n.alts[i], next), start});
        }
        return start;
      }
    }
    std::abort();
  }

  Glob& g_;
  std::vector<std::uint32_t> p_;
  std::size_t pos_ = 0;
};

// Ranges include both ends and may overlap. A negated class accepts whatever is outside them, "/"
// and raw bytes included.
bool Glob::Class::contains(std::uint32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

std::optional<Glob> Glob::compile(std::string_view pattern) {
  Glob g;
  g.pattern_ = std::string(pattern);
  GlobCompiler c(g);
  Seq seq;
  if (!c.parse(pattern, seq)) return std::nullopt;
  // The accepting state comes first because the last node needs it as its successor. An empty
  // pattern starts in it and matches only an empty path.
  const std::int32_t match = c.add({State::kMatch, 0, -1, -1});
  g.start_ = c.compile(seq, match);

  // The longest run of literal characters outside alternatives: every match contains it. Only its
  // first bytes are kept (any part of it is contained too), so the look-up costs at most
  // kMaxRequiredBytes steps per character of the path, however long the pattern's literals are.
  constexpr std::size_t kMaxRequiredBytes = 32;
  std::string run;
  const auto end_run = [&] {
    if (run.size() > g.required_.size()) g.required_.swap(run);
    run.clear();
  };
  for (const Node& n : seq) {
    if (n.kind == Node::kLit) {
      append_utf8(run, n.ch);
    } else {
      end_run();
    }
  }
  end_run();
  // The cut may split a character, which does no harm because the search compares bytes.
  if (g.required_.size() > kMaxRequiredBytes) g.required_.resize(kMaxRequiredBytes);
  return g;
}

namespace {

// Working memory of a run, kept between calls so that its capacity is reused. A state is marked
// when its entry in `mark` equals `gen`; raising `gen` unmarks them all at once.
struct Scratch {
  std::vector<std::uint32_t> text;
  std::vector<std::int32_t> cur, nxt, stack;
  std::vector<std::uint32_t> mark;
  std::uint32_t gen = 0;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// Whether the whole of `text` matches. The marks let a state join the live set once per character,
// so the work is bounded by the text's length times the number of states.
bool Glob::run(const std::vector<std::uint32_t>& text) const {
  Scratch& s = scratch();
  const std::size_t n = states_.size();
  // Patterns share the marks. Those left by another pattern carry older generations and count as
  // unset.
  if (s.mark.size() < n) s.mark.assign(n, 0);
  s.cur.clear();
  s.nxt.clear();

  auto next_gen = [&s] {
    if (++s.gen == 0) {  // wrapped: clear the marks once
      std::fill(s.mark.begin(), s.mark.end(), 0);
      s.gen = 1;
    }
  };
  // Adds a state and everything reachable from it without reading a character.
  auto add_state = [&](std::vector<std::int32_t>& list, std::int32_t start) {
    s.stack.clear();
    s.stack.push_back(start);
    while (!s.stack.empty()) {
      const std::int32_t i = s.stack.back();
      s.stack.pop_back();
      auto& m = s.mark[static_cast<std::size_t>(i)];
      if (m == s.gen) continue;
      m = s.gen;
      const State& st = states_[static_cast<std::size_t>(i)];
      if (st.op == State::kSplit) {
        s.stack.push_back(st.out2);
        s.stack.push_back(st.out);
      } else {
        list.push_back(i);
      }
    }
  };

  next_gen();
  add_state(s.cur, start_);
  for (const std::uint32_t c : text) {
    if (s.cur.empty()) return false;
    next_gen();
    s.nxt.clear();
    for (const std::int32_t i : s.cur) {
      const State& st = states_[static_cast<std::size_t>(i)];
      bool step = false;
      switch (st.op) {
        case State::kChar: step = st.ch == c; break;
        case State::kAny: step = true; break;
        case State::kClass: step = classes_[st.ch].contains(c); break;
        case State::kSplit:
        // An accepting state reads nothing, so it drops out if more text follows: the pattern has
        // to cover the path to its end.
        case State::kMatch: break;
      }
      if (step) add_state(s.nxt, st.out);
    }
    std::swap(s.cur, s.nxt);
  }
  for (const std::int32_t i : s.cur) {
    if (states_[static_cast<std::size_t>(i)].op == State::kMatch) return true;
  }
  return false;
}

bool Glob::matches(std::string_view path) const {
  // Finding the literal proves nothing yet; only its absence decides. A pattern without one, such
  // as "*", goes straight to the automaton.
  if (!required_.empty() && path.find(required_) == std::string_view::npos) return false;
  std::vector<std::uint32_t> text;
  decode_utf8(path, text);
  return run(text);
}

// Whether at least one pattern matches; false for an empty set. The path is decoded at most once,
// and only when some pattern gets past its literal check.
bool GlobSet::is_match(std::string_view path) const {
  std::vector<std::uint32_t> text;
  bool decoded = false;
  for (const Glob& g : globs_) {
    if (!g.required_.empty() && path.find(g.required_) == std::string_view::npos) continue;
    if (!decoded) {
      decode_utf8(path, text);
      decoded = true;
    }
    if (g.run(text)) return true;
  }
  return false;
}

}  // namespace morrowen
