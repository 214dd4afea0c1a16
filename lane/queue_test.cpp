// The queue end to end on a controlled clock: priorities and boosts, concurrency limits,
// time-outs, retries and dead letters, events, rate limits, storage across a restart, metrics and
// shutdown.
#include "lane/queue.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lane/manager.hpp"
#include "lane/telemetry.hpp"
#include "platform/encoding.hpp"
#include "platform/files.hpp"
#include "platform/timer.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::lane {
namespace {

using namespace std::chrono_literals;
using platform::CancellationToken;
using platform::deadline_after;

// The bound is passed to deadline_after, not to the controlled clock, so a wait that is never
// satisfied ends in a failed expectation instead of hanging the test, even while the ManualClock
// stands still.
constexpr auto kPatience = 10s;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in LaneError's own
// namespace; that is why the unnamed namespace is closed before it and reopened after. Without it
// a failed comparison of two errors would not show their debug text.
void PrintTo(const LaneError& e, std::ostream* os) { *os << e.debug(); }

namespace {
// generous bound for anything that should happen at once

class FnCommand final : public Command {
 public:
  using Fn = std::function<Outcome(const CancellationToken&)>;
  // The default type "test" is what events and stored records carry for most commands here; a test
  // that must tell two commands apart in the event stream passes another, as the "flaky" one does.
  explicit FnCommand(Fn fn, std::string type = "test")
      : fn_(std::move(fn)), type_(std::move(type)) {}
  Outcome execute(const CancellationToken& cancel) override {
    // Counted before fn_ runs, so a run that fails or throws is counted as well. The counter is
    // atomic because runs may happen on worker threads while the test reads it.
    ++calls;
    return fn_(cancel);
  }
  std::string command_type() const override { return type_; }
  bool runs_in_place() const override { return in_place; }
  std::atomic<int> calls{0};
  // A plain bool, so it has to be set before the command is submitted; after that the queue may
  // read it from another thread.
  bool in_place = false;

 private:
  Fn fn_;
  std::string type_;
};

std::shared_ptr<FnCommand> succeeding(nlohmann::json value = "done") {
  // The value is captured by copy and copied again into each result, so the command can be run
  // repeatedly and does not depend on the caller's argument.
  return std::make_shared<FnCommand>(
      [value](const CancellationToken&) -> Outcome { return value; });
}

std::shared_ptr<FnCommand> failing(std::string text = "boom") {
  // Only the bare text is given here; the message a submitter sees has a prefix, so "boom" is
  // expected as "Command execution error: boom".
  return std::make_shared<FnCommand>(
      [text](const CancellationToken&) -> Outcome { return LaneError::command_error(text); });
}

// Runs until `release` is cancelled (or its own run is cancelled, when it honours that).
std::shared_ptr<FnCommand> blocking(CancellationToken release, bool honours_cancel = true) {
  // Both parameters are captured by value. The token copy still shares its state with the
  // caller's, which is how a test ends the run by cancelling its own token.
  return std::make_shared<FnCommand>([release, honours_cancel](const CancellationToken& cancel) {
    // Forwards the run's cancellation to `release`, so the single wait below ends for either
    // reason. The registration must live until the lambda returns. A side effect is that the
    // caller's token is then cancelled too, so one token should not be shared between commands
    // that must end separately.
    auto reg = honours_cancel ? cancel.on_cancel([release] { release.cancel(); })
                              : platform::CancelRegistration();
    // The wait's result is ignored: if nobody cancels `release` within kPatience the run ends
    // anyway, so a broken test cannot keep a worker for good.
    release.wait(deadline_after(kPatience));
    // `release` is cancelled in both cases, so the run's own token is what tells them apart. If
    // both were cancelled, the run reports "cancelled".
    if (honours_cancel && cancel.is_cancelled())
      return Outcome(LaneError::command_error("cancelled"));
    return Outcome(nlohmann::json("released"));
  });
}

// Takes the outcome out of the receiver, so call it once per command. If nothing arrives in time
// it returns an error of its own, "no outcome", which a test comparing the exact error or message
// can tell from a real failure.
Outcome outcome_of(platform::OneshotReceiver<Outcome>& rx) {
  auto got = rx.recv(CancellationToken::none(), deadline_after(kPatience));
  if (!got.ok()) return LaneError::other("no outcome");
  return std::move(*got.value);
}

// Leaves time-out, retries, rate limit, boost and pressure threshold at their defaults, so a test
// sets just what it is about. With the default retry policy a failure is final at the first
// attempt.
LaneConfig lane_config(std::size_t max_concurrency = 1) {
  LaneConfig c;
  c.min_concurrency = 1;
  c.max_concurrency = max_concurrency;
  return c;
}

// The members are initialised in order: `events` needs `emitter`, and `t0` needs `clock`.
// Subscribing here, before a manager is built, means that no event of the queue is missed. Time
// moves only when a test, or a command it runs, advances the clock.
struct Harness {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<EventEmitter> emitter = EventEmitter::create(1000).value();
  LaneEventReceiver events = emitter->subscribe();
  UtcTime t0 = clock->utc_current();

  QueueManagerBuilder builder() {
    return std::move(QueueManagerBuilder(emitter).with_clock(clock));
  }

