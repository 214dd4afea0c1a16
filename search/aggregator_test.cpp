#include "search/aggregator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelvra::search {
namespace {

SearchResult hit(std::string url, std::string title = "t", std::string content = "c") {
  return SearchResult::make(std::move(url), std::move(title), std::move(content));
}

TEST(MergeKey, StripsSchemePrefixesAndTrailingSlashesThenLowerCases) {
  struct Case {
    const char* url;
    const char* key;
  };
  const Case cases[] = {
      {"https://Example.com/Path/", "example.com/path"},
      {"example.com/path", "example.com/path"},
      {"https://https://a.org", "a.org"},
      {"https://http://a.org///", "a.org"},
      // The scheme prefixes are matched before lower-casing and with their exact case.
      {"HTTP://a.org", "http://a.org"},
      // Only the https prefix is taken before http, not the other way round.
      {"http://https://a.org", "https://a.org"},
      {"https://a.org:8080/x?Q=1#F", "a.org:8080/x?q=1#f"},
      {"https://ÄÖ.de/Straße", "äö.de/straße"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_key(c.url), c.key) << c.url;
}

TEST(Aggregator, MergesOneAddressFoundByTwoEnginesIntoOneResult) {
  Aggregator agg;
  agg.set_weight("DuckDuckGo", 1.0);
  agg.set_weight("Brave", 1.0);
  auto out = agg.aggregate({
      {"DuckDuckGo", {hit("https://Rust-Lang.org/Learn/", "Learn", "short"), hit("https://b.org")}},
      {"Brave", {hit("other.net"), hit("rust-lang.org/learn", "Learn Rust", "short")}},
  });
  ASSERT_EQ(out.results.size(), 3u);
  const SearchResult& top = out.results[0];
  // Found at 1 and 2 by two engines of weight 1: 1 x 2 x (1 + 1/2).
  EXPECT_DOUBLE_EQ(top.score, 3.0);
  EXPECT_EQ(top.url, "https://Rust-Lang.org/Learn/");  // the first occurrence's address
  EXPECT_EQ(top.title, "Learn Rust");                  // a strictly longer title wins
  EXPECT_EQ(top.content, "short");
  EXPECT_EQ(top.engines, (std::set<std::string>{"Brave", "DuckDuckGo"}));
  EXPECT_EQ(top.positions, (std::vector<uint32_t>{1, 2}));
  EXPECT_DOUBLE_EQ(out.results[1].score, 1.0);  // other.net, Brave's first
  EXPECT_DOUBLE_EQ(out.results[2].score, 0.5);  // b.org, DuckDuckGo's second
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.search_time_ms, 0u);
}

TEST(Aggregator, ScoresByWeightsEnginesAndRanks) {
  Aggregator agg;
  agg.set_weight("DuckDuckGo", 1.0);
  agg.set_weight("Wikipedia", 1.2);
  agg.set_weight("Wikipedia", 1.2);  // set twice: one entry
  auto out = agg.aggregate({
      {"DuckDuckGo",
       {hit("https://a.org/"), hit("https://b.org"), hit("http://a.org/", "a longer title")}},
      {"Wikipedia", {hit("https://w.org/")}},
      {"Unweighted", {hit("u.org")}},
  });
  ASSERT_EQ(out.results.size(), 4u);
  // One engine returning one address twice: one engine name, both positions.
  EXPECT_EQ(out.results[0].url, "https://a.org/");
  EXPECT_EQ(out.results[0].engines.size(), 1u);
  EXPECT_EQ(out.results[0].positions, (std::vector<uint32_t>{1, 3}));
  EXPECT_DOUBLE_EQ(out.results[0].score, 1.0 + 1.0 / 3.0);
  EXPECT_EQ(out.results[0].title, "a longer title");
  EXPECT_EQ(out.results[1].url, "https://w.org/");
  EXPECT_DOUBLE_EQ(out.results[1].score, 1.2);
  EXPECT_DOUBLE_EQ(out.results[2].score, 1.0);  // a name without weight counts 1.0
  EXPECT_DOUBLE_EQ(out.results[3].score, 0.5);
}

TEST(Aggregator, KeepsTheEarlierTextOnEqualLengthAndDropsNothing) {
  Aggregator agg;
  auto out =
      agg.aggregate({{"A", {hit("x.org", "aaaa", "cccc")}}, {"B", {hit("x.org", "bbbb", "dddd")}}});
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].title, "aaaa");
  EXPECT_EQ(out.results[0].content, "cccc");

  std::vector<SearchResult> many;
  for (int i = 0; i < 25; ++i) many.push_back(hit("https://site" + std::to_string(i) + ".org"));
  out = agg.aggregate({{"A", many}});
  ASSERT_EQ(out.results.size(), 25u);
  for (size_t i = 1; i < out.results.size(); ++i) {
    EXPECT_GE(out.results[i - 1].score, out.results[i].score);
  }
  EXPECT_TRUE(agg.aggregate({}).results.empty());
  EXPECT_TRUE(agg.aggregate({{"A", {}}, {"B", {}}}).results.empty());
}

}  // namespace
}  // namespace kelvra::search
