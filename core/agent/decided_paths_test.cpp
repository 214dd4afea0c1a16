// A call that waited for a person's answer after its decision looks its paths up again: what a
// name leads to when the answer comes is what the call opens, judged at the handle, never what
// the decision's lookup found. The table of every swap and timing at the executor is
// core/tools/builtin/decided_paths_test.cpp; these rows go through the loop and a confirmation.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/permissions/policy.hpp"
#include "testing/swapped_names.hpp"

namespace kelvra::core::agent {
namespace {

using namespace test;  // NOLINT(build/namespaces): the test helpers
using ::kelvra::testing::swap_link;
using llm::ToolCall;
using platform::CancellationToken;
using S = ScriptedLlmClient;

// Approves every call, after making `swap` while the call waits for the answer.
class SwappingApprover : public ScriptedConfirmations {
 public:
  explicit SwappingApprover(std::function<void()> swap) : swap_(std::move(swap)) {}
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(
      std::string_view call_id, std::string_view tool, const platform::json::Value& args) override {
    if (swap_) swap_();
    return ScriptedConfirmations::request_confirmation(call_id, tool, args);
  }

 private:
  std::function<void()> swap_;
};

TEST(DecidedPaths, ACallThatWaitedForItsAnswerOpensWhatItsNameLeadsToThen) {
  struct Row {
    const char* name;
    const char* target_after;  // where the link leads once the answer comes; null: unswapped
    const char* shown;         // what the call must give
    bool failed;
  };
  const std::vector<Row> rows = {
      {"not swapped: the file asked about", nullptr, "asked A", false},
      {"swapped to a file no rule covers: that file, looked up again", "pub.txt", "public one",
       false},
      {"swapped to another asked file: refused at the handle", "asked/b.txt",
       "requires confirmation for the file it opened", true},
      {"swapped to a denied file: refused at the handle", "secret/key.txt", "Permission denied",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    const fs::path root = fs::canonical(h.dir.path());
    put(root / "pub.txt", "public one\n");
    put(root / "asked/a.txt", "asked A\n");
    put(root / "asked/b.txt", "asked B\n");
    put(root / "secret/key.txt", "SECRET KEY\n");
    fs::create_symlink("asked/a.txt", root / "q");
    auto policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    policy->deny = {permissions::PermissionRule::parse("Read(secret/**)")};
    policy->ask = {permissions::PermissionRule::parse("Read(asked/**)")};
    policy->workspace = root.string();
    h.config.permission_checker = policy;
    h.config.confirmation_manager = std::make_shared<SwappingApprover>([&] {
      if (row.target_after != nullptr) swap_link(root / "q", row.target_after);
    });
    h.llm->push_reply(S::tool_uses({ToolCall{"c1", "read", nlohmann::json{{"file_path", "q"}}}}));
    h.llm->push_reply(S::text("done"));
    AgentLoop loop = h.loop();
    auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                          CancellationToken::none(), nullptr);
    ASSERT_TRUE(result.ok()) << result.error().display();
    const auto results = results_of(result->messages);
    ASSERT_EQ(results.count("c1"), 1u);
    const auto& [text, failed] = results.at("c1");
    EXPECT_NE(text.find(row.shown), std::string::npos) << text;
    EXPECT_EQ(failed, row.failed) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("asked B"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace kelvra::core::agent
