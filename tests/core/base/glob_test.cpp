#include "core/base/glob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/moments/snapshot.h"

namespace morrowen {
namespace {

struct MatchCase {
  const char* pattern;
  const char* path;
  bool match;
};

TEST(Glob, MatchesTable) {
  const MatchCase cases[] = {
      // "*" and "?" cross "/"
      {"*.log", "a.log", true},
      {"*.log", "deep/er/a.log", true},
      {"*.log", "a.log.txt", false},
      {"a?c", "a/c", true},
      {"a?c", "abbc", false},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      // case-sensitive
      {"*.LOG", "a.log", false},
      {"Target", "target", false},
      // "**" as a whole component
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"**/x", "ax", false},
      {"**/x", "x/y", false},
      {"x/**", "x", false},
      {"x/**", "x/a", true},
      {"x/**", "x/a/b", true},
      {"x/**", "xy/a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**/b", "a/xb", false},
      {"**", "", true},
      {"**/**/x", "x", true},  // each "**/" may match nothing
      {"a/**/**/b", "a/b", true},
      {"a/**/**/b", "a/x/b", true},
      {"**", "any/thing", true},
      {"**/.git/**", ".git/config", true},
      {"**/.git/**", "src/.git/config", true},
      {"**/.git/**", ".git", false},
      {"**/.DS_Store", "a/b/.DS_Store", true},
      {"**/.DS_Store", "a/b/.DS_Store2", false},
      // "**" inside a component is a plain star
      {"a**b", "a/x/b", true},
      {"a**", "abc", true},
      // classes
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "bx", false},
      {"[!a]", "/", true},
      {"[]]", "]", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[\\]", "\\", true},  // no escapes inside a class
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[é-ë]", "ê", true},
      // alternation
      {"*.{jpg,png}", "x.png", true},
      {"*.{jpg,png}", "x.gif", false},
      {"{a,b/{c,d}}", "b/d", true},
      {"{a,}x", "x", true},
      {"{**/t,u}", "q/t", true},
      {"a}b", "a}b", true},
      {"a,b", "a,b", true},
      // escapes
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\[x", "[x", true},
      {"a\\bc", "abc", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.path), c.match) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Glob, RefusesUnclosedAndBrokenPatterns) {
  for (const char* p : {"[abc", "[!", "[", "{a,b", "{", "a{b{c}", "[z-a]", "abc\\"}) {
    EXPECT_FALSE(Glob::compile(p).has_value()) << p;
  }
}

TEST(Glob, NoBlowUpOnManyStars) {
  // A backtracking matcher takes exponential time here; the automaton is linear in the path.
  const std::string path(20000, 'a');
  auto g = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(path));
  EXPECT_TRUE(g->matches(path + "b"));
  auto h = Glob::compile("{*a,*a*}{*a,*a*}{*a,*a*}{*a,*a*}c");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->matches(path));
}

// Braces nested 60,000 deep used to overflow the stack while parsing, at every later check and
// moment. Nesting is now bounded: up to kMaxBraceDepth levels compile, one more is refused.
TEST(Glob, DeepBraceNestingIsRefusedWithoutRecursing) {
  const auto nested = [](int levels) {
    return std::string(static_cast<std::size_t>(levels), '{') + "a" + std::string(static_cast<std::size_t>(levels), '}');
  };
  auto deepest = Glob::compile(nested(kMaxBraceDepth));
  ASSERT_TRUE(deepest.has_value());
  EXPECT_TRUE(deepest->matches("a"));
  EXPECT_FALSE(deepest->matches("b"));
  auto alts = Glob::compile(std::string(kMaxBraceDepth - 1, '{') + "{x,y}" + std::string(kMaxBraceDepth - 1, '}'));
  ASSERT_TRUE(alts.has_value());
  EXPECT_TRUE(alts->matches("y"));

  EXPECT_FALSE(Glob::compile(nested(kMaxBraceDepth + 1)).has_value());
  EXPECT_FALSE(Glob::compile(std::string(60'000, '{')).has_value());
  EXPECT_FALSE(Glob::compile(nested(200'000)).has_value());
  EXPECT_FALSE(Glob::compile("**/" + std::string(60'000, '{') + "/**").has_value());
  std::string mixed;
  for (int i = 0; i < 30'000; ++i) mixed += "{a,[b]";
  EXPECT_FALSE(Glob::compile(mixed).has_value());
}

// The pattern as the settings page would save it: skipped like any refused pattern, while the
// other exclusions keep working.
TEST(BuildExclusions, ADeeplyNestedExclusionIsSkipped) {
  const GlobSet set = build_exclusions({std::string(60'000, '{'), "build", "*{" + std::string(70, '{') + "x"});
  ASSERT_EQ(set.size(), kFixedExclusionGlobs.size() + 1);
  EXPECT_TRUE(set.is_match("src/build/out.o"));
  EXPECT_FALSE(set.is_match("src/main.c"));
}

// Long patterns compile to an automaton no bigger than twice their length, and long inputs
// finish: the work is bounded by (path length × automaton size), never by a backtracking search.
TEST(Glob, LongPatternsAndPathsStayLinear) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string path;
    bool match;
  } cases[] = {
      {"many stars", [] { std::string p; for (int i = 0; i < 1000; ++i) p += "*a"; return p + "b"; }(),
       std::string(4000, 'a'), false},
      {"flat alternatives", [] { std::string p; for (int i = 0; i < 1000; ++i) p += "{a,b,}"; return p; }(),
       std::string(900, 'b'), true},
      {"empty alternatives", "{" + std::string(20'000, ',') + "}x", "x", true},
      {"long literal after a star", "*" + std::string(2000, 'a') + "b", std::string(4000, 'a') + "b", true},
      {"long literal absent", std::string(20'000, 'a') + "b", std::string(100'000, 'a'), false},
      {"component stars", [] { std::string p; for (int i = 0; i < 1000; ++i) p += "**/"; return p + "x"; }(),
       [] { std::string s; for (int i = 0; i < 1000; ++i) s += "d/"; return s + "x"; }(), true},
      {"classes", [] { std::string p; for (int i = 0; i < 2000; ++i) p += "[!/]"; return p; }(),
       std::string(2000, 'q'), true},
      {"nested at the limit, repeated",
       [] {
         std::string p;
         for (int i = 0; i < 50; ++i) p += std::string(kMaxBraceDepth, '{') + "a,*" + std::string(kMaxBraceDepth, '}');
         return p;
       }(),
       std::string(200, 'a'), true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.name;
    EXPECT_LE(g->automaton_size(), 2 * c.pattern.size() + 1) << c.name;
    EXPECT_EQ(g->matches(c.path), c.match) << c.name;
  }
}

// Consecutive "**" components mean what one means. A 48 KB chain of "**/" as an exclusion used to
// compile to an automaton as long as the chain, and every path of a moment paid for all of it.
TEST(Glob, ChainsOfComponentStarsCompileSmall) {
  const auto chain = [](int n) {
    std::string p;
    for (int i = 0; i < n; ++i) p += "**/";
    return p;
  };
  struct Case {
    const char* name;
    std::string pattern;
    std::string one;  // the same pattern with the chain written once
  } cases[] = {
      {"chain then a name", chain(16'000) + "x", "**/x"},
      {"chain alone", chain(16'000), "**/"},
      {"chain then a star component", chain(16'000) + "**", "**"},
      {"chain then a star", chain(16'000) + "*.log", "*.log"},
      {"inside a path", "a/" + chain(16'000) + "b/" + chain(500) + "c", "a/**/b/**/c"},
      {"inside braces", "{" + chain(16'000) + "x,y}", "{**/x,y}"},
  };
  const std::vector<std::string> paths = {"", "x", "a/x", "a/b/x", "ax", "x/y", "a/b/c", "a/c", "ab/c", "a/x/b/y/c",
                                          "d.log", "d/e.log", "y", "a/", "a/b/"};
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    auto one = Glob::compile(c.one);
    ASSERT_TRUE(g.has_value() && one.has_value()) << c.name;
    EXPECT_LE(g->automaton_size(), one->automaton_size()) << c.name;
    for (const auto& path : paths) EXPECT_EQ(g->matches(path), one->matches(path)) << c.name << " on " << path;
  }
}

// A plain backtracking matcher for patterns made of "a", "b", "/", "?" and "*" (no classes,
// braces or escapes): the reference the automaton must agree with. "**/" at the start of a
// component also matches nothing at all.
bool reference_match(const std::string& p, const std::string& s) {
  std::map<std::pair<std::size_t, std::size_t>, bool> memo;
  std::function<bool(std::size_t, std::size_t)> at = [&](std::size_t i, std::size_t j) -> bool {
    auto key = std::make_pair(i, j);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    bool r = false;
    if (i == p.size()) {
      r = j == s.size();
    } else if (p[i] == '*') {
      const bool component = i == 0 || p[i - 1] == '/';
      if (component && p.compare(i, 3, "**/") == 0 && at(i + 3, j)) {
        r = true;
      } else {
        for (std::size_t k = j; k <= s.size() && !r; ++k) r = at(i + 1, k);
      }
    } else if (j < s.size() && (p[i] == '?' || p[i] == s[j])) {
      r = at(i + 1, j + 1);
    }
    memo[key] = r;
    return r;
  };
  return at(0, 0);
}

std::string random_text(std::mt19937& rng, std::string_view alphabet, std::size_t max_len) {
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(len(rng), ' ');
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

TEST(GlobFuzz, AgreesWithABacktrackingMatcher) {
  std::mt19937 rng(20240617);
  for (int i = 0; i < 20'000; ++i) {
    const std::string p = random_text(rng, "ab/?**/", 12);
    const std::string s = random_text(rng, "ab/", 10);
    auto g = Glob::compile(p);
    ASSERT_TRUE(g.has_value()) << p;
    EXPECT_EQ(g->matches(s), reference_match(p, s)) << "pattern " << p << " path " << s;
  }
  // Patterns built from whole pieces, so runs of "**" components and stars beside them are common.
  const std::vector<std::string> pieces = {"**/", "**/", "**", "*", "a", "b/", "?", "/"};
  std::uniform_int_distribution<std::size_t> count(0, 8), pick(0, pieces.size() - 1);
  for (int i = 0; i < 20'000; ++i) {
    std::string p;
    for (std::size_t k = count(rng); k > 0; --k) p += pieces[pick(rng)];
    const std::string s = random_text(rng, "ab/", 8);
    auto g = Glob::compile(p);
    ASSERT_TRUE(g.has_value()) << p;
    EXPECT_EQ(g->matches(s), reference_match(p, s)) << "pattern " << p << " path " << s;
  }
}

// Random patterns over the whole syntax and random names, bytes that are not UTF-8 included:
// compiling and matching never crash, stay within the size bound, and keep the algebra of
// alternatives and escapes.
TEST(GlobFuzz, RandomPatternsKeepTheirInvariants) {
  std::mt19937 rng(7);
  const std::string_view syntax = "ab/.*?[]!^-{},\\\xC3\xA9\xFF";
  const std::string_view plain = "ab/.*?[]!^-\xC3\xA9\xFF";  // no braces, commas or escapes
  const std::string_view names = "ab/.,{}[]*\xC3\xA9\xFF";
  int compiled = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string p = random_text(rng, syntax, 24);
    const std::string s = random_text(rng, names, 16);
    auto g = Glob::compile(p);
    if (!g) continue;
    ++compiled;
    ASSERT_LE(g->automaton_size(), 2 * p.size() + 1) << p;
    const bool m = g->matches(s);
    EXPECT_EQ(g->matches(s), m) << "matching twice: " << p;
    GlobSet set;
    set.add(*g);
    EXPECT_EQ(set.is_match(s), m) << "as a set: " << p << " / " << s;
  }
  EXPECT_GT(compiled, 500) << "the generator should give many valid patterns";

  for (int i = 0; i < 3000; ++i) {
    const std::string p = random_text(rng, plain, 10);
    const std::string q = random_text(rng, plain, 10);
    const std::string s = random_text(rng, names, 10);
    auto gp = Glob::compile(p);
    auto gq = Glob::compile(q);
    if (!gp || !gq) continue;
    const bool in_p = gp->matches(s);
    const bool in_q = gq->matches(s);
    auto either = Glob::compile("{" + p + "," + q + "}");
    ASSERT_TRUE(either.has_value()) << p << " | " << q;
    EXPECT_EQ(either->matches(s), in_p || in_q) << "{" << p << "," << q << "} on " << s;
    auto only = Glob::compile("{" + p + "}");
    ASSERT_TRUE(only.has_value()) << p;
    EXPECT_EQ(only->matches(s), in_p) << "{" << p << "} on " << s;

    // Every ASCII character escaped (the bytes of a multi-byte character stay together): the name
    // and nothing else.
    std::string escaped;
    for (char c : s) escaped += (static_cast<unsigned char>(c) < 0x80 ? std::string("\\") : std::string()) + c;
    auto literal = Glob::compile(escaped);
    ASSERT_TRUE(literal.has_value()) << escaped;
    EXPECT_TRUE(literal->matches(s)) << escaped;
    EXPECT_EQ(literal->matches(s + "a"), false) << escaped;
  }
}

TEST(BuildExclusions, FixedGlobsThenUserPatterns) {
  const GlobSet set = build_exclusions({"build", "*.log", "docs/tmp", "[oops", ""});
  // 7 fixed + build + *.log + docs/tmp + "**//**" (the empty exclusion); "[oops" becomes
  // "**/[oops/**", which is refused and skipped.
  ASSERT_EQ(set.size(), 11u);
  for (std::size_t i = 0; i < kFixedExclusionGlobs.size(); ++i) {
    EXPECT_EQ(set.globs()[i].pattern(), kFixedExclusionGlobs[i]);
  }
  EXPECT_EQ(set.globs()[7].pattern(), "**/build/**");
  EXPECT_EQ(set.globs()[8].pattern(), "*.log");
  EXPECT_EQ(set.globs()[9].pattern(), "docs/tmp");
  EXPECT_EQ(set.globs()[10].pattern(), "**//**");

  const MatchCase cases[] = {
      {"", "build", false},  // the folder itself stays
      {"", "build/out.o", true},
      {"", "src/build/out.o", true},
      {"", "Build/out.o", false},
      {"", "x/y/app.log", true},
      {"", "docs/tmp", true},
      {"", "docs/tmp/a", false},  // used as written
      {"", "a/.DS_Store", true},
      {"", "target", false},
      {"", "target/debug", true},
      {"", "src/main.rs", false},
      {"", "a//b", true},  // what the empty exclusion matches
  };
  for (const auto& c : cases) EXPECT_EQ(set.is_match(c.path), c.match) << c.path;
}

TEST(BuildExclusions, BareFileNameBecomesAFolderPattern) {
  const GlobSet set = build_exclusions({"notes.txt"});
  EXPECT_FALSE(set.is_match("notes.txt"));
  EXPECT_FALSE(set.is_match("a/notes.txt"));
  EXPECT_TRUE(set.is_match("a/notes.txt/inner"));
}

}  // namespace
}  // namespace morrowen
