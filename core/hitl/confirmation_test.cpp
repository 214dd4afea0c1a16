/*
 * Checks the JSON form of the confirmation policy, down to the exact error texts, and the contract
 * of a confirmation manager. For the second part a small manager keeps the sending end of each
 * request in a map under a mutex, while the caller waits on the receiving end. A host thread
 * answers by id, or the request is dropped, and either way the entry leaves the map.
 */
#include "core/hitl/confirmation.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::hitl {
namespace {

namespace json = platform::json;

// The lanes are cast from their positions, 0 for Control, 1 for Query and 3 for Generate, so
// reordering the enum makes these tests fail.
constexpr auto kControl = static_cast<queue::SessionLane>(0);
constexpr auto kQuery = static_cast<queue::SessionLane>(1);
constexpr auto kGenerate = static_cast<queue::SessionLane>(3);

TEST(ConfirmationPolicy, WritesKeysInOrderAndReadsBack) {
  // Generate is given first but Control is written first, because the set orders lanes by enum
  // value.
  ConfirmationPolicy p{true, 30000, TimeoutAction::AutoApprove, {kGenerate, kControl}};
  const std::string text = json::to_text(p);
  EXPECT_EQ(text, R"({"enabled":true,"default_timeout_ms":30000,"timeout_action":"AutoApprove",)"
                  R"("yolo_lanes":["Control","Generate"]})");
  EXPECT_EQ(json::from_text<ConfirmationPolicy>(text).value(), p);

  // Keys may come in any order, the unknown "note" is ignored, and the repeated "Query" collapses
  // to one entry in the set.
  auto any_order = json::from_text<ConfirmationPolicy>(
      R"({"yolo_lanes":["Query","Query"],"note":"x","timeout_action":"Reject",)"
      R"("default_timeout_ms":0,"enabled":false})");
  ASSERT_TRUE(any_order.ok()) << any_order.error().display();
  EXPECT_EQ(*any_order, (ConfirmationPolicy{false, 0, TimeoutAction::Reject, {kQuery}}));

  auto array = json::from_text<ConfirmationPolicy>(R"([true,5,"Reject",[]])");
  ASSERT_TRUE(array.ok()) << array.error().display();
  EXPECT_EQ(*array, (ConfirmationPolicy{true, 5, TimeoutAction::Reject, {}}));

  auto optional = json::from_text<std::optional<ConfirmationPolicy>>("null");
  ASSERT_TRUE(optional.ok());
  EXPECT_FALSE(*optional);
}

TEST(ConfirmationPolicy, ReportsExactErrors) {
  struct Case {
    const char* input;
    const char* error;
  };
  // Columns point at the last character read. A missing field is noticed at the closing brace,
  // column 65 in the first row, and a duplicate at the end of the second key, column 25.
  const Case cases[] = {
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject"})",
       "missing field `yolo_lanes` at line 1 column 65"},
      {R"({"default_timeout_ms":1,"timeout_action":"Reject","yolo_lanes":[]})",
       "missing field `enabled` at line 1 column 66"},
      {R"({"enabled":true,"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject",)"
       R"("yolo_lanes":[]})",
       "duplicate field `enabled` at line 1 column 25"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"reject","yolo_lanes":[]})",
       "unknown variant `reject`, expected `Reject` or `AutoApprove` at line 1 column 64"},
      {R"({"enabled":true,"default_timeout_ms":1,"timeout_action":"Reject",)"
       R"("yolo_lanes":["query"]})",
       "unknown variant `query`, expected one of `Control`, `Query`, `Execute`, `Generate` at "
       "line 1 column 86"},
      {R"({"enabled":true,"default_timeout_ms":-5,"timeout_action":"Reject","yolo_lanes":[]})",
       "invalid value: integer `-5`, expected u64 at line 1 column 39"},
      {R"([true,5,"Reject"])",
       "invalid length 3, expected struct ConfirmationPolicy with 4 elements at line 1 column 17"},
      {"null", "invalid type: null, expected struct ConfirmationPolicy at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<ConfirmationPolicy>(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().display(), c.error) << c.input;
  }
}

