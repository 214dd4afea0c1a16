// A call that waited after its decision (for a person's answer, in the lane queue) looks its paths
// up again: what a name leads to when the wait is over is what the call opens, judged at the
// handle, never what the decision's lookup found. The table of every swap and timing at the
// executor is core/tools/builtin/decided_paths_test.cpp; these rows go through the loop and the
// wait itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/test_support.hpp"
#include "core/permissions/policy.hpp"
#include "core/queue/session_queue.hpp"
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

// A lane that is busy when a call comes: it makes `swap` and only then runs the command, on a
// thread of its own (joined when the lane goes).
class SwappingLane : public queue::SessionLaneQueue {
 public:
  explicit SwappingLane(std::function<void()> swap) : swap_(std::move(swap)) {
    std::tie(events_tx_, events_rx_) = platform::broadcast<AgentEvent>(8);
  }
  ~SwappingLane() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : threads_) t.join();
  }
  platform::BroadcastReceiver<AgentEvent> subscribe() override { return events_tx_.subscribe(); }
  platform::OneshotReceiver<Reply> submit_by_tool(std::string_view,
                                                  std::shared_ptr<queue::SessionCommand> command,
                                                  const CancellationToken&) override {
    auto [tx, rx] = platform::oneshot<Reply>();
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back([this, tx = std::move(tx), command]() mutable {
      swap_();
      auto ran = command->execute(CancellationToken::none());
      (void)tx.send(ran.ok() ? Reply(std::move(ran).value())
                             : Reply(lane::LaneError::command_error(ran.error().message())));
    });
    return std::move(rx);
  }

 private:
  std::function<void()> swap_;
  platform::BroadcastSender<AgentEvent> events_tx_;
  platform::BroadcastReceiver<AgentEvent> events_rx_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

TEST(DecidedPaths, ACallThatWaitedInTheLaneOpensWhatItsNameLeadsToThen) {
  struct Row {
    const char* name;
    const char* target_after;  // where the link leads once the lane runs the call; null: unswapped
    const char* shown;         // what the call must give
    bool failed;
  };
  const std::vector<Row> rows = {
      {"not swapped: the file decided on", nullptr, "public one", false},
      {"swapped to another allowed file: that file, looked up again", "pub2.txt", "public two",
       false},
      {"swapped to a denied file: refused at the handle", "secret/key.txt", "Permission denied",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    const fs::path root = fs::canonical(h.dir.path());
    put(root / "pub.txt", "public one\n");
    put(root / "pub2.txt", "public two\n");
    put(root / "secret/key.txt", "SECRET KEY\n");
    fs::create_symlink("pub.txt", root / "q");
    auto policy = std::make_shared<permissions::PermissionPolicy>(
        permissions::PermissionPolicy::permissive());
    policy->deny = {permissions::PermissionRule::parse("Read(secret/**)")};
    policy->workspace = root.string();
    h.config.permission_checker = policy;
    auto lane = std::make_shared<SwappingLane>([&] {
      if (row.target_after != nullptr) swap_link(root / "q", row.target_after);
    });
    h.llm->push_reply(S::tool_uses({ToolCall{"c1", "read", nlohmann::json{{"file_path", "q"}}}}));
    h.llm->push_reply(S::text("done"));
    {
      AgentLoop loop = h.loop(lane);
      auto result = loop.execute_loop_inner({}, "go", "go", std::string("s1"), std::nullopt,
                                            CancellationToken::none(), nullptr);
      ASSERT_TRUE(result.ok()) << result.error().display();
      const auto results = results_of(result->messages);
      ASSERT_EQ(results.count("c1"), 1u);
      const auto& [text, failed] = results.at("c1");
      EXPECT_NE(text.find(row.shown), std::string::npos) << text;
      EXPECT_EQ(failed, row.failed) << text;
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
  }
}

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
