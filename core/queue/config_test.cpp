/*
 * Checks how the queue settings are read from JSON, which error texts bad input gives, and what
 * the writers produce. The reading cases go through a helper that parses the text to a value and
 * then converts it, so their messages carry no position. The duplicate-key case and the round
 * trips read straight from text. Several tests compare whole records with the defaulted equality,
 * so a field that is lost or misread shows up without being named.
 */
#include "core/queue/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::queue {
namespace {

namespace json = platform::json;

// The lanes are given by their numbers. The numbers also fix the order of the lane maps, since
// std::map sorts by key, and the pretty-printing test below relies on Control (0) coming before
// Execute (2).
constexpr auto kControl = static_cast<SessionLane>(0);
constexpr auto kExecute = static_cast<SessionLane>(2);
constexpr auto kGenerate = static_cast<SessionLane>(3);

// The parse result is dereferenced unchecked, so the text must be well-formed JSON. Only a failure
// of the conversion to the record comes back in the Result.
platform::Result<SessionQueueConfig> read(const char* text) {
  return json::from_value<SessionQueueConfig>(*json::parse(text));
}

TEST(SessionQueueConfig, DefaultRecordAndAbsentKeysDiffer) {
  const auto d = SessionQueueConfig::make_default();
  EXPECT_EQ(d.control_max_concurrency, 2u);
  EXPECT_EQ(d.query_max_concurrency, 4u);
  EXPECT_EQ(d.execute_max_concurrency, 2u);
  EXPECT_EQ(d.generate_max_concurrency, 1u);
  EXPECT_TRUE(d.lane_handlers.empty() && d.lane_timeouts.empty());
  EXPECT_FALSE(d.enable_dlq || d.enable_metrics || d.enable_alerts);

  // An empty object leaves the member initialisers in place, hence 4, 12, 4 and 2 here against 2,
  // 4, 2 and 1 from make_default().
  auto e = read("{}");
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_EQ(e->control_max_concurrency, 4u);
  EXPECT_EQ(e->query_max_concurrency, 12u);
  EXPECT_EQ(e->execute_max_concurrency, 4u);
  EXPECT_EQ(e->generate_max_concurrency, 2u);
  EXPECT_EQ(*e, SessionQueueConfig{});
  // An array is read by position, so an empty one behaves like an object with no keys.
  EXPECT_EQ(read("[]").value(), *e);
  EXPECT_FALSE(e->dlq_max_size || e->default_timeout_ms || e->storage_path || e->retry_policy ||
               e->rate_limit || e->priority_boost || e->pressure_threshold);
}

TEST(SessionQueueConfig, ReadsKeysByTheirTypes) {
  auto q = read(R"({"queryMaxConcurrency":8})");
  EXPECT_EQ(q->control_max_concurrency, 4u);
  EXPECT_EQ(q->query_max_concurrency, 8u);
  EXPECT_EQ(q->generate_max_concurrency, 2u);
  // Zero is taken as given: the reader sets no lower limit on a concurrency.
  EXPECT_EQ(read(R"({"controlMaxConcurrency":0})")->control_max_concurrency, 0u);
  EXPECT_FALSE(read(R"({"dlqMaxSize":null})")->dlq_max_size);
  EXPECT_EQ(read(R"({"storagePath":""})")->storage_path, std::filesystem::path());
  EXPECT_EQ(read(R"({"laneTimeouts":{"Execute":5000}})")->lane_timeouts,
            (std::map<SessionLane, uint64_t>{{kExecute, 5000}}));
  EXPECT_EQ(
      read(R"({"laneHandlers":{"Control":{"mode":"External","timeout_ms":10}}})")->lane_handlers,
      (std::map<SessionLane, LaneHandlerConfig>{
          {kControl, LaneHandlerConfig{TaskHandlerMode::External, 10}}}));
  // Two alternative forms at once: the handler is an array in field order (mode, then timeout),
  // and the mode is a one-key object with a null value.
  EXPECT_EQ(
      read(R"({"laneHandlers":{"Generate":[{"Hybrid":null},7]}})")->lane_handlers.at(kGenerate),
      (LaneHandlerConfig{TaskHandlerMode::Hybrid, 7}));
  // An unknown key is skipped along with its whole nested value and leaves no trace in the record.
  EXPECT_EQ(read(R"({"unknown":[{"a":1},null]})").value(), SessionQueueConfig{});

  auto retry = read(R"({"retryPolicy":{"strategy":"exponential"}})");
  ASSERT_TRUE(retry->retry_policy);
  // Only the strategy was given, so 3 retries and 100 ms come from the member initialisers.
  EXPECT_EQ(*retry->retry_policy, (RetryPolicyConfig{"exponential", 3, 100, std::nullopt}));
  EXPECT_EQ(read(R"({"rateLimit":{"limitType":"per_second"}})")->rate_limit,
            (RateLimitConfig{"per_second", std::nullopt}));
  EXPECT_EQ(read(R"({"priorityBoost":["deadline",250]})")->priority_boost,
            (PriorityBoostConfig{"deadline", 250}));

  // A short array fills the leading fields only: 1 goes to Control and 2 to Query, while Execute
  // and Generate keep their absent values 4 and 2.
  auto arr = read("[1,2]");
  EXPECT_EQ(arr->control_max_concurrency, 1u);
  EXPECT_EQ(arr->query_max_concurrency, 2u);
  EXPECT_EQ(arr->execute_max_concurrency, 4u);
  EXPECT_EQ(arr->generate_max_concurrency, 2u);
}

TEST(SessionQueueConfig, ReportsExactErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Texts are compared in full, so rewording a message breaks its case. Some inputs sit right at a
  // limit: 4294967296 is one more than a uint32_t holds, and the last array has 17 elements for 16
  // fields. Short arrays fail for the nested records, which have required fields, though the outer
  // record accepts them.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct SessionQueueConfig"},
      {R"("x")", "invalid type: string \"x\", expected struct SessionQueueConfig"},
      {R"({"enableDlq":null})", "invalid type: null, expected a boolean"},
      {R"({"laneHandlers":null})", "invalid type: null, expected a map"},
      {R"({"laneHandlers":{"control":{"mode":"Internal","timeout_ms":1}}})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {R"({"laneHandlers":{"Query":{"mode":"Internal","timeoutMs":1}}})",
       "missing field `timeout_ms`"},
      {R"({"laneHandlers":{"Query":{"mode":"internal","timeout_ms":1}}})",
       "unknown variant `internal`, expected one of `Internal`, `External`, `Hybrid`"},
      {R"({"laneHandlers":{"Query":{"mode":5,"timeout_ms":1}}})",
       "invalid type: integer `5`, expected string or map"},
      {R"({"laneHandlers":{"Query":["Internal"]}})",
       "invalid length 1, expected struct LaneHandlerConfig with 2 elements"},
      {R"({"retryPolicy":{"maxRetries":1}})", "missing field `strategy`"},
      {R"({"retryPolicy":{"strategy":"s","maxRetries":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"retryPolicy":[]})",
       "invalid length 0, expected struct RetryPolicyConfig with 4 elements"},
      {R"({"retryPolicy":"fixed"})",
       "invalid type: string \"fixed\", expected struct RetryPolicyConfig"},
      {R"({"rateLimit":{}})", "missing field `limitType`"},
      {R"({"rateLimit":[]})", "invalid length 0, expected struct RateLimitConfig with 2 elements"},
      {R"({"priorityBoost":{"deadlineMs":5}})", "missing field `strategy`"},
      {R"({"priorityBoost":[]})",
       "invalid length 0, expected struct PriorityBoostConfig with 2 elements"},
      {R"({"queryMaxConcurrency":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"queryMaxConcurrency":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"queryMaxConcurrency":"4"})", "invalid type: string \"4\", expected u64"},
      {R"({"storagePath":1})", "invalid type: integer `1`, expected path string"},
      {R"({"laneTimeouts":{"Query":null}})", "invalid type: null, expected u64"},
      {"[0,0,0,0,{},false,null,false,false,null,null,null,null,null,null,{},1]",
       "invalid length 17, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = read(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
  // This one is read from text, so the message has a position. Column 29 is the closing quote of
  // the second key: the first pair and its comma end at column 18, and the quoted key takes 11
  // more.
  auto dup = json::from_text<SessionQueueConfig>(R"({"enableDlq":true,"enableDlq":false})");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().display(), "duplicate field `enableDlq` at line 1 column 29");
}

TEST(SessionQueueConfig, WritesAllKeysAndReadsBackEqual) {
  EXPECT_EQ(json::to_text(SessionQueueConfig::make_default()),
            R"({"controlMaxConcurrency":2,"queryMaxConcurrency":4,"executeMaxConcurrency":2,)"
            R"("generateMaxConcurrency":1,"laneHandlers":{},"enableDlq":false,"dlqMaxSize":null,)"
            R"("enableMetrics":false,"enableAlerts":false,"defaultTimeoutMs":null,)"
            R"("storagePath":null,"retryPolicy":null,"rateLimit":null,"priorityBoost":null,)"
            R"("pressureThreshold":null,"laneTimeouts":{}})");

  SessionQueueConfig c = SessionQueueConfig::make_default();
  // Execute is inserted before Control on purpose of the check below, which expects Control first
  // in the output because the map is sorted.
  c.lane_handlers[kExecute] = {TaskHandlerMode::External, 1234};
  c.lane_handlers[kControl] = {TaskHandlerMode::Hybrid, 5};
  c.enable_dlq = true;
  // A limit of 0 must survive the round trip as a set value, distinct from none, which is written
  // as null.
  c.dlq_max_size = 0;
  c.default_timeout_ms = 30000;
  c.storage_path = "/var/lib/queue";
  c.retry_policy = RetryPolicyConfig{"fixed", 5, 10, 20};
  c.rate_limit = RateLimitConfig{"per_minute", std::nullopt};
  c.priority_boost = PriorityBoostConfig{"age", 100};
  c.pressure_threshold = 50;
  c.lane_timeouts[kGenerate] = 9;
  const std::string text = json::to_text(c, {.pretty = true});
  // Pins the two-space indent per level, the lane order and the snake_case timeout key inside the
  // camelCase settings.
  EXPECT_NE(text.find("\"laneHandlers\": {\n    \"Control\": {\n      \"mode\": \"Hybrid\",\n"
                      "      \"timeout_ms\": 5\n    },\n    \"Execute\": {"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"rateLimit\": {\n    \"limitType\": \"per_minute\",\n"
                      "    \"maxOperations\": null\n  },"),
            std::string::npos)
      << text;
  auto back = json::from_text<SessionQueueConfig>(text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, c);
  // The same round trip without text in between, from record to JSON value and back.
  EXPECT_EQ(json::from_value<SessionQueueConfig>(json::to_value(c)).value(), c);
}

TEST(SessionQueueConfig, CheckedWriterRefusesPathsThatAreNotUtf8) {
  SessionQueueConfig c;
  // The byte 0xff never occurs in valid UTF-8, so this path has no exact JSON form and the checked
  // writer must fail.
  c.storage_path = std::filesystem::path(std::string("/tmp/q\xff"));
  auto bad = queue_config_to_text(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "path contains invalid UTF-8 characters");
  // The bytes c3 a9 are one two-byte UTF-8 character. The hex escape ends before the letter t,
  // which is not a hex digit.
  c.storage_path = "/tmp/\xc3\xa9t\xc3\xa9";
  auto good = queue_config_to_text(c);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(json::from_text<SessionQueueConfig>(*good).value(), c);
}

}  // namespace
}  // namespace kelvra::core::queue