// A manager whose answers a host delivers from another thread.
class HostAnsweredManager : public ConfirmationManager {
 public:
  bool requires_confirmation(std::string_view tool_name) override { return tool_name != "read"; }

  platform::OneshotReceiver<ConfirmationResponse> request_confirmation(
      std::string_view tool_call_id, std::string_view tool_name,
      const platform::json::Value& args) override {
    auto [tx, rx] = platform::oneshot<ConfirmationResponse>();
    std::lock_guard<std::mutex> lock(mu_);
    // The id and name are copied because the views may not outlive the call. An id that is already
    // pending keeps its old entry, and the new sender is dropped.
    pending_.emplace(
        std::string(tool_call_id),
        Pending{{std::string(tool_call_id), std::string(tool_name), args, 1000}, std::move(tx)});
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }

  ConfirmationPolicy policy() override { return {true, 1000, TimeoutAction::Reject, {}}; }

  void check_timeouts() override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.clear();  // dropping a sender closes its channel without an answer
  }

  std::vector<PendingConfirmationInfo> pending_confirmations() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<PendingConfirmationInfo> out;
    for (const auto& [id, p] : pending_) out.push_back(p.info);
    return out;
  }

  // Answers a pending request once. Erasing the entry after sending makes a second answer for the
  // same id return false.
  bool answer(const std::string& id, ConfirmationResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    it->second.tx.send(std::move(response));
    pending_.erase(it);
    return true;
  }

 private:
  struct Pending {
    PendingConfirmationInfo info;
    platform::OneshotSender<ConfirmationResponse> tx;
  };
  // Guards pending_, which the waiting side and the host thread both reach.
  std::mutex mu_;
  std::map<std::string, Pending> pending_;
};

TEST(ConfirmationManager, AnswerArrivesOnceAcrossThreadsAndDroppedRequestsClose) {
  auto manager = std::make_shared<HostAnsweredManager>();
  // The interface has no way to answer, so the test keeps the concrete handle for the host and
  // makes the loop's calls through this one.
  std::shared_ptr<ConfirmationManager> held = manager;
  EXPECT_FALSE(held->requires_confirmation("read"));
  ASSERT_TRUE(held->requires_confirmation("bash"));

  auto rx = held->request_confirmation("call-1", "bash", nlohmann::json{{"command", "ls"}});
  const auto pending = held->pending_confirmations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].tool_name, "bash");
  EXPECT_EQ(pending[0].args, platform::json::Value(nlohmann::json{{"command", "ls"}}));

  std::thread host([&] { EXPECT_TRUE(manager->answer("call-1", {false, "not now"})); });
  // Bounds the wait, so a lost answer fails the test instead of hanging it.
  const auto deadline = platform::deadline_after(std::chrono::seconds(10));
  auto got = rx.recv(platform::CancellationToken::none(), deadline);
  // Joined before the assertion below, which may leave the function; destroying a thread that is
  // still joinable would end the program.
  host.join();
  ASSERT_EQ(got.status, platform::RecvStatus::kValue);
  EXPECT_EQ(*got.value, (ConfirmationResponse{false, "not now"}));
  // The one answer has been taken and its sender is gone, so a second receive finds the channel
  // closed.
  EXPECT_EQ(rx.recv().status, platform::RecvStatus::kClosed);

  auto dropped = held->request_confirmation("call-2", "write", {});
  held->check_timeouts();
  EXPECT_EQ(dropped.recv(platform::CancellationToken::none(), deadline).status,
            platform::RecvStatus::kClosed);
  EXPECT_TRUE(held->pending_confirmations().empty());
}

}  // namespace
}  // namespace kelvra::core::hitl
