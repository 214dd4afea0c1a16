/*
 * Checks how the configuration sections are read from JSON: which values fill the gaps, and the
 * message given when a value has the wrong type, range or array length. The tests go through two
 * helpers, one that reads a text into a section and one that expects the read to fail. Messages
 * are compared whole, so a change of wording in the JSON reader breaks these tests too.
 */
#include "core/config/sections.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace kelvra::core::config {
namespace {

namespace json = platform::json;

template <typename T>
platform::Result<T> read(const char* text) {
  return json::from_text<T>(text, json::Reader::Source::kValue);
}

template <typename T>
void expect_error(const char* text, const char* want) {
  auto r = read<T>(text);
  // A failed ASSERT leaves this helper but not the calling test, so the calls after it still run;
  // it also keeps error() from being asked of a successful read.
  ASSERT_FALSE(r.ok()) << text;
  EXPECT_EQ(r.error().display(), want) << text;
}

TEST(SearchConfig, Defaults) {
  auto only_engines = read<SearchConfig>(R"({"engine":{"ddg":{},"b":{"weight":2,"timeout":4}}})");
  ASSERT_TRUE(only_engines.ok()) << only_engines.error().display();
  EXPECT_EQ(only_engines->timeout, 10u);
  EXPECT_FALSE(only_engines->health);
  EXPECT_EQ(only_engines->engine.at("ddg"), (SearchEngineConfig{true, 1.0, std::nullopt}));
  EXPECT_EQ(only_engines->engine.at("b"), (SearchEngineConfig{true, 2.0, 4}));
  EXPECT_FALSE(read<SearchConfig>(R"({"health":null})")->health);
  // An empty object is a present section: health is set and holds 3 and 60, unlike the null one
  // above.
  EXPECT_EQ(*read<SearchConfig>(R"({"health":{}})")->health, SearchHealthConfig{});
  // A repeated engine name keeps the later entry.
  EXPECT_FALSE(
      read<SearchConfig>(R"({"engine":{"a":{},"a":{"enabled":false}}})")->engine.at("a").enabled);
}

TEST(SearchConfig, Errors) {
  expect_error<SearchConfig>(R"({"timeout":null})", "invalid type: null, expected u64");
  expect_error<SearchConfig>(R"({"engine":{"a":null}})",
                             "invalid type: null, expected struct SearchEngineConfig");
  expect_error<SearchConfig>(R"({"engine":{"a":{"weight":"2"}}})",
                             "invalid type: string \"2\", expected f64");
  // The time-out is optional but has no default, so two values are too few; a section made of
  // defaulted entries accepts a shorter array, as "[false]" shows below.
  expect_error<SearchEngineConfig>("[true,1]",
                                   "invalid length 2, expected struct SearchEngineConfig with 3 "
                                   "elements");
  expect_error<SearchHealthConfig>("[1,2,3]", "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(*read<SearchEngineConfig>("[false,0.5,null]"),
            (SearchEngineConfig{false, 0.5, std::nullopt}));
}

TEST(AgenticSections, ReadAndDefaults) {
  EXPECT_EQ(*read<AgenticSearchConfig>("{}"), (AgenticSearchConfig{true, "fast", 10, 2}));
  EXPECT_EQ(*read<AgenticSearchConfig>(R"({"defaultMode":"anything","max_results":3})"),
            (AgenticSearchConfig{true, "anything", 10, 2}));  // snake_case is unknown here
  EXPECT_EQ(*read<AgenticParseConfig>("[false]"), (AgenticParseConfig{false, "auto", 8000}));
  expect_error<AgenticSearchConfig>(R"({"defaultMode":null})",
                                    "invalid type: null, expected a string");
  expect_error<AgenticSearchConfig>(R"({"maxResults":-1})",
                                    "invalid value: integer `-1`, expected u64");
  expect_error<AgenticParseConfig>(R"({"enabled":"yes"})",
                                   "invalid type: string \"yes\", expected a boolean");
}

TEST(DefaultParserConfig, Ocr) {
  auto none = read<DefaultParserConfig>("{}");
  EXPECT_EQ(*none, (DefaultParserConfig{true, 50, std::nullopt}));
  auto empty_ocr = read<DefaultParserConfig>(R"({"ocr":{}})");
  ASSERT_TRUE(empty_ocr->ocr);
  EXPECT_TRUE(empty_ocr->ocr->enabled);
  EXPECT_EQ(empty_ocr->ocr->max_images, 8u);
  EXPECT_EQ(empty_ocr->ocr->dpi, 144u);
  EXPECT_FALSE(empty_ocr->ocr->model || empty_ocr->ocr->prompt);
  // 4294967296 is 2^32, one more than a uint32_t can hold.
  expect_error<DefaultParserConfig>(R"({"ocr":{"dpi":4294967296}})",
                                    "invalid value: integer `4294967296`, expected u32");
}

}  // namespace
}  // namespace kelvra::core::config