  // Consumes one event. On failure it records the missing event and returns one with an empty key,
  // which callers that loop use as their signal to stop.
  LaneEvent next() {
    auto got = events.recv(CancellationToken::none(), deadline_after(kPatience));
    EXPECT_TRUE(got.ok()) << "no event";
    return got.ok() ? std::move(*got.value) : LaneEvent{};
  }
  // The next event with this key, passing over others.
  LaneEvent next(const std::string& key) {
    for (;;) {
      LaneEvent e = next();
      // Events passed over are gone, so tests must ask for keys in the order in which they are
      // emitted. The empty key ends the loop after a failed receive, which would otherwise repeat.
      if (e.key.empty() || e.key == key) return e;
    }
  }
  // Event timestamps come from the controlled clock, so tests can compare these offsets exactly,
  // without tolerances.
  std::chrono::milliseconds since_t0(const LaneEvent& e) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(e.timestamp - t0);
  }
};

// Gives nullptr after recording the configuration error as a test failure; the message is read
// only in the failing case, since a successful result has no error to ask for.
std::unique_ptr<QueueManager> build(QueueManagerBuilder builder) {
  auto built = builder.build();
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
  return built.ok() ? std::move(built).value() : nullptr;
}

// Lower numbers win, so "prompt" at 5 loses to "urgent" at 1 until its boost has carried it past.
// A wait of 74 s is not enough to do that; 301 s, just over the 300 s given to the boost, is.
TEST(Queue, LanesStartByBoostedPriority) {
  struct Case {
    Duration prompt_waited;
    std::string first;
  } cases[] = {{0s, "urgent"}, {74s, "urgent"}, {301s, "prompt"}};
  for (const auto& c : cases) {
    Harness h;
    LaneConfig prompt = lane_config();
    prompt.with_priority_boost(PriorityBoostConfig::standard(300s));
    auto manager =
        build(h.builder().with_lane("urgent", lane_config(), 1).with_lane("prompt", prompt, 5));
    // Both wait before the scheduler starts; the prompt command has waited the longer.
    auto prompt_rx = manager->submit("prompt", succeeding());
    // Only the prompt command ages here: the urgent one is created after the advance and has
    // waited 0 s when the scheduler first looks.
    h.clock->advance(c.prompt_waited);
    auto urgent_rx = manager->submit("urgent", succeeding());
    ASSERT_TRUE(prompt_rx.ok() && urgent_rx.ok());
    ASSERT_TRUE(manager->start().ok());
    // Both lanes have a free slot, so both commands may start in the same pass. What shows the
    // priority is which started event comes first, not which command finishes first.
    EXPECT_EQ(h.next(kCommandStarted).text("lane_id"), c.first) << c.prompt_waited.count();
    EXPECT_TRUE(outcome_of(*prompt_rx).ok());
    EXPECT_TRUE(outcome_of(*urgent_rx).ok());
  }
}

TEST(Queue, ALaneAtItsLimitWaitsWhileALaterLaneStarts) {
  Harness h;
  auto manager =
      build(h.builder().with_lane("a", lane_config(1), 1).with_lane("b", lane_config(1), 2));
  ASSERT_TRUE(manager->start().ok());
  CancellationToken first, second, third;
  auto rx1 = *manager->submit("a", blocking(first));
  // Waiting for this event makes sure that the first command holds lane a's only slot before the
  // next one is submitted.
  EXPECT_EQ(h.next(kCommandStarted).text("lane_id"), "a");
  auto rx2 = *manager->submit("a", blocking(second));
  auto rx3 = *manager->submit("b", blocking(third));
  // The second command was submitted earlier and to the lane with the better priority, yet the
  // next start is b's: a full lane is passed over and does not hold up those after it.
  EXPECT_EQ(h.next(kCommandStarted).text("lane_id"), "b");
  // These counts are stable because both running commands are blocked on their tokens: one active
  // in a and one in b make 2, and a's second command is its one pending.
  auto stats = manager->stats();
  EXPECT_EQ(stats.lanes.at("a").pending, 1u);
  EXPECT_EQ(stats.lanes.at("a").active, 1u);
  EXPECT_EQ(stats.total_active, 2u);
  // Frees lane a's slot. The next started event must then be a's, since b's only command is
  // already running.
  first.cancel();
  EXPECT_EQ(*outcome_of(rx1).value(), "released");
  EXPECT_EQ(h.next(kCommandStarted).text("lane_id"), "a");
  second.cancel();
  third.cancel();
  EXPECT_TRUE(outcome_of(rx2).ok());
  EXPECT_TRUE(outcome_of(rx3).ok());
}

// A command that may run in place runs on the submitting thread when its lane is idle, its
// outcome on the receiver before submit returns; on a busy lane, and for its retries, it runs on
// a worker like any other.
// A command's id is made only when something names it; it is still one UUID of its own, the same
// in every event about the command, whether it ran in place or on a worker.
TEST(Queue, ACommandIsNamedByOneUuidInAllItsEvents) {
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "on a worker");
    Harness h;
    auto manager = build(h.builder().with_lane("skill", lane_config(1), 4));
    ASSERT_TRUE(manager->start().ok());
    std::set<std::string> ids;
    // Two commands per mode: the comparison of started with completed shows that one command keeps
    // its id, and the set holding 2 entries at the end shows that different commands get different
    // ids.
    for (int i = 0; i < 2; ++i) {
      auto command = succeeding();
      command->in_place = in_place;
      auto rx = *manager->submit("skill", command);
      EXPECT_TRUE(outcome_of(rx).ok());
      const std::string started = h.next(kCommandStarted).text("command_id");
      EXPECT_TRUE(platform::is_uuid(started)) << started;
      EXPECT_EQ(h.next(kCommandCompleted).text("command_id"), started);
      ids.insert(started);
    }
    EXPECT_EQ(ids.size(), 2u);
  }
}

