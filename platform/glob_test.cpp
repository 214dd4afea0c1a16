/*
 * Exercises GlobPattern through its public calls: compile a pattern with a dialect and a brace
 * switch, then ask the result about whole paths, error text, or directories worth descending into.
 * One table drives the matching checks, so a new rule is a new row, while the error and pruning
 * tests pin the exact messages and the per-directory answers. The compile result must be tested
 * before it is dereferenced, which is why those checks are ASSERTs and the rest EXPECTs.
 */
#include "platform/glob.hpp"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

struct MatchCase {
  const char* pattern;
  GlobDialect dialect;
  bool braces;
  const char* path;
  bool expected;
};

TEST(GlobPattern, MatchesTable) {
  constexpr auto G = GlobDialect::kGlob;
  constexpr auto I = GlobDialect::kGitignore;
  const MatchCase cases[] = {
      {"*.md", G, false, "a.md", true},
      {"*.md", G, false, ".hidden.md", true},
      {"*.md", G, false, "docs/b.md", false},
      {"*.md", G, false, "A.MD", false},
      {"**/*.md", G, false, "a.md", true},
      {"**/*.md", G, false, "x/y/z/b.md", true},
      {"**/*.md", G, false, "x/y/z/b.mdx", false},
      {"src/**/*.ts", G, false, "src/a.ts", true},
      {"src/**/*.ts", G, false, "src/a/b/c.ts", true},
      {"src/**/*.ts", G, false, "lib/a.ts", false},
      {"a/**/b/**/c", G, false, "a/b/c", true},
      {"a/**/b/**/c", G, false, "a/x/b/y/z/c", true},
      {"a/**/b/**/c", G, false, "a/x/c", false},
      {"?.c", G, false, "a.c", true},
      {"?.c", G, false, "ab.c", false},
      {"?.c", G, false, "\xc3\xa9.c", true},  // one character, two bytes
      {"[abc].c", G, false, "b.c", true},
      {"[abc].c", G, false, "d.c", false},
      {"[!abc].c", G, false, "d.c", true},
      {"[!abc].c", G, false, "a.c", false},
      {"[a-f]x", G, false, "ex", true},
      {"[a-f]x", G, false, "gx", false},
      {"[]]", G, false, "]", true},
      {"[^a]", G, false, "^", true},  // no "^" negation in this dialect
      {"a*b*c", G, false, "aXXbYYbZc", true},
      {"a*b*c", G, false, "aXXbYYbZ", false},
      {"*", G, false, "x/y", false},
      {"*.{ts,tsx}", G, true, "a.tsx", true},
      {"*.{ts,tsx}", G, true, "a.ts", true},
      {"*.{ts,tsx}", G, true, "a.js", false},
      {"{a,b/{c,d}}/x", G, true, "b/d/x", true},
      {"*.{ts,tsx}", G, false, "a.{ts,tsx}", true},  // braces off: literal
      // The ignore-file dialect.
      {"a**b", I, false, "aXb", true},
      {"a**b", I, false, "aX/Yb", false},
      {"***", I, false, "x", true},
      {"foo/**", I, false, "foo", false},
      {"foo/**", I, false, "foo/a", true},
      {"foo/**", I, false, "foo/a/b", true},
      {"**/foo", I, false, "foo", true},
      {"**/foo", I, false, "a/b/foo", true},
      {"a/**/b", I, false, "a/b", true},
      {"a/**/b", I, false, "a/x/y/b", true},
      {"[^a]", I, false, "b", true},
      {"[^a]", I, false, "a", false},
      {"\\*", I, false, "*", true},
      {"\\*", I, false, "x", false},
      {"\\[x]", I, false, "[x]", true},
  };
  for (const MatchCase& c : cases) {
    auto p = GlobPattern::compile(c.pattern, {c.dialect, c.braces});
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().display();
    EXPECT_EQ(p->matches(c.path), c.expected) << c.pattern << " vs " << c.path;
  }
}

// Positions count from zero and point at the offending construct: `x/[z-a]` reports 2, where the
// bracket opens, and `***` reports 2, its third star.
TEST(GlobPattern, SyntaxErrorsNameTheirReason) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const Case cases[] = {
      {"***",
       "Pattern syntax error near position 2: wildcards are either regular `*` or "
       "recursive `**`"},
      {"a/x**",
       "Pattern syntax error near position 3: recursive wildcards must form a single "
       "path component"},
      {"**x",
       "Pattern syntax error near position 0: recursive wildcards must form a single path "
       "component"},
      {"[abc", "Pattern syntax error near position 0: invalid range pattern"},
      {"x/[z-a]", "Pattern syntax error near position 2: invalid range pattern"},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(p.ok()) << c.pattern;
    EXPECT_EQ(p.error().display(), c.message);
  }
  // Just the failure is pinned here, not the message: with braces on, an unclosed `{` and a stray
  // `}` are both rejected.
  EXPECT_FALSE(GlobPattern::compile("{a,b", {GlobDialect::kGlob, true}).ok());
  EXPECT_FALSE(GlobPattern::compile("a}", {GlobDialect::kGlob, true}).ok());
}

// The question is whether something below the directory could match, not whether the directory
// itself does. `src/a/x` passes because a header may sit directly in it; `src/a/x/deeper` fails
// because the pattern has exactly four components.
TEST(GlobPattern, PrunesDirectoriesThatCannotLeadToAMatch) {
  auto p = GlobPattern::compile("src/*/x/*.h");
  ASSERT_TRUE(p.ok());
  auto below = [&](std::string_view dir) { return p->may_match_below(split_path_components(dir)); };
  EXPECT_TRUE(below(""));
  EXPECT_TRUE(below("src"));
  EXPECT_TRUE(below("src/a"));
  EXPECT_TRUE(below("src/a/x"));
  EXPECT_FALSE(below("lib"));
  EXPECT_FALSE(below("src/a/y"));
  EXPECT_FALSE(below("src/a/x/deeper"));

  // `**` keeps every depth below `src` open, so pruning can rely on nothing but the literal
  // components before it.
  auto deep = GlobPattern::compile("src/**/*.h");
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep->may_match_below(split_path_components("src/a/b/c")));
  EXPECT_FALSE(deep->may_match_below(split_path_components("lib/a")));
  EXPECT_EQ(deep->literal_prefix(), std::vector<std::string>{"src"});
}

}  // namespace
}  // namespace kelvra::platform
