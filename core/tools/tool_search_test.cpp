/*
 * Checks the tool search from the bottom up: cutting a query into words, scoring words against one
 * entry, searching a whole index, and narrowing a list of tool definitions with that search. The
 * index tests start from three() or an index filled in place, set the public fields (enabled,
 * threshold, keep_pinned, max_results) and then search, so each test shows which settings a path
 * obeys and which it ignores. Result order is part of what is checked, and names() is used where
 * the scores do not matter.
 */
#include "core/tools/tool_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvra::core::tools {
namespace {

ToolEntry entry(std::string name, std::vector<std::string> keywords, bool pinned = false) {
  ToolEntry e;
  e.name = std::move(name);
  e.keywords = std::move(keywords);
  e.pinned = pinned;
  return e;
}

std::vector<std::string> names(const std::vector<ToolMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.name);
  return out;
}

TEST(QueryWords, CutStripAndLower) {
  struct Case {
    const char* query;
    std::vector<std::string> words;
  };
  // A word needs at least two bytes after stripping, which is why "1" and "x." vanish while "é"
  // stays. Only the ends are stripped, so the hyphen inside "dry-run" survives, and repeated words
  // are kept. The last query is written as two literals because a hex escape takes every hex digit
  // that follows, and "ab" would be read as part of it.
  const Case cases[] = {
      {"Read, the FILE.", {"read", "the", "file"}},
      {"", {}},
      {"a b ! ?? 1 x.", {}},
      {"é", {"é"}},                                // two bytes in UTF-8: a word
      {"(ÉCOLE)\u00a0naïve", {"école", "naïve"}},  // no-break space splits
      {"grep grep", {"grep", "grep"}},
      {"--dry-run--", {"dry-run"}},
      {"\xFF"
       "ab\xFF",
       {"ab"}},  // invalid bytes are stripped like punctuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_words(c.query), c.words) << c.query;
  }
}

TEST(ComputeRelevance, TableOfCases) {
  struct Case {
    std::vector<std::string> words;
    ToolEntry entry;
    float score;
  };
  // The expected scores fit an average over the query words: an exact keyword counts 1, a partial
  // match in either direction ("reading" or "re" against "read") 0.25, and so does a match on the
  // name alone. A repeated word counts each time, so "read read zzz" gives (1 + 1 + 0) / 3. An
  // entry without keywords scores 0 even when its name matches.
  const Case cases[] = {
      {{"read", "file"}, entry("Read", {"read", "file"}), 1.0f},
      {{"reading"}, entry("x", {"read"}), 0.25f},
      {{"re"}, entry("x", {"read"}), 0.25f},
      {{"reading", "files", "please"}, entry("edit", {"read", "file"}), 1.0f / 6.0f},
      {{"grep"}, entry("Grep", {"search"}), 0.25f},
      {{"grep"}, entry("Grep", {}), 0.0f},
      {{}, entry("Grep", {"grep"}), 0.0f},
      {{"read", "read", "zzz"}, entry("x", {"read"}), 4.0f / 6.0f},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(compute_relevance(c.words, c.entry), c.score) << c.entry.name;
  }
  // (0.25 + 0.25 + 0) / 3, written out as a decimal so that the row above does not rest on its own
  // fraction.
  EXPECT_FLOAT_EQ(
      compute_relevance({"reading", "files", "please"}, entry("edit", {"read", "file"})),
      0.16666667f);
}

// The order of adding matters, since the tests expect unscored results and ties in it. Grep is the
// one entry that is not pinned, and no keyword is shared, so "search find" matches Grep alone.
ToolIndex three() {
  ToolIndex index;
  index.add(entry("Bash", {"run", "shell", "command"}, true));
  index.add(entry("Grep", {"search", "find"}));
  index.add(entry("Read", {"read", "file"}, true));
  return index;
}

