/*
 * Drives a real queue from the test's thread while its commands run elsewhere, and checks replies,
 * events, counters and dead letters against exact values. Tests that run commands build a Fixture,
 * which listens for events and starts a queue with the id "q"; they submit Probe objects, then
 * read events with next_event and replies with wait. The Probe's counter and flag tell whether a
 * command was executed or only handed to the host. Task ids count up in order of submission within
 * one queue, so an expected id such as "q-2" changes when a submit is added before it.
 */
#include "core/session_lane_queue/session_lane_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::session_lane_queue {
namespace {

namespace json = platform::json;
using agent::AgentEvent;
using queue::SessionQueueConfig;
using queue::TaskHandlerMode;
using Reply = queue::SessionLaneQueue::Reply;

// Upper bound for waits on other threads. Conditions normally come true long before it, so it sets
// how long a broken test hangs and not how long a good one takes.
constexpr auto kLong = std::chrono::seconds(30);

// A command that records its runs and answers with its payload, or fails with `fail` text;
// with `block` it waits for its token.
class Probe final : public queue::SessionCommand {
 public:
  explicit Probe(nlohmann::json payload = nlohmann::json::object(), std::string fail = "",
                 bool block = false)
      : payload_(std::move(payload)), fail_(std::move(fail)), block_(block) {}
  platform::Result<platform::json::Value> execute(
      const platform::CancellationToken& cancel) override {
    // Counted before the wait below, so a test that sees runs at 1 knows a blocking command is
    // already inside execute.
    ++runs;
    if (block_) {
      // Returns only once the token is cancelled, which makes the command's end proof that the
      // cancellation reached it.
      cancel.wait();
      return platform::Error("stopped");
    }
    // The context becomes the outer message and the `fail` text the inner cause, so a test can
    // tell which of the two a reply carries.
    if (!fail_.empty()) return platform::Error(fail_).context("outer is not all");
    return platform::json::Value(nlohmann::json{{"echo", payload_}});
  }
  std::string_view command_type() const override { return "probe"; }
  platform::json::Value payload() const override { return payload_; }
  void on_handed_out() override { handed_out = true; }

  // Atomic, as the test polls these while the queue is still working on the command.
  std::atomic<int> runs{0};
  std::atomic<bool> handed_out{false};

 private:
  nlohmann::json payload_;
  std::string fail_;
  bool block_;
};

struct Fixture {
  // The order matters: the receiver subscribes before the queue exists, so not even the first
  // event can be missed.
  explicit Fixture(SessionQueueConfig config = SessionQueueConfig::make_default()) {
    auto [tx, rx] = platform::broadcast<AgentEvent>(256);
    events = std::make_shared<platform::BroadcastSender<AgentEvent>>(std::move(tx));
    watch = events->subscribe();
    auto made = SessionLaneQueue::create("q", std::move(config), events);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().display());
    queue = *made;
    queue->start();
  }
  // The next event, waiting a generous while.
  std::optional<AgentEvent> next_event() {
    // A time-out and a closed channel both come back as nullopt, which the callers turn into a
    // test failure.
    auto got = watch.recv(platform::CancellationToken::none(), platform::deadline_after(kLong));
    if (!got.ok()) return std::nullopt;
    return std::move(got.value);
  }
  SessionLaneQueue::EventSender events;
  platform::BroadcastReceiver<AgentEvent> watch;
  std::shared_ptr<SessionLaneQueue> queue;
};

Reply wait(platform::OneshotReceiver<Reply>& rx) {
  auto got = rx.recv(platform::CancellationToken::none(), platform::deadline_after(kLong));
  // A missing reply becomes an error reply instead of a hang. A test that must tell it from the
  // command's own failure has to compare the message, as this one starts with "no reply: ".
  if (!got.ok()) return lane::LaneError::other(std::string("no reply: ") + to_string(got.status));
  return std::move(*got.value);
}

// Only the Execute lane goes to the host; `timeout_ms` is how long one hand-out waits for an
// answer, apart from the lane's own time-out.
SessionQueueConfig external_config(uint64_t timeout_ms) {
  SessionQueueConfig c = SessionQueueConfig::make_default();
  c.lane_handlers[SessionLane::Execute] = {TaskHandlerMode::External, timeout_ms};
  return c;
}