TEST(Queue, ACommandThatRunsInPlaceTakesTheSubmittersThreadOnlyOnAnIdleLane) {
  const auto here = std::this_thread::get_id();
  struct Case {
    const char* name;
    bool in_place;
    bool busy;
    int failures;
    std::vector<bool> here;  // for each run, whether it ran on the submitting thread
  } cases[] = {
      {"idle lane", true, false, 0, {true}},
      {"a command that does not run in place", false, false, 0, {false}},
      {"busy lane", true, true, 0, {false}},
      {"a failed first run", true, false, 1, {true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LaneConfig config = lane_config(1);
    // One retry after 100 ms. Only the "a failed first run" case uses it; the others succeed at
    // their first run.
    config.retry_policy = {100ms, 1s, 2.0, 1};
    auto manager = build(h.builder().with_lane("l", config, 1));
    ASSERT_TRUE(manager->start().ok());
    std::mutex mu;
    std::vector<std::thread::id> ran_on;
    auto command = std::make_shared<FnCommand>([&](const CancellationToken&) -> Outcome {
      // The runs may happen on the submitting thread or on a worker, so the list is guarded. Its
      // size also serves as the run number.
      std::lock_guard lock(mu);
      ran_on.push_back(std::this_thread::get_id());
      // The current run is already in the list. With failures = 1, the first run sees 1 <= 1 and
      // fails, the second sees 2 <= 1 as false and succeeds; with failures = 0 the first run
      // succeeds.
      if (static_cast<int>(ran_on.size()) <= c.failures) return LaneError::command_error("once");
      return nlohmann::json("ran");
    });
    command->in_place = c.in_place;
    CancellationToken release;
    std::optional<platform::OneshotReceiver<Outcome>> holder;
    // Submitted before the command under test, so that one meets a lane that is not idle and has
    // to go to a worker although it may run in place.
    if (c.busy) holder = *manager->submit("l", blocking(release));  // takes the only slot

    auto rx = *manager->submit("l", command);
    std::optional<Outcome> at_once;
    if (c.here.front() && c.failures == 0) {
      // try_recv does not wait, so it proves that the outcome was there when submit returned;
      // outcome_of would also accept one that came later from a worker.
      auto got = rx.try_recv();
      ASSERT_TRUE(got.ok()) << "the outcome was not there when submit returned";
      at_once = std::move(*got.value);
    }
    if (c.failures > 0) {
      // The clock may move only after the retry event. Advanced earlier, it could move before the
      // failure is handled, and the 100 ms delay would then count from the later time and never
      // pass.
      h.next(kCommandRetry);
      h.clock->advance(100ms);
    }
    release.cancel();
    if (holder) {
      EXPECT_TRUE(outcome_of(*holder).ok());
    }
    // An outcome can be received once, so one already taken by try_recv is used instead of asking
    // the receiver again.
    Outcome outcome = at_once ? std::move(*at_once) : outcome_of(rx);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(*outcome.value(), "ran");
    // The command refers to locals of this loop body, and shutdown returns only once running
    // commands have returned. After it, ran_on is complete and nothing uses those locals any more.
    ASSERT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
    std::lock_guard lock(mu);
    ASSERT_EQ(ran_on.size(), c.here.size());
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
      EXPECT_EQ(ran_on[i] == here, c.here[i]) << i;
    }
  }
}

TEST(Queue, RetriesWithGrowingDelaysThenDeadLettersWithOrderedEvents) {
  Harness h;
  LaneConfig config = lane_config();
  // A first delay of 100 ms, doubled each time, and 3 retries: 100, 200 and 400 ms, which makes
  // four attempts in all.
  config.retry_policy = {100ms, 30s, 2.0, 3};
  auto manager = build(h.builder().with_lane("skill", config, 4).with_dlq(10));
  ASSERT_TRUE(manager->start().ok());
  auto command = failing("boom");
  auto rx = *manager->submit("skill", command);

  std::vector<std::string> keys;
  std::vector<std::chrono::milliseconds> starts;
  std::vector<std::uint64_t> attempts;
  auto record = [&](const LaneEvent& e) {
    keys.push_back(e.key);
    if (e.key == kCommandStarted) starts.push_back(h.since_t0(e));
    // The attempt number in a retry event counts retries, not runs: the first failure reports 1,
    // the third 3. The dead letter's `attempts` counts runs and so ends at 4.
    if (e.key == kCommandRetry) attempts.push_back(e.payload.at("attempt")->get<std::uint64_t>());
  };
  // Each retry waits for its delay on the controlled clock: one millisecond short of it nothing
  // starts (a start would carry the earlier time), at the delay it does.
  for (Duration delay : {100ms, 200ms, 400ms}) {
    for (;;) {
      LaneEvent e = h.next();
      record(e);
      // Advancing the clock must wait for the retry event, because the delay counts from the time
      // at which the failure was handled.
      if (e.key == kCommandRetry || e.key.empty()) break;
    }
    h.clock->advance(delay - 1ms);
    h.clock->advance(1ms);
  }
  for (;;) {
    LaneEvent e = h.next();
    record(e);
    if (e.key == kCommandFailed || e.key.empty()) break;
  }
  // The order is part of the contract checked here: the final failure is dead-lettered first and
  // reported as failed after that, and it has no retry event of its own.
  EXPECT_EQ(keys, (std::vector<std::string>{kCommandSubmitted, kCommandStarted, kCommandRetry,
                                            kCommandStarted, kCommandRetry, kCommandStarted,
                                            kCommandRetry, kCommandStarted, kCommandDeadLettered,
                                            kCommandFailed}));
  // The commands take no controlled time, so the starts are the running sums of the delays: 0,
  // 100, 100 + 200 = 300 and 300 + 400 = 700 ms.
  EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{0ms, 100ms, 300ms, 700ms}));
  EXPECT_EQ(attempts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(command->calls.load(), 4);

  Outcome outcome = outcome_of(rx);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), LaneError::command_error("boom"));
  auto letters = manager->dead_letters();
  ASSERT_EQ(letters.size(), 1u);
  EXPECT_EQ(letters[0].attempts, 4u);
  EXPECT_EQ(letters[0].error, "Command execution error: boom");
  EXPECT_EQ(letters[0].lane_id, "skill");
  EXPECT_EQ(letters[0].command_type, "test");
  // The last run starts at 700 ms and fails without the clock moving, so the letter carries that
  // same time.
  EXPECT_EQ(letters[0].failed_at - h.t0, 700ms);
  EXPECT_EQ(manager->stats().dead_letters, 1u);
}

