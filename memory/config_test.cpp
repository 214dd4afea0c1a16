/*
 * Checks that a MemoryConfig read from JSON fills absent fields with defaults, accepts objects and
 * positional arrays alike, and rejects bad input with exact messages.
 */
#include "memory/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace kelvra::memory {
namespace {

namespace json = platform::json;

template <typename T>
platform::Result<T> read(const char* text) {
  return json::from_text<T>(text, json::Reader::Source::kValue);
}

TEST(MemoryConfig, Reading) {
  EXPECT_EQ(*read<MemoryConfig>("{}"), MemoryConfig{});
  // An explicit null leaves the policy empty, while the absent maxWorking still reads as 10.
  auto capped = read<MemoryConfig>(R"({"prunePolicy":null,"maxShortTerm":5})");
  ASSERT_TRUE(capped.ok()) << capped.error().display();
  EXPECT_FALSE(capped->prune_policy);
  EXPECT_EQ(capped->max_short_term, 5u);
  EXPECT_EQ(capped->max_working, 10u);
  auto decay = read<MemoryConfig>(R"({"relevance":{"decayDays":7}})");
  EXPECT_EQ(decay->relevance, (RelevanceConfig{7.0f, 0.7f, 0.3f}));
  // Array elements fill fields by position: [30] sets only the policy's first field, leaving 0.5
  // and 0 from its defaults, and the absent interval stays 3600.
  auto policy = read<MemoryConfig>(R"([{},1,2,[30]])");
  ASSERT_TRUE(policy.ok()) << policy.error().display();
  EXPECT_EQ(policy->prune_policy, (PrunePolicy{30, 0.5f, 0}));
  EXPECT_EQ(policy->prune_interval_secs, 3600u);

  // Messages are compared whole, so rewording one fails here; -1 is an integer but outside u64,
  // hence "invalid value" rather than "invalid type".
  const std::pair<const char*, const char*> errors[] = {
      {R"("x")", "invalid type: string \"x\", expected struct MemoryConfig"},
      {R"({"relevance":1})", "invalid type: integer `1`, expected struct RelevanceConfig"},
      {R"({"prunePolicy":true})", "invalid type: boolean `true`, expected struct PrunePolicy"},
      {"[{},1,2,null,4,5]", "invalid length 6, expected fewer elements in array"},
      {R"({"maxWorking":-1})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& [text, want] : errors) {
    auto r = read<MemoryConfig>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), want) << text;
  }
}

}  // namespace
}  // namespace kelvra::memory