// The default built in code and the one read from an empty JSON object differ: Execute gets 2
// places from the first and 4 from the second. Both rows run through the same checks, so neither
// default can drift unnoticed.
TEST(SessionLaneQueue, LanesHandlersAndReportsFollowTheConfiguration) {
  struct Case {
    const char* config;
    std::vector<uint64_t> concurrency;  // Control, Query, Execute, Generate
  } cases[] = {{nullptr, {2, 4, 2, 1}}, {"{}", {4, 12, 4, 2}}};
  for (const auto& c : cases) {
    SessionQueueConfig config =
        c.config ? json::from_value<SessionQueueConfig>(*json::parse(c.config)).value()
                 : SessionQueueConfig::make_default();
    // Settings the queue carries without applying change nothing.
    config.retry_policy = queue::RetryPolicyConfig{"fixed", 9, 1, 1};
    // A limit of 1 ms on a lane that is never used here; it must not show up in the reports below.
    config.lane_timeouts[SessionLane::Query] = 1;
    config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::External, 5000};
    Fixture f(config);
    const queue::SessionQueueStats stats = f.queue->stats();
    EXPECT_EQ(stats.total_pending + stats.total_active + stats.external_pending, 0u);
    const char* names[] = {"Control", "Query", "Execute", "Generate"};
    for (size_t i = 0; i < 4; ++i) {
      const queue::SessionLaneStats& lane = stats.lanes.at(names[i]);
      EXPECT_EQ(lane.max_concurrency, c.concurrency[i]) << names[i];
      // Index 1 is Query, the one lane switched to External above.
      EXPECT_EQ(lane.handler_mode, i == 1 ? TaskHandlerMode::External : TaskHandlerMode::Internal);
    }
    EXPECT_EQ(f.queue->get_lane_handler(SessionLane::Query),
              (LaneHandlerConfig{TaskHandlerMode::External, 5000}));
    EXPECT_EQ(f.queue->get_lane_handler(SessionLane::Generate),
              (LaneHandlerConfig{TaskHandlerMode::Internal, 60000}));
    // Metrics and dead letters are off unless the configuration enables them; the queue then
    // reports no snapshot and an empty list, not an error.
    EXPECT_FALSE(f.queue->metrics_snapshot());
    EXPECT_TRUE(f.queue->dead_letters().empty());
  }

  Fixture f;
  f.queue->set_lane_handler(SessionLane::Control, {TaskHandlerMode::Hybrid, 1});
  // The second call replaces mode and time-out together, so nothing of {Hybrid, 1} may remain.
  f.queue->set_lane_handler(SessionLane::Control, {TaskHandlerMode::External, 2});
  EXPECT_EQ(f.queue->get_lane_handler(SessionLane::Control),
            (LaneHandlerConfig{TaskHandlerMode::External, 2}));
  auto written = nlohmann::json::parse(json::to_text(f.queue->stats()));
  // Compares the whole object, so a key that is added, dropped or renamed in the written form
  // fails here.
  EXPECT_EQ(written.at("lanes").at("Control"), (nlohmann::json{{"lane", "Control"},
                                                               {"pending", 0},
                                                               {"active", 0},
                                                               {"max_concurrency", 2},
                                                               {"handler_mode", "External"}}));
  EXPECT_EQ(written.at("external_pending"), 0);
}

// Three broken setups: a storage path that is a plain file, a lane with no places, and a store
// whose content is not JSON. The first two are refused; an unreadable store is not a reason to
// refuse.
TEST(SessionLaneQueue, CreationFailsOnlyForSettingsThatCannotWork) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  SessionQueueConfig on_file;
  on_file.storage_path = dir.path() / "file";
  SessionQueueConfig zero;
  zero.control_max_concurrency = 0;
  SessionQueueConfig corrupt;
  corrupt.storage_path = dir.path() / "store";
  std::filesystem::create_directories(*corrupt.storage_path);
  std::ofstream(*corrupt.storage_path / "commands.json") << "{not json";

  auto failed = SessionLaneQueue::create("q", on_file, nullptr);
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 tests for a prefix; the rest of the message comes from the system and
  // may vary.
  EXPECT_EQ(failed.error().message().rfind("Failed to create storage directory: ", 0), 0u)
      << failed.error().message();
  EXPECT_FALSE(SessionLaneQueue::create("q", zero, nullptr).ok());
  EXPECT_TRUE(SessionLaneQueue::create("q", corrupt, nullptr).ok());
}