TEST(Queue, WithoutRetriesTheFirstFailureIsFinal) {
  Harness h;
  auto manager = build(h.builder().with_lane("l", lane_config(), 1).with_dlq(10));
  ASSERT_TRUE(manager->start().ok());
  auto rx = *manager->submit("l", failing());
  EXPECT_FALSE(outcome_of(rx).ok());
  EXPECT_EQ(h.next(kCommandFailed).text("error"), "Command execution error: boom");
  // at(0) throws when there is no letter, so a missing one fails the test instead of reading past
  // the end. A single attempt is the first run with no retry after it.
  EXPECT_EQ(manager->dead_letters().at(0).attempts, 1u);
}

TEST(Queue, RunsUnderTheLaneTimeOut) {
  // The first run times out in both cases; the cases differ in how the retry ends. The last
  // failure decides the event and the error: a time-out gives kCommandTimeout, an ordinary error
  // kCommandFailed, even though a time-out came before it.
  struct Case {
    bool last_attempt_times_out;
    std::string final_key;
    std::string error;
  } cases[] = {{true, kCommandTimeout, "Command timed out after 5s"},
               {false, kCommandFailed, "Command execution error: late failure"}};
  for (const auto& c : cases) {
    Harness h;
    LaneConfig config = lane_config();
    config.timeout = 5s;
    config.retry_policy = {100ms, 1s, 2.0, 1};
    auto manager = build(h.builder().with_lane("l", config, 1));
    ASSERT_TRUE(manager->start().ok());
    std::atomic<int> runs{0};
    std::atomic<bool> first_run_cancelled{false};
    CancellationToken first_run_entered, first_run_returned;
    auto command = std::make_shared<FnCommand>([&](const CancellationToken& cancel) -> Outcome {
      // Each run keeps its own number in a local, since the other run may increase the shared
      // counter while this one is still returning.
      const int run = ++runs;
      if (run == 1) first_run_entered.cancel();
      if (run == 1 || c.last_attempt_times_out) {
        cancel.wait(deadline_after(kPatience));  // the time-out cancels the run
        if (run == 1) {
          first_run_cancelled = cancel.is_cancelled();
          first_run_returned.cancel();
        }
        // The run returns a success after its time has passed. That value must not reach the
        // submitter, who is expected to get the time-out or the later failure instead.
        return nlohmann::json("too late");
      }
      return LaneError::command_error("late failure");
    });
    auto rx = *manager->submit("l", command);
    // Also consumes the first started event, so that the wait below for another one really waits
    // for the retry.
    h.next(kCommandStarted);
    // The run must be under way before its time passes, or a late first run could be taken for
    // the second.
    ASSERT_TRUE(first_run_entered.wait(deadline_after(kPatience)));
    h.clock->advance(5s);
    EXPECT_EQ(h.next(kCommandRetry).payload.at("attempt")->get<int>(), 1);
    h.clock->advance(100ms);
    h.next(kCommandStarted);
    // The retry gets a full 5 s of its own, counted from its start at 5.1 s, so its time-out falls
    // at 10.1 s of controlled time.
    if (c.last_attempt_times_out) h.clock->advance(5s);
    LaneEvent last = h.next(c.final_key);
    EXPECT_EQ(last.text("error"), c.error);
    Outcome outcome = outcome_of(rx);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().message(), c.error);
    // The flag is written before this token is cancelled, so waiting for the token first makes the
    // read of the flag below reliable.
    EXPECT_TRUE(first_run_returned.wait(deadline_after(kPatience)));
    EXPECT_TRUE(first_run_cancelled.load());
    ASSERT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
    // A run that timed out and returned late must give its slot back exactly once; a second
    // release would make this count wrong, and a missing one would leave it above 0.
    EXPECT_EQ(manager->stats().lanes.at("l").active, 0u);
  }
}

TEST(Queue, ARetryGoesBehindCommandsSubmittedDuringItsDelay) {
  Harness h;
  LaneConfig config = lane_config();
  config.retry_policy = {100ms, 1s, 2.0, 1};
  auto manager = build(h.builder().with_lane("l", config, 1));
  CancellationToken hold;
  // A plain int is enough: the retry can start only after the first run has failed, so two runs
  // never touch it at the same time.
  int failures = 0;
  auto flaky = std::make_shared<FnCommand>(
      [&](const CancellationToken&) -> Outcome {
        if (failures++ == 0) return LaneError::command_error("once");
        return nlohmann::json("retried");
      },
      "flaky");
  ASSERT_TRUE(manager->start().ok());
  auto rx_flaky = *manager->submit("l", flaky);
  // Once this event is out, the flaky command has left its slot and is waiting for the controlled
  // clock, so the blocker submitted next can take the slot.
  h.next(kCommandRetry);
  auto rx_blocker = *manager->submit("l", blocking(hold));  // holds the only slot
  // Confirms that the blocker is running before the other command is submitted, which therefore
  // has to stay pending.
  EXPECT_EQ(h.next(kCommandStarted).text("command_type"), "test");
  auto rx_other = *manager->submit("l", succeeding());
  h.clock->advance(100ms);  // the retry is due, but waits behind the other command
  hold.cancel();
  // The other command was pending before the clock moved, so the retry joins the lane behind it
  // however soon a pass notices that it is due. Both the blocker and this one are of type "test";
  // the blocker's start was consumed above.
  EXPECT_EQ(h.next(kCommandStarted).text("command_type"), "test");
  EXPECT_EQ(h.next(kCommandStarted).text("command_type"), "flaky");
  EXPECT_EQ(*outcome_of(rx_flaky).value(), "retried");
  EXPECT_TRUE(outcome_of(rx_blocker).ok() && outcome_of(rx_other).ok());
}

