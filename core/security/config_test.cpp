/*
 * Pins the JSON form of the security settings: the exact compact text, reading it back, the input
 * that is tolerated, and the wording and position of errors. One sample value feeds the round
 * trips and, as text with a member cut out, two of the error cases, so changing it can shift their
 * expected columns too.
 */
#include "core/security/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::security {
namespace {

namespace json = platform::json;
using common::privacy::RedactionStrategy;
using common::privacy::SensitivityLevel;

// Remove instead of the default Mask, filled lists and unsorted hosts make a dropped or reordered
// value show up in the comparisons.
SecurityConfig sample() {
  return SecurityConfig{true,
                        {{"email", "@", SensitivityLevel::Sensitive, "mail addresses"},
                         {"key", "sk-", SensitivityLevel::HighlySensitive, "API keys"}},
                        RedactionStrategy::Remove,
                        {"b.example", "a.example"},
                        {"rm -rf", "mkfs"},
                        {true, false, false, true}};
}

TEST(SecurityConfig, WritesFieldsInOrderAndReadsBackEqual) {
  const SecurityConfig c = sample();
  const std::string text = json::to_text(c);
  EXPECT_EQ(text,
            R"({"enabled":true,"classification_rules":[{"name":"email","pattern":"@",)"
            R"("level":"Sensitive","description":"mail addresses"},{"name":"key","pattern":"sk-",)"
            R"("level":"HighlySensitive","description":"API keys"}],"redaction_strategy":"Remove",)"
            R"("network_whitelist":["b.example","a.example"],"dangerous_commands":["rm -rf",)"
            R"("mkfs"],"features":{"output_sanitizer":true,"taint_tracking":false,)"
            R"("tool_interceptor":false,"injection_defense":true}})");
  EXPECT_EQ(json::from_text<SecurityConfig>(text).value(), c);
  EXPECT_EQ(json::from_text<SecurityConfig>(json::to_text(c, {.pretty = true})).value(), c);
  EXPECT_EQ(json::from_value<SecurityConfig>(json::to_value(c)).value(), c);
}

TEST(SecurityConfig, ExtraKeysAreDroppedAtAnyDepth) {
  auto c = json::from_text<SecurityConfig>(
      R"({"extra":1,"enabled":false,"classification_rules":[{"name":"n","pattern":"p",)"
      R"("level":"Public","description":"d","x":[]}],"redaction_strategy":"Mask",)"
      R"("network_whitelist":[],"dangerous_commands":[],"features":{"output_sanitizer":false,)"
      R"("taint_tracking":true,"tool_interceptor":true,"injection_defense":false,"y":{}}})");
  ASSERT_TRUE(c.ok()) << c.error().display();
  EXPECT_TRUE(c->features.taint_tracking);
  // Unknown keys are not kept aside, so writing the result again does not bring them back.
  EXPECT_EQ(json::to_text(*c).find("extra"), std::string::npos);
  auto array = json::from_text<FeatureToggles>("[true,true,false,false]");
  EXPECT_EQ(array.value(), (FeatureToggles{true, true, false, false}));
}

TEST(SecurityConfig, ReportsExactErrors) {
  const std::string good = json::to_text(sample());
  auto without = [&](const std::string& key_and_value) {
    std::string s = good;
    // The argument must occur verbatim in the compact text; otherwise find gives npos and erase
    // throws. Callers include the leading comma, so the rest stays valid JSON.
    s.erase(s.find(key_and_value), key_and_value.size());
    return s;
  };
  struct Case {
    std::string input;
    std::string error;
  };
  // Columns count from 1 and point at the last character read, such as the closing quote of the
  // repeated key (25). Cutting `features` leaves 320 characters, so 320 is the outer brace;
  // cutting only `injection_defense` leaves 405, and 404 is the inner brace.
  const Case cases[] = {
      {"{}", "missing field `enabled` at line 1 column 2"},
      {without(R"(,"features":{"output_sanitizer":true,"taint_tracking":false,)"
               R"("tool_interceptor":false,"injection_defense":true})"),
       "missing field `features` at line 1 column 320"},
      {without(R"(,"injection_defense":true)"),
       "missing field `injection_defense` at line 1 column 404"},
      {R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":true,"classification_rules":5})",
       "invalid type: integer `5`, expected a sequence at line 1 column 40"},
      {R"({"enabled":true,"classification_rules":[],"redaction_strategy":"mask"})",
       "unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash` at line 1 column 69"},
      {"[true,[],\"Mask\",[],[]]",
       "invalid length 5, expected struct SecurityConfig with 6 elements at line 1 column 22"},
      {"[true,[],\"Mask\",[],[],[true]]",
       "invalid length 1, expected struct FeatureToggles with 4 elements at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<SecurityConfig>(c.input);
    // Ends the whole test when an input is accepted, since error() is read next; a wrong message
    // lets the loop go on.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace kelvra::core::security