// One queue serves all the steps, so the ids run on: the first command takes q-1 and the two
// hybrid ones q-2 and q-3.
TEST(SessionLaneQueue, InternalCommandsRunWithNumberedIdsAndFailuresAreDeadLettered) {
  SessionQueueConfig config = SessionQueueConfig::make_default();
  config.enable_dlq = true;
  config.enable_metrics = true;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::Hybrid, 60000};
  Fixture f(config);
  auto ok = std::make_shared<Probe>(nlohmann::json{{"n", 1}});
  auto rx = f.queue->submit(SessionLane::Execute, ok);
  Reply reply = wait(rx);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->get(), (nlohmann::json{{"echo", {{"n", 1}}}}));

  // Hybrid: announced before and after, numbered on from the first command.
  auto batch = f.queue->submit_batch(SessionLane::Query,
                                     {std::make_shared<Probe>(), std::make_shared<Probe>()});
  ASSERT_EQ(batch.size(), 2u);
  for (auto& r : batch) EXPECT_TRUE(wait(r).ok());
  std::set<std::string> announced, completed;
  // Two hybrid commands give two events each. They may run side by side and interleave, so only
  // the order within one id is checked.
  for (int i = 0; i < 4; ++i) {
    auto e = f.next_event();
    ASSERT_TRUE(e);
    if (auto* p = e->as<AgentEvent::ExternalTaskPending>()) announced.insert(p->task_id);
    if (auto* c = e->as<AgentEvent::ExternalTaskCompleted>()) {
      EXPECT_TRUE(announced.count(c->task_id)) << "completed before pending";
      EXPECT_TRUE(c->success);
      completed.insert(c->task_id);
    }
  }
  EXPECT_EQ(completed, (std::set<std::string>{"q-2", "q-3"}));
  // A hybrid task is run by the queue itself, so there is nothing for the host to answer under its
  // id.
  EXPECT_FALSE(f.queue->complete_external_task("q-2", {true, {}, {}}));

  // Retried three times, then answered with the outermost message and dead-lettered.
  auto failing = std::make_shared<Probe>(nlohmann::json::object(), "boom");
  auto frx = f.queue->submit(SessionLane::Execute, failing);
  Reply failed = wait(frx);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Command execution error: outer is not all");
  // One first run and three retries make 4, the same number the dead letter gives as attempts.
  EXPECT_EQ(failing->runs, 4);
  auto letters = nlohmann::json::parse(json::to_text(f.queue->dead_letters()));
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].at("command_type"), "probe");
  // The dead letter names the Execute lane "skill", unlike stats and events, which use the lane's
  // own name.
  EXPECT_EQ(letters[0].at("lane_id"), "skill");
  EXPECT_EQ(letters[0].at("attempts"), 4);
  EXPECT_EQ(letters[0].at("error"), "Command execution error: outer is not all");
  auto metrics = f.queue->metrics_snapshot();
  ASSERT_TRUE(metrics);
}