TEST(Queue, ARateLimitTokenIsSpentOnlyWhenACommandStarts) {
  Harness h;
  LaneConfig limited = lane_config(10);
  // Two starts per second, with room in the concurrency limit for all three commands, so that only
  // the rate limit can hold one back.
  limited.rate_limit = LaneRateLimit{2, 1s};
  auto manager =
      build(h.builder().with_lane("busy", lane_config(10), 1).with_lane("limited", limited, 2));
  ASSERT_TRUE(manager->start().ok());
  // Many passes reach the limited lane while it has nothing to start.
  for (int i = 0; i < 20; ++i) {
    // Waiting for each outcome keeps the submissions apart, so the scheduler is set to work again
    // and again, all at controlled time 0. If a pass took a permit from an empty lane, none would
    // be left for the commands below.
    auto rx = *manager->submit("busy", succeeding());
    EXPECT_TRUE(outcome_of(rx).ok());
  }
  std::vector<platform::OneshotReceiver<Outcome>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(*manager->submit("limited", succeeding()));
  std::vector<std::chrono::milliseconds> starts;
  for (int i = 0; i < 2; ++i) {
    LaneEvent e = h.next(kCommandStarted);
    if (e.text("lane_id") == "limited") starts.push_back(h.since_t0(e));
    // Started events of the 20 busy commands are still in the stream; stepping the counter back
    // makes the loop run until two starts of the limited lane have been seen.
    if (e.text("lane_id") != "limited") --i;
  }
  EXPECT_TRUE(outcome_of(rxs[0]).ok() && outcome_of(rxs[1]).ok());
  // Advancing in two steps makes an early start visible: a command started at 499 ms would carry
  // that timestamp and fail the comparison below.
  h.clock->advance(499ms);
  h.clock->advance(1ms);
  starts.push_back(h.since_t0(h.next(kCommandStarted)));
  // The two permits available at the start are used at 0 ms. The next one comes after 1 s / 2 =
  // 500 ms, not after the whole period.
  EXPECT_EQ(starts, (std::vector<std::chrono::milliseconds>{0ms, 0ms, 500ms}));
  EXPECT_TRUE(outcome_of(rxs[2]).ok());
}

TEST(Queue, PressureIsReportedOncePerEpisode) {
  Harness h;
  LaneConfig config = lane_config(1);
  // The blocker holds the slot, so the three commands below bring the pending count to 1, 2 and 3.
  // The threshold is reached at 2, and the third must not report it again.
  config.pressure_threshold = 2;
  auto manager = build(h.builder().with_lane("l", config, 1));
  CancellationToken hold;
  auto rx_hold = *manager->submit("l", blocking(hold));
  ASSERT_TRUE(manager->start().ok());
  h.next(kCommandStarted);
  std::vector<platform::OneshotReceiver<Outcome>> rxs;
  for (int i = 0; i < 3; ++i) rxs.push_back(*manager->submit("l", succeeding()));
  EXPECT_EQ(h.next(kLanePressure).text("lane_id"), "l");
  hold.cancel();
  for (auto& rx : rxs) EXPECT_TRUE(outcome_of(rx).ok());
  std::vector<std::string> keys;
  // The first pressure event was consumed above, so a second one in the same episode would show up
  // in `keys` before the idle event. The loop ends with the idle event that follows once the lane
  // has drained.
  for (;;) {
    LaneEvent e = h.next();
    if (e.key == kLanePressure || e.key == kLaneIdle) keys.push_back(e.key);
    if (e.key == kLaneIdle || e.key.empty()) break;
  }
  EXPECT_EQ(keys, std::vector<std::string>{kLaneIdle});
  EXPECT_TRUE(outcome_of(rx_hold).ok());
}

TEST(Queue, SubmissionRefusals) {
  Harness h;
  auto manager = build(h.builder().with_lane("l", lane_config(), 1));
  auto missing = manager->submit("nope", succeeding());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Lane not found: nope");
  // Shows that the first refusal came from the lane's name alone; an unknown lane is an error for
  // the caller and does not disturb the queue.
  EXPECT_FALSE(manager->queue()->is_shutting_down());
  // The scheduler was never started here, and shutdown must still succeed.
  ASSERT_TRUE(manager->shutdown().ok());
  auto refused = manager->submit("l", succeeding());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), LaneError::shutdown_in_progress());
}

TEST(Queue, ZeroConcurrencyOrBuffersAreRefusedWhenBuilt) {
  LaneConfig zero = lane_config(0);
  LaneConfig no_ops = lane_config();
  no_ops.rate_limit = LaneRateLimit{0, 1s};
  LaneConfig no_period = lane_config();
  no_period.rate_limit = LaneRateLimit{5, 0s};
  // Each case breaks one setting of an otherwise valid builder, so the message can be matched to
  // its cause. The lambdas refer to the configurations above, which outlive the loop.
  struct Case {
    std::function<void(QueueManagerBuilder&)> setup;
    std::string message;
  } cases[] = {
      {[&](auto& b) { b.with_lane("q", zero, 1); },
       "Configuration error: lane \"q\": max_concurrency must be at least 1, not 0"},
      {[&](auto& b) { b.with_lane("q", no_ops, 1); },
       "Configuration error: lane \"q\": a rate limit must allow at least 1 operation, not 0"},
      {[&](auto& b) { b.with_lane("q", no_period, 1); },
       "Configuration error: lane \"q\": a rate limit needs a period longer than 0"},
      {[&](auto& b) { b.with_lane("q", lane_config(), 1).with_dlq(0); },
       "Configuration error: the dead-letter queue must hold at least 1 letter, not 0"},
  };
  for (const auto& c : cases) {
    // A fresh builder for each case, so that the fault set up by one cannot be reported in the
    // next.
    QueueManagerBuilder builder(EventEmitter::create(10).value());
    c.setup(builder);
    auto built = builder.build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), LaneError::Kind::kConfigError);
    EXPECT_EQ(built.error().message(), c.message);
  }
  // The event buffer is checked by the emitter's own factory, so this refusal comes before a
  // builder is involved.
  auto emitter = EventEmitter::create(0);
  ASSERT_FALSE(emitter.ok());
  EXPECT_EQ(emitter.error().message(),
            "Configuration error: the event buffer must hold at least 1 event, not 0");
}

