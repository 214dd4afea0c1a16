/*
 * Pins down how memory records are built, scored and carried through JSON, along with the defaults
 * of the memory settings. The scoring tests pass `now` explicitly, so that ages are exact, and the
 * JSON tests compare literal text, so a renamed key or a changed field order shows up as a
 * failure. Reading is tested for what it tolerates as well as for what it rejects.
 */
#include "memory/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "platform/encoding.hpp"
#include "platform/json/json.hpp"

namespace kelvra::memory {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

TEST(MemoryItem, NewRecordHasTheDefaults) {
  // Non-ASCII capitals show that lower-casing works on UTF-8 characters and not just on ASCII
  // bytes.
  const auto item = MemoryItem::make("Grüße aus ÄRGERLICH");
  EXPECT_TRUE(platform::is_uuid(item.id));
  EXPECT_EQ(item.id.size(), 36u);
  EXPECT_EQ(item.content, "Grüße aus ÄRGERLICH");
  EXPECT_EQ(item.content_lower, "grüße aus ärgerlich");
  EXPECT_EQ(item.importance, 0.5f);
  EXPECT_TRUE(item.tags.empty());
  EXPECT_EQ(item.memory_type, MemoryType::kEpisodic);
  EXPECT_EQ(item.access_count, 0u);
  EXPECT_FALSE(item.last_accessed);
  // Leaves room for a slow run, since the item took its time from the real clock a moment earlier.
  EXPECT_LT(std::chrono::system_clock::now() - item.timestamp, 5s);
  EXPECT_NE(MemoryItem::make("x").id, MemoryItem::make("x").id);
}

TEST(MemoryItem, BuildersClampAppendAndReplace) {
  const struct {
    float in;
    float out;
  } clamps[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.8f, 0.8f}, {0.0f, 0.0f}, {1.0f, 1.0f}};
  for (const auto& c : clamps) {
    EXPECT_EQ(MemoryItem::make("x").with_importance(c.in).importance, c.out) << c.in;
  }
  // A NaN is unequal even to itself, so it cannot be a row of the table above, which compares with
  // EXPECT_EQ.
  EXPECT_TRUE(std::isnan(
      MemoryItem::make("x").with_importance(std::numeric_limits<float>::quiet_NaN()).importance));