TEST(ToolIndex, DisabledReturnsEveryEntry) {
  ToolIndex index = three();
  index.enabled = false;
  // Neither this cap nor the limit of 0 passed below may shorten the answer of a disabled index.
  index.max_results = 1;
  auto got = index.search("search", 0);
  EXPECT_EQ(names(got), (std::vector<std::string>{"Bash", "Grep", "Read"}));
  for (const auto& m : got) EXPECT_EQ(m.score, 1.0f);
  EXPECT_TRUE(got[0].pinned);
  EXPECT_FALSE(got[1].pinned);
  ToolIndex empty;
  empty.enabled = false;
  EXPECT_TRUE(empty.search("x", 5).empty());
}

TEST(ToolIndex, NoUsableWordGivesThePinnedEntries) {
  ToolIndex index = three();
  // Both pinned entries are still expected, with score 1, although this cap is 1 and the limit is
  // 0. The last query holds only one-byte words, so it counts as empty.
  index.max_results = 1;
  for (const char* query : {"", "  ", "? ! a b 1"}) {
    auto got = index.search(query, 0);
    EXPECT_EQ(got, (std::vector<ToolMatch>{{"Bash", 1.0f, true}, {"Read", 1.0f, true}})) << query;
  }
}

TEST(ToolIndex, ScoredSearchKeepsThresholdAndPinned) {
  ToolIndex index = three();
  index.threshold = 0.5f;
  index.keep_pinned = false;
  EXPECT_EQ(index.search("search find", 10), (std::vector<ToolMatch>{{"Grep", 1.0f, false}}));
  EXPECT_TRUE(index.search("nothing matches", 10).empty());
  // Pinned entries below the threshold now follow the real matches and keep their true score of 0.
  index.keep_pinned = true;
  EXPECT_EQ(
      index.search("search find", 10),
      (std::vector<ToolMatch>{{"Grep", 1.0f, false}, {"Bash", 0.0f, true}, {"Read", 0.0f, true}}));
  index.keep_pinned = false;
  // The threshold is inclusive: at 0 an entry scoring 0 passes as an ordinary match, pinned or
  // not.
  index.threshold = 0.0f;
  EXPECT_EQ(names(index.search("search find", 10)),
            (std::vector<std::string>{"Grep", "Bash", "Read"}));
  ToolIndex no_keywords;
  no_keywords.threshold = 0.0f;
  no_keywords.add(entry("Bare", {}));
  EXPECT_EQ(no_keywords.search("anything", 10), (std::vector<ToolMatch>{{"Bare", 0.0f, false}}));
}

TEST(ToolIndex, CutsToMaxResultsAndLimitKeepingOrderOfEqualScores) {
  ToolIndex index;
  index.threshold = 0.0f;
  index.keep_pinned = false;
  // t0 to t2 score 1 and the other seven 0. With a threshold of 0 the latter fill the remaining
  // places, so t3 and t4 show that ties stay in the order of adding. The smaller of max_results
  // and the limit decides the cut.
  for (int i = 0; i < 10; ++i) {
    std::string name = std::string("t").append(std::to_string(i));
    index.add(
        entry(name, i < 3 ? std::vector<std::string>{"alpha"} : std::vector<std::string>{"x"}));
  }
  index.max_results = 5;
  EXPECT_EQ(names(index.search("alpha", 8)),
            (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
  EXPECT_EQ(names(index.search("alpha", 2)), (std::vector<std::string>{"t0", "t1"}));
  EXPECT_TRUE(index.search("alpha", 0).empty());
}

TEST(NarrowTools, OffersOnlyTheNamedDefinitionsInTheirOrder) {
  std::vector<llm::ToolDefinition> tools;
  for (const char* n : {"Read", "Bash", "Grep", "Unindexed"}) {
    llm::ToolDefinition d;
    d.name = n;
    tools.push_back(d);
  }
  EXPECT_EQ(narrow_tools(nullptr, tools, "x").size(), 4u);
  ToolIndex index = three();
  index.keep_pinned = false;
  auto offered = narrow_tools(&index, tools, "search something");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].name, "Grep");
  offered = narrow_tools(&index, tools, "");
  // ASSERT stops the test here on a wrong size, before the elements are indexed. An empty query
  // selects the pinned tools even with keep_pinned off, and they come in the order of the given
  // list, Read before Bash, not in that of the index.
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[0].name, "Read");
  EXPECT_EQ(offered[1].name, "Bash");
}

}  // namespace
}  // namespace kelvra::core::tools