TEST(Queue, SurvivesARestartThroughCommandsJson) {
  kelvra::testing::TempDir dir;
  std::string unfinished_id;
  {
    Harness h;
    // The storage, the manager and the harness of the first run live in this inner block, so they
    // are released before the same directory is opened again below.
    auto storage = *LocalStorage::create(dir.path());
    auto manager = build(h.builder().with_lane("skill", lane_config(1), 4).with_storage(storage));
    ASSERT_TRUE(manager->start().ok());
    auto done = *manager->submit("skill", succeeding());
    EXPECT_TRUE(outcome_of(done).ok());
    // The file may be read only after this event: by then the finished command's record must be
    // gone, leaving an empty list.
    h.next(kCommandCompleted);
    EXPECT_EQ(*platform::read_file(storage->commands_path()), "[]");
    // The test does not cancel this token itself. The run ends when shutdown cancels its
    // execution, which blocking() forwards.
    CancellationToken never;
    auto unfinished = *manager->submit("skill", blocking(never));
    unfinished_id = h.next(kCommandStarted).text("command_id");
    auto waiting = *manager->submit("skill", succeeding());
    // One record is for the running command and one for the pending one: a record exists from
    // submission and is not removed by the start.
    ASSERT_EQ((*storage->load_commands()).size(), 2u);
    // The process stops with two commands unfinished: both keep their records.
    ASSERT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
    EXPECT_EQ(outcome_of(waiting).error(), LaneError::shutdown_in_progress());
    // The cut-off run ends with an error, yet its record must stay, unlike that of a command which
    // finished in the ordinary way.
    EXPECT_FALSE(outcome_of(unfinished).ok());
  }
  Harness h;
  auto storage = *LocalStorage::create(dir.path());
  auto records = *storage->load_commands();
  ASSERT_EQ(records.size(), 2u);
  bool found = false;
  for (const auto& r : records) {
    EXPECT_EQ(r.lane_id, "skill");
    EXPECT_EQ(r.command_type, "test");
    EXPECT_EQ(*r.payload, nlohmann::json::object());
    // The attempt that shutdown interrupted leaves no trace in the record: no retry is counted and
    // no last attempt is noted.
    EXPECT_EQ(r.retry_count, 0u);
    EXPECT_FALSE(r.last_attempt_at.has_value());
    // The result is collected over all records, so the test does not depend on the order in which
    // they are loaded.
    found |= r.id == unfinished_id;
  }
  EXPECT_TRUE(found);
  // The records are kept, not re-run, through the new run's own changes.
  auto manager = build(h.builder().with_lane("skill", lane_config(1), 4).with_storage(storage));
  ASSERT_TRUE(manager->start().ok());
  auto rx = *manager->submit("skill", succeeding());
  EXPECT_TRUE(outcome_of(rx).ok());
  // Read through a newly created storage, so that the check sees what is on disk and not what the
  // running queue's storage holds in memory. The two old records remain; the new command has left
  // none.
  EXPECT_EQ((*LocalStorage::create(dir.path()).value()->load_commands()).size(), 2u);
}

TEST(Queue, ReportsMetricsWithPercentiles) {
  Harness h;
  auto manager =
      build(h.builder().with_lane("l", lane_config(1), 1).with_metrics(QueueMetrics::local()));
  ASSERT_TRUE(manager->start().ok());
  // Each command takes 1 to 10 ms of controlled time.
  for (int ms = 1; ms <= 10; ++ms) {
    auto clock = h.clock;
    auto rx = *manager->submit(
        "l", std::make_shared<FnCommand>([clock, ms](const CancellationToken&) -> Outcome {
          // The command moves the clock itself, so its measured duration is exactly `ms` and real
          // scheduling delays do not show in the histogram.
          clock->advance(std::chrono::milliseconds(ms));
          return nlohmann::json(ms);
        }));
    // Waiting here keeps the commands from overlapping; an advance made by one would otherwise
    // count towards another's time as well.
    EXPECT_EQ(*outcome_of(rx).value(), ms);
  }
  auto failed = *manager->submit("l", failing());
  EXPECT_FALSE(outcome_of(failed).ok());
  h.next(kCommandFailed);
  MetricsSnapshot s = manager->metrics()->snapshot();
  EXPECT_EQ(s.counters.at(kMetricSubmitted), 11u);
  EXPECT_EQ(s.counters.at(kMetricStarted), 11u);
  EXPECT_EQ(s.counters.at(kMetricCompleted), 10u);
  EXPECT_EQ(s.counters.at(kMetricFailed), 1u);
  const HistogramStats& d = s.histograms.at(kMetricDurationMs);
  // Ten values for eleven runs: the failed command is not in the duration histogram, although it
  // is counted as started and has a wait time below.
  EXPECT_EQ(d.count, 10u);
  EXPECT_DOUBLE_EQ(d.min, 1);
  EXPECT_DOUBLE_EQ(d.max, 10);
  // The values are 1 to 10, so the mean is 55 / 10 = 5.5.
  EXPECT_DOUBLE_EQ(d.mean, 5.5);
  // The expected percentiles are the elements at zero-based position floor(q * 10) of the sorted
  // values: 0.5 gives position 5, which holds 6; 0.9 and 0.99 both give position 9, which holds
  // 10.
  EXPECT_DOUBLE_EQ(d.p50, 6);
  EXPECT_DOUBLE_EQ(d.p90, 10);
  EXPECT_DOUBLE_EQ(d.p99, 10);
  EXPECT_EQ(s.histograms.at(kMetricWaitMs).count, 11u);
}

