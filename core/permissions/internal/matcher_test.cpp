#include "core/permissions/internal/matcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvra::core::permissions::internal {
namespace {

// What the glob's expression says of `value`, backslashes read as "/" first.
bool by_expression(const std::string& pattern, std::string value) {
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  return Regex(glob_to_regex(pattern)).full_match(value);
}

// Globs matched by their runs of text must answer as their expression does: the table holds
// the shapes rules take and the values that tell them apart (a run found twice, runs meeting,
// "/" where one star stops, a line feed, bytes outside ASCII).
TEST(Glob, MatchesByItsRunsAsItsExpressionDoes) {
  const std::vector<std::string> patterns = {
      "**/.env", "secret/**", "**/secret/**", "*.pem",      "**/*.pem", "src/*",
      "a*b",     "a**b",      "**",           "*",          "",         ".env",
      "a/**/b",  "**/",       "***",          "a**b**a",    "**a**a",   "*/**",
      "a*b*c",   "x?y",       "(a)+[b]",      "**/$HOME/**"};
  const std::vector<std::string> values = {
      "",        ".env",         "a/.env",     "a/b/.env", "my.env",  ".env/x", "secret",
      "secret/", "secret/a",     "x/secret/y", "k.pem",    "d/k.pem", "src/a",  "src/a/b",
      "ab",      "a/b",          "aXb",        "a/x/b",    "aba",     "a",      "aa",
      "abcba",   "axbxc",        "a/b/c",      "xzy",      "(a)+[b]", "\\.env", "a\\b\\.env",
      "a\n.env", "\xc3\xa9.pem", "\xff/.env",  "q/$HOME/r"};
  for (const auto& p : patterns) {
    const Glob glob(p);
    for (const auto& v : values) {
      EXPECT_EQ(glob.matches(v), by_expression(p, v)) << "'" << p << "' vs '" << v << "'";
    }
  }
}

// The same over random globs and values made of the characters that matter.
TEST(Glob, RandomGlobsAgreeWithTheirExpressions) {
  std::mt19937 random(20261217);
  const std::string pattern_chars = "ab*/.";
  const std::string value_chars = "ab/.";
  auto text = [&](const std::string& from, size_t most) {
    std::string out(random() % (most + 1), ' ');
    for (char& c : out) c = from[random() % from.size()];
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::string p = text(pattern_chars, 8);
    const Glob glob(p);
    for (int j = 0; j < 20; ++j) {
      const std::string v = text(value_chars, 10);
      ASSERT_EQ(glob.matches(v), by_expression(p, v)) << "'" << p << "' vs '" << v << "'";
    }
  }
}

}  // namespace
}  // namespace kelvra::core::permissions::internal