TEST(SessionLaneQueue, ExternalTasksAreAnsweredByIdOnce) {
  Fixture f(external_config(60000));
  auto command = std::make_shared<Probe>(nlohmann::json{{"path", "a.txt"}});
  // The tool name picks the lane: "write" has to land in Execute, the only external lane here, or
  // no event would come.
  auto rx = f.queue->submit_by_tool("write", command);
  auto pending = f.next_event();
  ASSERT_TRUE(pending);
  const auto* task = pending->as<AgentEvent::ExternalTaskPending>();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->task_id, "q-1");
  EXPECT_EQ(task->session_id, "q");
  EXPECT_EQ(task->lane, SessionLane::Execute);
  EXPECT_EQ(task->command_type, "probe");
  EXPECT_EQ(task->payload.get(), (nlohmann::json{{"path", "a.txt"}}));
  EXPECT_EQ(task->timeout_ms, 60000u);
  // Read without waiting, so the hook must have run before the pending event was sent.
  EXPECT_TRUE(command->handed_out);

  auto listed = f.queue->pending_external_tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_LE(listed[0].remaining_ms(), 60000u);
  // The creation time is left out of the written form; the host sees only the total time-out.
  EXPECT_EQ(nlohmann::json::parse(json::to_text(listed)),
            nlohmann::json::parse(R"([{"task_id":"q-1","session_id":"q","lane":"Execute",
              "command_type":"probe","payload":{"path":"a.txt"},"timeout_ms":60000}])"));
  EXPECT_EQ(f.queue->stats().external_pending, 1u);

  EXPECT_FALSE(f.queue->complete_external_task("q-99", {true, {}, {}}));
  // A null result is still a success and must reach the caller as null, not as a failure.
  EXPECT_TRUE(f.queue->complete_external_task("q-1", {true, nlohmann::json(nullptr), {}}));
  // The first answer takes the task off the list, so a second one finds no id and returns false.
  EXPECT_FALSE(f.queue->complete_external_task("q-1", {true, {}, {}}));
  auto completed = f.next_event();
  ASSERT_TRUE(completed);
  ASSERT_TRUE(completed->as<AgentEvent::ExternalTaskCompleted>());
  EXPECT_TRUE(completed->as<AgentEvent::ExternalTaskCompleted>()->success);
  EXPECT_EQ(f.watch.try_recv().status, platform::RecvStatus::kEmpty);  // one event only
  Reply reply = wait(rx);
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->get().is_null());
  EXPECT_EQ(command->runs, 0);
  EXPECT_TRUE(f.queue->pending_external_tasks().empty());
}

// The silent case is handed out 4 times for 50 ms each, so it lasts at least 200 ms; the refused
// one ends at its first answer.
TEST(SessionLaneQueue, ARefusalEndsAnExternalTaskAndSilenceFailsAfterTheRetries) {
  struct Case {
    bool answer;  // the host refuses the task; else it stays silent
    const char* expected;
    int handed_out;  // a refusal is final: the answered id is not handed out again
  } cases[] = {{true, "Command execution error: External task failed", 1},
               {false, "Command timed out after 50ms", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Fixture f(external_config(50));
    auto command = std::make_shared<Probe>();
    auto rx = f.queue->submit(SessionLane::Execute, command);
    for (int attempt = 0; attempt < c.handed_out; ++attempt) {
      std::optional<AgentEvent> e;
      // Skips other events that may lie between two hand-outs. A retry keeps the id q-1, so the
      // host sees the same task again and not a new one.
      do {
        e = f.next_event();
        ASSERT_TRUE(e);
      } while (!e->as<AgentEvent::ExternalTaskPending>());
      EXPECT_EQ(e->as<AgentEvent::ExternalTaskPending>()->task_id, "q-1");
      if (c.answer) {
        EXPECT_TRUE(f.queue->complete_external_task("q-1", {false, {}, {}}));
      }
    }
    Reply reply = wait(rx);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), c.expected);
    EXPECT_EQ(command->runs, 0);
    EXPECT_TRUE(f.queue->pending_external_tasks().empty());
    // An answer after the final reply must be turned away, even though the id was once valid.
    EXPECT_FALSE(f.queue->complete_external_task("q-1", {true, {}, {}}));
    // A retry would have been handed out before the reply came.
    for (auto e = f.watch.try_recv(); e.ok(); e = f.watch.try_recv()) {
      EXPECT_FALSE(e.value->as<AgentEvent::ExternalTaskPending>()) << "handed out again";
    }
  }
}