TEST(Queue, ShutdownAnswersWaitingCommandsAndEndsOnceRunningOnesReturn) {
  Harness h;
  LaneConfig retrying = lane_config(1);
  // The clock is never advanced in this test, so the 10 s delay cannot pass and the failed command
  // is still waiting for its retry when shutdown begins.
  retrying.retry_policy = {10s, 10s, 1.0, 3};
  auto manager =
      build(h.builder().with_lane("run", lane_config(1), 1).with_lane("retry", retrying, 2));
  ASSERT_TRUE(manager->start().ok());
  CancellationToken release;
  // Ignoring cancellation keeps this command running through the shutdown, until the test releases
  // it; that is what lets the test observe the waiting.
  auto running = *manager->submit("run", blocking(release, /*honours_cancel=*/false));
  h.next(kCommandStarted);
  auto pending = *manager->submit("run", succeeding());
  auto retry_waiting = *manager->submit("retry", failing());
  h.next(kCommandRetry);

  std::atomic<bool> returned{false};
  // shutdown blocks until the running command returns, so it needs a thread of its own while the
  // test goes on to check the other outcomes.
  std::thread stopper([&] {
    EXPECT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
    returned = true;
  });
  // These two outcomes must arrive while shutdown is still waiting: the answers to commands that
  // are not running do not depend on the one that is.
  EXPECT_EQ(outcome_of(pending).error(), LaneError::shutdown_in_progress());
  EXPECT_EQ(outcome_of(retry_waiting).error(), LaneError::shutdown_in_progress());
  EXPECT_FALSE(returned.load());  // still waiting for the running command
  const auto released_at = std::chrono::steady_clock::now();
  release.cancel();
  stopper.join();
  // Measured in real time and well under the 10 s deadline, to show that shutdown is woken by the
  // command's return and does not sit out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, 2s);
  // The running command was already under way, so its submitter gets its real result and not
  // ShutdownInProgress.
  EXPECT_EQ(*outcome_of(running).value(), "released");
}

TEST(Queue, AnIdleQueueUsesNoCpu) {
  // Built without a ManualClock, so the queue uses the real clocks and any polling it did would
  // cost real CPU time.
  auto manager = QueueManagerBuilder(EventEmitter::create(10).value())
                     .with_lane("l", lane_config(), 1)
                     .build()
                     .value();
  ASSERT_TRUE(manager->start().ok());
  // One command goes through first, so the idle time measured is that of a queue which has been at
  // work and settled again.
  auto rx = *manager->submit("l", succeeding());
  EXPECT_TRUE(outcome_of(rx).ok());
  const auto cpu = [] {
    timespec ts{};
    // This clock sums the CPU time of all threads of the process, so a spinning worker or timer
    // thread would be seen too. One busy thread would use about 300 ms over the sleep, far above
    // the limit of 50.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  const auto before = cpu();
  // Measuring idleness needs real time to pass.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(cpu() - before, 50ms);
  const auto stop_started = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 1s);
}

TEST(Queue, ManyQueuesShutDownAtOnceWhileTheirWakeUpsArePending) {
  // Each queue waits on the shared timer for its retry to fall due; shutting them all down at once
  // cancels every wake-up together, the earliest among them included, while the timer thread
  // waits for it. The thread must go on safely (AddressSanitizer watches this).
  LaneConfig retrying = lane_config(1);
  // These queues run on real time, so the 2 s delay keeps the retries waiting while the hundred
  // queues are set up and shut down.
  retrying.retry_policy = {2s, 2s, 1.0, 3};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::unique_ptr<QueueManager>> managers;
    for (int i = 0; i < 100; ++i) {
      auto emitter = EventEmitter::create(10).value();
      // Subscribed before the submission, so that the retry event awaited below cannot be missed.
      LaneEventReceiver events = emitter->subscribe();
      managers.push_back(QueueManagerBuilder(emitter).with_lane("l", retrying, 1).build().value());
      ASSERT_TRUE(managers.back()->start().ok());
      auto rx = *managers.back()->submit("l", failing());
      for (;;) {
        auto got = events.recv(CancellationToken::none(), deadline_after(kPatience));
        ASSERT_TRUE(got.ok());
        if (got.value->key == kCommandRetry) break;
      }
    }
    // begin_shutdown does not wait, so the wake-ups are cancelled in quick succession; a full
    // shutdown per queue would spread them out.
    for (auto& m : managers) m->queue()->begin_shutdown();
    std::atomic<bool> woke{false};
    // A new timer firing shows that the shared timer thread still serves others after the
    // cancellations. `woke` is declared first and so outlives the timer whose callback writes to
    // it.
    platform::Timer wake = platform::Timer::after(1ms, [&] { woke = true; });
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!woke.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(woke.load());
    // A full shutdown after begin_shutdown must still succeed and wait for what remains.
    for (auto& m : managers) EXPECT_TRUE(m->shutdown(deadline_after(kPatience)).ok());
  }
}

// Turns each report into a text key with a count, so that a test can compare a whole map at once.
// The map is locked because reports may come from the queue's worker threads while the test reads
// it.
class CountingSink final : public TelemetrySink {
 public:
  void submitted(const std::string& lane) override { count("submitted " + lane); }
  void completed(const std::string& lane, double seconds) override {
    count("completed " + lane);
    if (seconds < 0) count("negative duration");
  }
  void failed(const std::string& lane) override { count("failed " + lane); }
  // Returns a copy made under the lock, so a caller can keep it as a snapshot while counting goes
  // on.
  std::map<std::string, int> counts() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }

 private:
  void count(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[what];
  }
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

