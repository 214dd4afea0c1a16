/*
 * Checks that permission decisions turn into their lower-case names and back, both through the
 * name functions and through JSON, and that near misses are refused. It also puts questions to the
 * abstract checker through a small test implementation, as a caller holding only the interface
 * would.
 */
#include "core/permissions/types.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::permissions {
namespace {

namespace json = platform::json;

TEST(PermissionDecision, WrittenAndReadAsLowerCaseNames) {
  const std::pair<PermissionDecision, const char*> names[] = {
      {PermissionDecision::Allow, "allow"},
      {PermissionDecision::Deny, "deny"},
      {PermissionDecision::Ask, "ask"},
  };
  for (const auto& [decision, name] : names) {
    EXPECT_EQ(permission_decision_name(decision), name);
    EXPECT_EQ(parse_permission_decision(name), decision);
    // Parsing the text with the JSON library first shows that it is a quoted JSON string; the
    // round trip alone would also pass if writer and reader shared another form.
    const std::string text = json::to_text(decision);
    EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), name);
    auto back = json::from_text<PermissionDecision>(text);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(*back, decision);
  }
  // Exact spelling only.
  EXPECT_EQ(parse_permission_decision("Allow"), std::nullopt);
  EXPECT_EQ(parse_permission_decision("ALLOW"), std::nullopt);
  EXPECT_EQ(parse_permission_decision(""), std::nullopt);
  auto bad = json::from_text<PermissionDecision>(R"("Allow")");
  ASSERT_FALSE(bad.ok());
  // The quoted word is seven characters long, so column 7 is its closing quote.
  EXPECT_EQ(bad.error().display(),
            "unknown variant `Allow`, expected one of `allow`, `deny`, `ask` at line 1 column 7");
  EXPECT_FALSE(json::from_text<PermissionDecision>("1").ok());
}

// A test double: denies one tool, asks for writes, allows the rest.
class ListChecker : public PermissionChecker {
 public:
  PermissionDecision check(std::string_view tool_name,
                           const platform::json::Value& args) const override {
    // The tool name is tested before the arguments, so bash is denied even when it carries a
    // file_path.
    if (tool_name == "bash") return PermissionDecision::Deny;
    if (args->contains("file_path")) return PermissionDecision::Ask;
    return PermissionDecision::Allow;
  }
};

TEST(PermissionChecker, AnsweredThroughASharedReadOnlyHandle) {
  std::shared_ptr<const PermissionChecker> checker = std::make_shared<ListChecker>();
  EXPECT_EQ(checker->check("bash", nlohmann::json::object()), PermissionDecision::Deny);
  EXPECT_EQ(checker->check("write", nlohmann::json{{"file_path", "a"}}), PermissionDecision::Ask);
  EXPECT_EQ(checker->check("ls", nlohmann::json::object()), PermissionDecision::Allow);
}

}  // namespace
}  // namespace kelvra::core::permissions
