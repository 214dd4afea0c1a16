/*
 * Pins the JSON forms of the privacy types, both the text written and the exact error messages.
 * Values go through to_text and back through from_text, then malformed input checks what a reader
 * is told. Wording, variant order and column numbers are all compared literally, so a change to
 * the shared JSON layer can fail these tests too.
 */
#include "common/privacy/privacy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::common::privacy {
namespace {

namespace json = platform::json;

TEST(Privacy, NamedValuesAreCaseSensitive) {
  const std::pair<const char*, SensitivityLevel> levels[] = {
      {"Public", SensitivityLevel::Public},
      {"Normal", SensitivityLevel::Normal},
      {"Sensitive", SensitivityLevel::Sensitive},
      {"HighlySensitive", SensitivityLevel::HighlySensitive},
      {"Critical", SensitivityLevel::Critical},
  };
  for (const auto& [name, level] : levels) {
    const std::string quoted = std::string("\"") + name + "\"";
    EXPECT_EQ(json::to_text(level), quoted);
    EXPECT_EQ(json::from_text<SensitivityLevel>(quoted).value(), level);
  }
  // A variant is also accepted as an object with the name as its one key and null as its value.
  EXPECT_EQ(json::from_text<RedactionStrategy>(R"({"Hash":null})").value(),
            RedactionStrategy::Hash);
  EXPECT_EQ(json::to_text(RedactionStrategy::Remove), R"("Remove")");

  // The column is where the string ends: 15 letters and two quotes make 17.
  auto lower = json::from_text<SensitivityLevel>(R"("highlysensitive")");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().display(),
            "unknown variant `highlysensitive`, expected one of `Public`, `Normal`, `Sensitive`, "
            "`HighlySensitive`, `Critical` at line 1 column 17");
  // Read from an already parsed value, so the message carries no line or column.
  auto mask = json::from_value<RedactionStrategy>(*json::parse(R"("mask")"));
  ASSERT_FALSE(mask.ok());
  EXPECT_EQ(mask.error().display(),
            "unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash`");
}

TEST(Privacy, ClassificationRuleNeedsEveryKey) {
  // The C++ literal holds one backslash; JSON escapes it, so the written text shows two.
  const ClassificationRule rule{"card", "\\d{16}", SensitivityLevel::Critical, "card numbers"};
  const std::string text = json::to_text(rule);
  EXPECT_EQ(
      text,
      R"({"name":"card","pattern":"\\d{16}","level":"Critical","description":"card numbers"})");
  EXPECT_EQ(json::from_text<ClassificationRule>(text).value(), rule);
  EXPECT_EQ(json::from_text<ClassificationRule>(R"(["a","b","Normal","c"])").value(),
            (ClassificationRule{"a", "b", SensitivityLevel::Normal, "c"}));

  struct Case {
    const char* input;
    const char* error;
  };
  // Both errors are placed at the closing bracket: the object is 43 characters long, the array 18.
  const Case cases[] = {
      {R"({"name":"a","pattern":"b","level":"Normal"})",
       "missing field `description` at line 1 column 43"},
      {R"(["a","b","Normal"])",
       "invalid length 3, expected struct ClassificationRule with 4 elements at line 1 column 18"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<ClassificationRule>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

}  // namespace
}  // namespace kelvra::common::privacy