TEST(Queue, TelemetryCountsRefusedSubmissionsAndOnlyFinalFailures) {
  // The sink is process-wide and only the first installation counts, so this test keeps one
  // for the process and compares counts before and after.
  static const std::shared_ptr<CountingSink> sink = [] {
    telemetry::record_submit("before");  // no sink yet: nothing happens, nothing fails
    auto s = std::make_shared<CountingSink>();
    EXPECT_TRUE(telemetry::install(s));
    return s;
  }();
  // A second installation reports false and leaves the first sink in place, which the counts below
  // confirm by arriving in `sink`.
  EXPECT_FALSE(telemetry::install(std::make_shared<CountingSink>()));
  const auto before = sink->counts();
  Harness h;
  LaneConfig retrying = lane_config();
  // A delay of zero lets the retry fall due without the controlled clock being moved.
  retrying.retry_policy = {0ms, 0ms, 1.0, 1};
  // Lane names of this test alone, since other tests' queues may still be winding down.
  auto manager = build(h.builder().with_lane("telemetry", retrying, 1));
  ASSERT_TRUE(manager->start().ok());
  EXPECT_FALSE(manager->submit("telemetry-missing", succeeding()).ok());
  auto ok = *manager->submit("telemetry", succeeding());
  EXPECT_TRUE(outcome_of(ok).ok());
  auto bad = *manager->submit("telemetry", failing());  // fails twice: counted once
  EXPECT_FALSE(outcome_of(bad).ok());
  h.next(kCommandFailed);
  std::map<std::string, int> counts;
  auto after = sink->counts();
  for (const auto& [what, n] : after) {
    // The sink lives as long as the process, so the earlier count is subtracted; a key not seen
    // before counts from 0.
    const int delta = n - (before.count(what) ? before.at(what) : 0);
    if (what.find("telemetry") != std::string::npos && delta != 0) counts[what] = delta;
  }
  // The refused submission to the missing lane is counted as submitted under the name asked for,
  // but not as failed. The failing command ran twice and still counts as one submission and one
  // failure.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"submitted telemetry-missing", 1},
                                                {"submitted telemetry", 2},
                                                {"completed telemetry", 1},
                                                {"failed telemetry", 1}}));
}

TEST(Queue, EveryCommandGetsOneOutcomeUnderLoad) {
  // Real clocks and real contention: four lanes fed by four threads, every third command failing
  // once and then succeeding on its retry, every seventh failing for good.
  auto emitter = EventEmitter::create(16).value();
  QueueManagerBuilder builder(emitter);
  const char* lanes[] = {"a", "b", "c", "d"};
  for (int i = 0; i < 4; ++i) {
    // The lanes allow 1, 2, 3 and 4 running commands, so the load meets both strict serial lanes
    // and wider ones.
    LaneConfig config = lane_config(static_cast<std::size_t>(i) + 1);
    config.timeout = 10s;
    config.retry_policy = {1ms, 1ms, 1.0, 1};
    builder.with_lane(lanes[i], config, static_cast<std::uint8_t>(i));
  }
  // Room for far more letters than the 288 expected, so that none is dropped for space and the
  // final count can be exact.
  builder.with_dlq(10000).with_metrics(QueueMetrics::local());
  auto manager = build(std::move(builder));
  ASSERT_TRUE(manager->start().ok());
  auto slow_listener = emitter->subscribe();  // never reads: it lags, the queue does not wait
  constexpr int kPerThread = 500;
  std::atomic<int> succeeded{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads are starting; the
    // rest is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      std::vector<platform::OneshotReceiver<Outcome>> rxs;
      for (int i = 0; i < kPerThread; ++i) {
        std::shared_ptr<Command> command;
        // Tested before the multiples of 3, so a number divisible by both, such as 21, fails for
        // good.
        if (i % 7 == 0) {
          command = failing();
        } else if (i % 3 == 0) {
          auto failed_once = std::make_shared<std::atomic<bool>>(false);
          command = std::make_shared<FnCommand>([failed_once](const CancellationToken&) -> Outcome {
            // exchange returns the old value: false on the first run, which fails, and true on the
            // retry, which succeeds. The flag belongs to this one command, and its runs may be on
            // different threads.
            if (!failed_once->exchange(true)) return LaneError::command_error("once");
            return nlohmann::json(1);
          });
        } else {
          command = succeeding();
        }
        // Each thread goes round the lanes from a different starting point, so every lane is fed
        // by all four threads at once.
        rxs.push_back(*manager->submit(lanes[(t + i) % 4], command));
      }
      for (auto& rx : rxs) {
        Outcome o = outcome_of(rx);
        (o.ok() ? succeeded : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Counts the multiples of 7 from 0 to 499 by rounding up: (500 + 6) / 7 = 72 for each thread,
  // 288 in all, which leaves 2000 - 288 = 1712 successes.
  const int for_good = 4 * ((kPerThread + 6) / 7);
  EXPECT_EQ(failed.load(), for_good);
  EXPECT_EQ(succeeded.load(), 4 * kPerThread - for_good);
  EXPECT_EQ(manager->dead_letters().size(), static_cast<std::size_t>(for_good));
  ASSERT_TRUE(manager->shutdown(deadline_after(kPatience)).ok());
  QueueStats stats = manager->stats();
  EXPECT_EQ(stats.total_pending, 0u);
  EXPECT_EQ(stats.total_active, 0u);
  // Retries go back to their lanes without counting as new submissions, so the total is the 2000
  // commands submitted.
  EXPECT_EQ(manager->metrics()->snapshot().counters.at(kMetricSubmitted), 4u * kPerThread);
}

TEST(Queue, AThrowingCommandFailsWithItsMessage) {
  Harness h;
  auto manager = build(h.builder().with_lane("l", lane_config(), 1));
  ASSERT_TRUE(manager->start().ok());
  auto rx =
      *manager->submit("l", std::make_shared<FnCommand>([](const CancellationToken&) -> Outcome {
                         // An exception leaving execute must not end the worker thread or leave
                         // the submitter waiting: it becomes a command error carrying the text of
                         // what().
                         throw std::runtime_error("bad input");
                       }));
  EXPECT_EQ(outcome_of(rx).error().message(), "Command execution error: bad input");
}

}  // namespace
}  // namespace kelvra::lane
