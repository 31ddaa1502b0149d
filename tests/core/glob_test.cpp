/*
 * Checks which paths a compiled glob accepts, which patterns it refuses, and how a list of user
 * exclusions becomes an ordered set of globs. Compiling yields an optional, so a pattern must be
 * seen to compile before it is matched. The exclusion tests then look at both the text of the
 * resulting globs and the set's answers, since one bad user pattern must not cost the others.
 */
#include "core/glob.h"

#include <gtest/gtest.h>

#include <string>

#include "core/snapshot.h"

namespace morrowen {
namespace {

// Both tables share this row; the exclusion table leaves the pattern empty and unread, because
// there a path is held against the whole set.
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
    // Stops the test here, since the next line dereferences the optional; a wrong match below only
    // records a failure and lets the later rows run.
    ASSERT_TRUE(g.has_value()) << c.pattern;
    EXPECT_EQ(g->matches(c.path), c.match) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Glob, RefusesUnclosedAndBrokenPatterns) {
  // In "a{b{c}" the one closing brace ends the inner group and leaves the outer open; the last
  // literal is abc and a single backslash with nothing after it to escape.
  for (const char* p : {"[abc", "[!", "[", "{a,b", "{", "a{b{c}", "[z-a]", "abc\\"}) {
    EXPECT_FALSE(Glob::compile(p).has_value()) << p;
  }
}

TEST(Glob, NoBlowUpOnManyStars) {
  // A backtracking matcher takes exponential time here; the automaton is linear in the path.
  const std::string path(20000, 'a');
  // The path holds no b, so a backtracker would try every way to share the a's among the stars
  // before failing.
  auto g = Glob::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->matches(path));
  EXPECT_TRUE(g->matches(path + "b"));
  // Written out, four groups of two choices are 2^4 = 16 patterns, each with stars of its own.
  auto h = Glob::compile("{*a,*a*}{*a,*a*}{*a,*a*}{*a,*a*}c");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->matches(path));
}

TEST(BuildExclusions, FixedGlobsThenUserPatterns) {
  // A bare name is wrapped as a folder pattern, while the entries with a star or a slash stay as
  // written.
  const GlobSet set = build_exclusions({"build", "*.log", "docs/tmp", "[oops", ""});
  // 7 fixed + build + *.log + docs/tmp + "**//**" (the empty exclusion); "[oops" becomes
  // "**/[oops/**", which is refused and skipped.
  ASSERT_EQ(set.size(), 11u);
  // Order is part of the check: the fixed globs fill indexes 0 to 6, and the user's follow from 7
  // in the order given.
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
  // One matching glob is enough: "target/debug" is excluded by a fixed glob, as no user pattern
  // names it.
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