  auto item =
      MemoryItem::make("x").with_tag("a").with_tag("a").with_metadata("k", "1").with_metadata("k",
                                                                                              "2");
  EXPECT_EQ(item.tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(item.metadata, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(Relevance, FollowsTheDecayFormula) {
  const auto now = std::chrono::system_clock::now();
  // Age 0 gives decay 1, so the score is 0.3 + 0.5 * 0.7 = 0.65.
  EXPECT_FLOAT_EQ(relevance(0.5f, now, now), 0.65f);
  // Thirty days is one default time constant, so the recency part shrinks to 0.3 / e and the score
  // to about 0.46.
  EXPECT_NEAR(relevance(0.5f, now - 30 * 24h, now), 0.35f + 0.3f * 0.36787944f, 1e-5);
  // A record dated a day ahead decays by exp(1/30), about 1.034, and so beats a brand new one: the
  // age is not clamped at zero.
  EXPECT_GT(relevance(0.5f, now + 24h, now), 0.5f * 0.7f + 0.3f);
  // Age counts whole seconds only.
  EXPECT_EQ(relevance(0.5f, now - 1999ms, now), relevance(0.5f, now - 1s, now));
  // The tolerance absorbs a second boundary passing between the two clock readings, which moves
  // the score by only about 1e-7.
  EXPECT_NEAR(MemoryItem::make("x").relevance_score(), 0.65f, 1e-5);
  // Times further apart than the clock can subtract do not overflow.
  const float ancient = relevance(0.5f, TimePoint::min(), TimePoint::max());
  // The age saturates, the decay underflows to zero, and only the importance part, 0.5 * 0.7, is
  // left.
  EXPECT_FLOAT_EQ(ancient, 0.35f);
  const RelevanceConfig weekly{7.0f, 0.5f, 0.5f};
  EXPECT_NEAR(relevance(1.0f, now - 7 * 24h, now, weekly), 0.5f + 0.5f * 0.36787944f, 1e-5);
}

TEST(MemoryItemJson, WritesKeysInOrderAndReadsBack) {
  MemoryItem item =
      MemoryItem::make("Hello").with_importance(0.25f).with_tag("t").with_metadata("k", "v");
  // The generated id and time differ on each run, so both are fixed before the text is compared.
  item.id = "id-1";
  item.timestamp = *platform::parse_rfc3339("2025-03-01T09:15:00.250Z");
  item.memory_type = MemoryType::kProcedural;
  // An unset `last_accessed` is still written, as null, and `content_lower` does not appear at
  // all.
  EXPECT_EQ(json::to_text(item),
            R"({"id":"id-1","content":"Hello","timestamp":"2025-03-01T09:15:00.250Z",)"
            R"("importance":0.25,"tags":["t"],"memory_type":"procedural","metadata":{"k":"v"},)"
            R"("access_count":0,"last_accessed":null})");
  // Reads the pretty form, so that whitespace between tokens is covered too.
  auto back = json::from_text<MemoryItem>(json::to_text(item, {.pretty = true}));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->content, "Hello");
  EXPECT_EQ(back->timestamp, item.timestamp);
  EXPECT_EQ(back->tags, item.tags);
  EXPECT_EQ(back->metadata, item.metadata);
  EXPECT_TRUE(back->content_lower.empty());
  EXPECT_EQ(IndexEntry::from(*back).content_lower, "hello");
}

TEST(MemoryItemJson, ReadErrorsNameTheProblem) {
  // Left without braces and without `access_count`, so that each case can add its own ending.
  const std::string base =
      R"("id":"a","content":"c","timestamp":"2025-03-01T10:15:00+01:00","importance":0.5,)"
      R"("tags":[],"memory_type":"episodic","metadata":{})";
  // The unknown key "x", array value included, is skipped, and the absent `last_accessed` reads as
  // unset.
  auto without_last = json::from_text<MemoryItem>("{" + base + R"(,"access_count":3,"x":[1]})");
  ASSERT_TRUE(without_last.ok()) << without_last.error().display();
  EXPECT_FALSE(without_last->last_accessed);
  // The +01:00 offset is applied on reading: 10:15 local is 09:15 UTC.
  EXPECT_EQ(platform::format_rfc3339(without_last->timestamp, platform::FractionDigits::kAuto),
            "2025-03-01T09:15:00Z");

  // In order: a missing key, a repeated key, a type name in the wrong case, an array too short to
  // fill the record by position, and a bare number. The lower-case "episodic" cannot come from
  // echoing the input, so the message must list the accepted names.
  const struct {
    std::string text;
    std::string needle;
  } failures[] = {
      {"{" + base + "}", "access_count"},
      {"{" + base + R"(,"access_count":1,"access_count":2})", "access_count"},
      {R"({"id":"a","content":"c","timestamp":"2025-03-01T09:15:00Z","importance":0.5,)"
       R"("tags":[],"memory_type":"Episodic","metadata":{},"access_count":0})",
       "episodic"},
      {R"(["a","c"])", "struct MemoryItem with 9 elements"},
      {"42", "struct MemoryItem"},
  };
  for (const auto& f : failures) {
    auto r = json::from_text<MemoryItem>(f.text);
    ASSERT_FALSE(r.ok()) << f.text;
    EXPECT_NE(r.error().display().find(f.needle), std::string::npos) << r.error().display();
  }
}

TEST(MemoryTypeJson, ReadsTheFourNamesOnly) {
  for (const char* name : {"episodic", "semantic", "procedural", "working"}) {
    auto t = json::from_text<MemoryType>(std::string("\"") + name + "\"");
    ASSERT_TRUE(t.ok()) << name;
    EXPECT_EQ(json::to_text(*t), std::string("\"") + name + "\"");
  }
  // An object whose single key is the name, with null as its value, is accepted as well as the
  // plain string.
  EXPECT_EQ(*json::from_text<MemoryType>(R"({"semantic":null})"), MemoryType::kSemantic);
  EXPECT_FALSE(json::from_text<MemoryType>(R"("Working")").ok());
  EXPECT_FALSE(json::from_text<MemoryType>(R"("dream")").ok());
}

TEST(MemoryConfigJson, DefaultsFillWhatIsMissing) {
  auto empty = json::from_text<MemoryConfig>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->max_short_term, 100u);
  EXPECT_EQ(empty->max_working, 10u);
  EXPECT_EQ(empty->prune_interval_secs, 3600u);
  EXPECT_FALSE(empty->prune_policy);
  EXPECT_EQ(empty->relevance.decay_days, 30.0f);

  // An explicit null policy reads like an absent one, and the key given beside it still takes
  // effect.
  auto capped = json::from_text<MemoryConfig>(R"({"prunePolicy": null, "maxShortTerm": 5})");
  ASSERT_TRUE(capped.ok());
  EXPECT_FALSE(capped->prune_policy);
  EXPECT_EQ(capped->max_short_term, 5u);

  // Defaults also apply inside a nested object: setting one relevance key leaves both weights as
  // they were.
  auto weekly = json::from_text<MemoryConfig>(R"({"relevance": {"decayDays": 7}})");
  ASSERT_TRUE(weekly.ok());
  EXPECT_EQ(weekly->relevance.decay_days, 7.0f);
  EXPECT_EQ(weekly->relevance.importance_weight, 0.7f);
  EXPECT_EQ(weekly->relevance.recency_weight, 0.3f);

  // With no policy object there is no policy, but once one is given, even partly, its missing
  // fields take their own defaults.
  auto policy = json::from_text<MemoryConfig>(R"({"prunePolicy": {"maxItems": 3}})");
  ASSERT_TRUE(policy.ok());
  ASSERT_TRUE(policy->prune_policy);
  EXPECT_EQ(policy->prune_policy->max_age_days, 90u);
  EXPECT_EQ(policy->prune_policy->min_importance_to_keep, 0.5f);
  EXPECT_EQ(policy->prune_policy->max_items, 3u);

  // Settings can also be read from an array by position: 7 lands in the first field and the rest
  // default, while an array with too many elements is refused.
  auto array = json::from_text<PrunePolicy>("[7]");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->max_age_days, 7u);
  EXPECT_FALSE(json::from_text<PrunePolicy>("[1, 0.5, 2, 4]").ok());
  EXPECT_FALSE(json::from_text<RelevanceConfig>("[1, 2, 3, 4]").ok());
  EXPECT_FALSE(json::from_text<MemoryConfig>(R"({"maxWorking": 1, "maxWorking": 2})").ok());
}

TEST(MemoryStatsJson, IsCompactInFieldOrder) {
  EXPECT_EQ(json::to_text(MemoryStats{12, 3, 0}),
            R"({"long_term_count":12,"short_term_count":3,"working_count":0})");
}

TEST(TimestampJson, WritesTheFewestFractionDigits) {
  const TimePoint base = *platform::parse_rfc3339("2025-03-01T09:15:00Z");
  // The fraction grows in groups of three digits: none, 3, 6 or 9. The last row needs a system
  // clock that counts in nanoseconds.
  const struct {
    TimePoint t;
    const char* text;
  } cases[] = {
      {base, "\"2025-03-01T09:15:00Z\""},
      {base + 250ms, "\"2025-03-01T09:15:00.250Z\""},
      {base + 250ms + 100us, "\"2025-03-01T09:15:00.250100Z\""},
      {base + 250ms + 1ns, "\"2025-03-01T09:15:00.250000001Z\""},
  };
  for (const auto& c : cases) {
    IndexEntry row;
    row.timestamp = c.t;
    const std::string text = json::to_text(row);
    // The expected text includes both quotes, so a timestamp with extra digits cannot match by its
    // beginning.
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelvra::memory
