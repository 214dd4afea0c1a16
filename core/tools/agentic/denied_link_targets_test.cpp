// A deny rule on a name that is a link covers the link's target under the target's own name, in
// every tool that reads or lists files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/permissions/policy.hpp"
#include "core/tools/agentic/internal/tool_test_fixture.hpp"
#include "core/tools/agentic/register.hpp"

namespace kelvra::core::tools::agentic {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DeniedLinkTargets, NoToolShowsWhatADeniedLinkLeadsTo) {
  builtin::testing::Workspace ws;
  register_agentic_tools(*ws.executor().registry(), nullptr, true, false);
  ws.put("config/prod.env", "PRODSECRET password\n");
  ws.put("vault/key.txt", "VAULTSECRET password\n");
  ws.put("src/main.txt", "password notes\n");
  fs::create_symlink("config/prod.env", ws.root() / ".env");
  fs::create_symlink("vault", ws.root() / "secret");
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->default_decision = permissions::PermissionDecision::Allow;
  policy->deny_all({"Read(.env)", "Read(secret/**)"});
  policy->workspace = ws.root().string();
  ws.executor().set_guard_policy(policy);

  const std::vector<std::pair<std::string, json>> calls = {
      {"read", {{"file_path", "config/prod.env"}}},
      {"read", {{"file_path", "vault/key.txt"}}},
      {"read", {{"file_path", ws.at("vault/key.txt")}}},
      {"grep", {{"pattern", "password"}}},
      {"grep", {{"pattern", "password"}, {"path", "vault"}}},
      {"grep", {{"pattern", "password"}, {"path", "config"}}},
      {"glob", {{"pattern", "**/*"}}},
      {"glob", {{"pattern", "vault/*"}}},
      {"glob", {{"pattern", "config/*"}}},
      {"ls", {{"path", "vault"}}},
      {"ls", {{"path", "config"}}},
      {"agentic_search", {{"query", "password"}}},
      {"agentic_search", {{"query", "password"}, {"mode", "deep"}}},
      {"agentic_search", {{"query", "key prod"}, {"mode", "filename_only"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool + " " + args.dump());
    auto result = ws.executor().execute_with_context(tool, args, ws.context(),
                                                     platform::CancellationToken::none());
    // A refusal (by the guard before the call, or by the tool) is fine; a result is looked at.
    const std::string said = result.ok() ? result->output : result.error().display();
    EXPECT_EQ(said.find("PRODSECRET"), std::string::npos) << said;
    EXPECT_EQ(said.find("VAULTSECRET"), std::string::npos) << said;
    EXPECT_EQ(said.find("key.txt"), std::string::npos) << said;
    EXPECT_EQ(said.find("prod.env"), std::string::npos) << said;
  }
  // What is not denied still reads.
  auto plain = ws.executor().execute_with_context(
      "grep", json{{"pattern", "password"}}, ws.context(), platform::CancellationToken::none());
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(plain->output.find("main.txt"), std::string::npos) << plain->output;
}

}  // namespace
}  // namespace kelvra::core::tools::agentic
