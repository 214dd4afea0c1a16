// A batch run by the agent loop holds each inner call to the loop's own checks: a command the
// session's permission policy denies stays denied when wrapped in a batch.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/json.hpp"
#include "testing/scripted_llm_client.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(BatchInAgentLoopTest, DeniedCommandStaysDeniedInsideBatch) {
  const TempDir tmp("kelvra-batch-loop");
  const fs::path& ws = tmp.path();
  std::ofstream(ws / "keep.txt") << "precious";

  auto executor = std::make_shared<core::tools::ToolExecutor>(ws);

  core::agent::AgentConfig config = core::agent::AgentConfig::make_default();
  auto policy = std::make_shared<core::permissions::PermissionPolicy>(
      core::permissions::PermissionPolicy::permissive());
  policy->add_deny("Bash(rm:*)");
  config.permission_checker = policy;
  config.tools = executor->registry()->definitions();

  auto llm = std::make_shared<ScriptedLlmClient>();
  json invocations = {{{"tool", "bash"}, {"args", {{"command", "rm -f keep.txt"}}}},
                      {{"tool", "bash"}, {"args", {{"command", "echo made > made.txt"}}}}};
  llm->push_reply(ScriptedLlmClient::tool_use("t1", "batch", json{{"invocations", invocations}}));
  llm->push_reply(ScriptedLlmClient::text("done"));

  core::agent::AgentLoop loop(config, core::tools::ToolContext::make(ws), llm, executor);
  platform::Result<core::agent::AgentResult> result = loop.execute_loop_inner(
      {}, "tidy up", "tidy up", std::nullopt, std::nullopt, platform::CancellationToken::none());
  ASSERT_TRUE(result.ok()) << result.error().display();
  EXPECT_EQ(result->text, "done");
  EXPECT_TRUE(fs::exists(ws / "keep.txt"));  // the denied inner call did not run
  EXPECT_TRUE(fs::exists(ws / "made.txt"));  // the allowed one did
  const std::string conversation = platform::json::to_text(result->messages);
  EXPECT_NE(conversation.find("--- [1: bash] ---\\nERROR: Permission denied: Tool 'bash' is "
                              "blocked by permission policy."),
            std::string::npos)
      << conversation;
}

}  // namespace
}  // namespace kelvra::testing
