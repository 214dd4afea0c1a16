/*
 * Checks that sets, maps keyed by a named enum and filesystem paths survive the trip through JSON
 * text and through in-memory values, and that bad input gives exact messages. One record holds all
 * three, each with a default, so a case can name just the member it is about. The order of
 * elements in the written text comes from the enum, not from the input.
 */
#include "platform/json/containers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::platform::json {
namespace {

// Sets and maps order lanes by enumerator value, so Query is written before Execute although it
// sorts after it as text.
enum class Lane { kControl, kQuery, kExecute };
KELVRA_JSON_DECLARE(Lane);
KELVRA_JSON_DEFINE(Lane, string_enum<Lane>("Lane", {{"Control", Lane::kControl},
                                                    {"Query", Lane::kQuery},
                                                    {"Execute", Lane::kExecute}}))

struct Settings {
  std::set<Lane> lanes;
  std::map<Lane, uint64_t> timeouts;
  std::optional<std::filesystem::path> dir;

  static const auto& json_description() {
    static const auto d = record<Settings>("Settings", defaulted("lanes", &Settings::lanes),
                                           defaulted("timeouts", &Settings::timeouts),
                                           defaulted("dir", &Settings::dir));
    return d;
  }
  friend bool operator==(const Settings&, const Settings&) = default;
};

TEST(Containers, SetsAndEnumKeyedMapsRoundTrip) {
  auto s = from_text<Settings>(
      R"({"lanes":["Query","Control","Query"],"timeouts":{"Execute":5,"Control":1,"Execute":7},)"
      R"("dir":"/tmp/q"})");
  ASSERT_TRUE(s.ok()) << s.error().display();
  // Three elements go in and two remain, since the second Query is already in the set.
  EXPECT_EQ(s->lanes, (std::set<Lane>{Lane::kControl, Lane::kQuery}));
  // A repeated member name: the later value replaces the earlier one.
  EXPECT_EQ(s->timeouts, (std::map<Lane, uint64_t>{{Lane::kControl, 1}, {Lane::kExecute, 7}}));
  EXPECT_EQ(s->dir, std::filesystem::path("/tmp/q"));
  const std::string text = to_text(*s);
  EXPECT_EQ(text,
            R"({"lanes":["Control","Query"],"timeouts":{"Control":1,"Execute":7},"dir":"/tmp/q"})");
  EXPECT_EQ(from_text<Settings>(text).value(), *s);
  EXPECT_EQ(from_value<Settings>(to_value(*s)).value(), *s);
}

TEST(Containers, ReportsExactErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // A key's error is placed at its closing quote: in {"timeouts":{"control" the name fills columns
  // 14 to 22. A bad member value is placed at its own last byte, column 23 for -1.
  const Case cases[] = {
      {R"({"timeouts":{"control":1}})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute` at line 1 column "
       "22"},
      {R"({"timeouts":{"Query":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {R"({"timeouts":null})", "invalid type: null, expected a map at line 1 column 16"},
      {R"({"lanes":"Query"})",
       "invalid type: string \"Query\", expected a sequence at line 1 "
       "column 16"},
      {R"({"lanes":["Query",1]})", "expected value at line 1 column 19"},
      {R"({"dir":5})", "invalid type: integer `5`, expected path string at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto r = from_text<Settings>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
  // Going through a Value drops the position but keeps the wording of the key's error.
  auto v = from_value<Settings>(*parse(R"({"timeouts":{"Generate":1}})"));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().display(),
            "unknown variant `Generate`, expected one of `Control`, `Query`, `Execute`");
}

}  // namespace
}  // namespace kelvra::platform::json
