/*
 * Checks the line searcher from three sides: the error for a malformed expression, the test for
 * expressions that name a line feed, and agreement between its ways of searching. The last is a
 * randomized comparison in which line_matches, applied to each line by itself, is the reference
 * for matching_lines, may_match and a copied searcher.
 */
#include "core/tools/builtin/internal/line_search.hpp"

#include <gtest/gtest.h>

#include <random>

namespace kelvra::core::tools::builtin::internal {
namespace {

TEST(LineSearcherTest, RefusesBadExpressions) {
  platform::Result<LineSearcher> bad = LineSearcher::make("(");
  // A success must stop the test here, since the next line reads an error that only a failure
  // holds.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "missing ): (");
}

TEST(LineSearcherTest, NamesExpressionsThatNeedALineFeed) {
  // A class counts only when a line feed is all it can match: [\n\x0a] does, [\na] does not,
  // because an "a" can match instead. The expression a\\nb is an escaped backslash followed by an
  // n, and \x{10a} is a different code point.
  const std::pair<const char*, bool> cases[] = {
      {"foo\\nbar", true},  {"foo[\\n]bar", true},   {"a\\x0Ab", true},    {"a\\x0ab", true},
      {"a\\x{a}b", true},   {"a\\x{00000A}b", true}, {"a\\012b", true},    {"a\\12b", true},
      {"[\\n\\x0a]", true}, {"a|\\n", true},         {"[^\\n]+", false},   {"[\\na]", false},
      {"\\s+", false},      {"a\\\\nb", false},      {"\\Q\\n\\E", false}, {"[[:space:]]", false},
      {"[]\\n]", false},    {"\\x0b", false},        {"\\p{L}n", false},   {"a\\r?$", false},
      {"[\\n-\\r]", false}, {"\\x{10a}", false},     {"\\0", false},       {"caf\u00e9\\n", true},
  };
  for (const auto& [expression, needs] : cases) {
    EXPECT_EQ(needs_line_feed(expression), needs) << expression;
  }
}

// The whole-text scan must find exactly the lines that testing each line alone finds.
TEST(LineSearcherTest, WholeTextScanAgreesWithLineByLine) {
  // Several patterns could match across a line end in the whole text: b\s+a fits "b\na", yet
  // neither line matches alone, so neither may be reported.
  const char* patterns[] = {
      "a",        "ab|ba",    "^a",      "a$",      "^$",         "",        "b\\s+a",
      "[^a]",     "\\bab\\b", "a\\nb",   "(?s)a.b", "(?i)AB",     "\\Aa",    "b\\z",
      "(?-m)^a$", "é",        "a*",      "^\\s*$",  "x",          ".$",      "(?m)^b",
      "a\\r?$",   "aab",      "(?i)ABA", "ab a|ba", "(?i)b\\s+a", "ab\\.?a",
  };
  const std::string alphabet[] = {"a", "b", " ", "\n", "\n", "\r\n", "é", "\r"};
  // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (const char* pattern : patterns) {
    platform::Result<LineSearcher> searcher = LineSearcher::make(pattern);
    ASSERT_TRUE(searcher.ok()) << pattern;
    for (int round = 0; round < 300; ++round) {
      std::string text;
      const int n = static_cast<int>(rng() % 24);
      for (int i = 0; i < n; ++i) text += alphabet[rng() % std::size(alphabet)];
      // Half the texts without "\r", so that the whole-text scan is what runs.
      if (round % 2 == 0) std::erase(text, '\r');
      const Lines lines = split_lines(text);
      std::vector<std::size_t> expected;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (searcher->line_matches(lines[i])) expected.push_back(i);
      }
      EXPECT_EQ(searcher->matching_lines(text, lines), expected)
          << "pattern " << pattern << " text " << ::testing::PrintToString(text);
      // Checked one way only: may_match may also say true for a text without a matching line.
      if (!expected.empty()) {
        EXPECT_TRUE(searcher->may_match(text));
      }
      // A copy searches the same way.
      LineSearcher copy = *searcher;
      EXPECT_EQ(copy.matching_lines(text, lines), expected);
    }
  }
}

}  // namespace
}  // namespace kelvra::core::tools::builtin::internal
