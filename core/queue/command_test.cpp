/*
 * Checks the default payload of a queued command and that a waiting command ends soon after its
 * token is cancelled. Two small commands stand for the two kinds: one relies on the base class
 * payload and blocks on its token, the other returns its own arguments and ignores the token.
 */
#include "core/queue/command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace kelvra::core::queue {
namespace {

// A test double that supplies no payload of its own and waits until cancelled.
class WaitingCommand : public SessionCommand {
 public:
  platform::Result<platform::json::Value> execute(
      const platform::CancellationToken& cancel) override {
    // The wait gives true when the token is cancelled. The 30 second deadline bounds the test if
    // that never happens, and then the command reports "done".
    if (cancel.wait(platform::deadline_after(std::chrono::seconds(30)))) {
      return platform::Error("cancelled");
    }
    return nlohmann::json{{"output", "done"}};
  }
  std::string_view command_type() const override { return "wait"; }
};

// A test double with arguments of its own.
class EchoCommand : public SessionCommand {
 public:
  explicit EchoCommand(nlohmann::json args) : args_(std::move(args)) {}
  platform::Result<platform::json::Value> execute(const platform::CancellationToken&) override {
    return nlohmann::json{{"output", args_}, {"exit_code", 0}, {"metadata", nullptr}};
  }
  std::string_view command_type() const override { return "echo"; }
  platform::json::Value payload() const override { return args_; }

 private:
  nlohmann::json args_;
};

TEST(SessionCommand, PayloadDefaultsToAnEmptyObjectNotNull) {
  // Held through a base pointer, as a queue would hold it, so the calls go through virtual
  // dispatch.
  std::unique_ptr<SessionCommand> cmd = std::make_unique<WaitingCommand>();
  platform::json::Value payload = cmd->payload();
  ASSERT_FALSE(payload.is_null());
  EXPECT_EQ(*payload, nlohmann::json::object());
  EXPECT_EQ(cmd->command_type(), "wait");

  std::unique_ptr<SessionCommand> echo = std::make_unique<EchoCommand>(nlohmann::json{{"a", 1}});
  EXPECT_EQ(*echo->payload(), (nlohmann::json{{"a", 1}}));
  auto result = echo->execute(platform::CancellationToken::none());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ((*result)->at("output"), (nlohmann::json{{"a", 1}}));
}

TEST(SessionCommand, ExecuteEndsPromptlyWhenTheQueueGivesUp) {
  WaitingCommand cmd;
  platform::CancellationToken cancel;
  const auto start = platform::Clock::now();
  std::thread queue_timer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.cancel();
  });
  auto result = cmd.execute(cancel);
  // Joined before the first ASSERT, which may return from the test early: destroying a thread that
  // is still joinable terminates the program.
  queue_timer.join();
  const auto took = platform::Clock::now() - start;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "cancelled");
  // Ten seconds lies far above the 50 ms until the cancel and well below the 30 second deadline,
  // so a wait that ignored its token would fail here even on a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::printf(
      "cancelled command returned after %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace kelvra::core::queue