TEST(SessionLaneQueue, LaneTimeOutEndsTheExternalWaitAndTheTaskLeavesAtOnce) {
  SessionQueueConfig config = external_config(60000);
  // Far shorter than the handler's 60000 ms, so the lane's limit ends the wait first; the "50ms"
  // in the message shows which of the two fired.
  config.default_timeout_ms = 50;
  Fixture f(config);
  auto rx = f.queue->submit(SessionLane::Execute, std::make_shared<Probe>());
  Reply reply = wait(rx);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Command timed out after 50ms");
  // The last attempt's wait ended with its lane's time-out; nothing is left waiting for the host.
  const auto until = std::chrono::steady_clock::now() + kLong;
  // Polled because the reply may arrive a moment before the task is taken off the list.
  while (!f.queue->pending_external_tasks().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(f.queue->pending_external_tasks().empty());
}

TEST(SessionLaneQueue, GivingUpCancelsWaitingRunningAndExternalCommandsWithoutRetries) {
  SessionQueueConfig config = external_config(60000);
  config.enable_dlq = true;
  config.execute_max_concurrency = 1;
  config.lane_handlers[SessionLane::Query] = {TaskHandlerMode::Internal, 60000};
  // With a single place, the blocking command keeps the second one queued, so one cancel meets a
  // waiting, a running and an external command.
  config.query_max_concurrency = 1;
  Fixture f(config);
  platform::CancellationToken run;
  auto external = f.queue->submit(SessionLane::Execute, std::make_shared<Probe>(), run);
  auto running_cmd = std::make_shared<Probe>(nlohmann::json::object(), "", true);
  auto running = f.queue->submit(SessionLane::Query, running_cmd, run);
  auto queued_cmd = std::make_shared<Probe>();
  auto queued = f.queue->submit(SessionLane::Query, queued_cmd, run);
  const auto until = std::chrono::steady_clock::now() + kLong;
  // Cancelling before both have started would find them still queued and leave the running and
  // external cases untested.
  while ((f.queue->pending_external_tasks().empty() || running_cmd->runs == 0) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  ASSERT_EQ(f.queue->pending_external_tasks().size(), 1u);
  run.cancel();
  EXPECT_FALSE(wait(external).ok());
  EXPECT_FALSE(wait(running).ok());
  EXPECT_FALSE(wait(queued).ok());
  // No polling here: once the replies are in, the external task must already be gone.
  EXPECT_TRUE(f.queue->pending_external_tasks().empty());
  // A cancelled command is neither retried nor dead-lettered, although dead letters are enabled
  // for this queue.
  EXPECT_EQ(running_cmd->runs, 1);
  EXPECT_EQ(queued_cmd->runs, 0);
  EXPECT_TRUE(f.queue->dead_letters().empty());
}

TEST(SessionLaneQueue, DroppingTheQueueEndsItsCommandsAndWaits) {
  auto f = std::make_unique<Fixture>(external_config(60000));
  auto blocked = std::make_shared<Probe>(nlohmann::json::object(), "", true);
  f->queue->set_lane_handler(SessionLane::Query, {TaskHandlerMode::Internal, 60000});
  auto running = f->queue->submit(SessionLane::Query, blocked);
  auto external = f->queue->submit(SessionLane::Execute, std::make_shared<Probe>());
  const auto until = std::chrono::steady_clock::now() + kLong;
  while ((blocked->runs == 0 || f->queue->pending_external_tasks().empty()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  f->queue.reset();  // the last holder: returns once both commands have returned
  // The test's own pointer is the only one left, so the queue gave up its share before the reset
  // returned.
  EXPECT_EQ(blocked.use_count(), 1);
  // The receivers outlive the queue and must still get an answer.
  EXPECT_FALSE(wait(running).ok());
  EXPECT_FALSE(wait(external).ok());
}

// Passing `now` in makes the results exact: 5000 - 1500 = 3500. After 6 seconds an unsigned 5000 -
// 6000 would wrap to a huge number, so the result has to stop at 0.
TEST(ExternalTask, RemainingTimeNeverWraps) {
  ExternalTask task;
  task.timeout_ms = 5000;
  EXPECT_EQ(task.remaining_ms(), 5000u);
  const auto now = std::chrono::steady_clock::now();
  task.created_at = now - std::chrono::milliseconds(1500);
  EXPECT_EQ(task.remaining_ms(now), 3500u);
  task.created_at = now - std::chrono::seconds(6);
  EXPECT_EQ(task.remaining_ms(now), 0u);
}

}  // namespace
}  // namespace kelvra::core::session_lane_queue
