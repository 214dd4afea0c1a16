/*
 * Checks the text and hash helpers against tables of fixed values, then the scheduler through its
 * public calls. Most scheduler tests share a manual clock with it, so hours pass in one step, and
 * call tick directly to have fires waiting by the time it returns. The ticker test instead lets
 * the timer do the work and therefore waits in real time. Task ids are random, so expectations use
 * the ids returned by create_task or recompute the jitter from them.
 */
#include "core/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/clock.hpp"

namespace kelvra::core::scheduler {
namespace {

using std::chrono::seconds;

// Returned as the manual type so that a test can advance it; the scheduler takes the same object
// as a const Clock.
std::shared_ptr<platform::ManualClock> manual_clock() {
  return std::make_shared<platform::ManualClock>();
}

// Covers both ways to fail on size: the digits alone can pass 64 bits, or they can fit while the
// product with the unit does not. "0s" parses here, and it is create_task that refuses a zero
// interval.
TEST(ParseInterval, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  };
  const Case cases[] = {
      {"30s", 30},
      {"5m", 300},
      {"2h", 7200},
      {"1d", 86400},
      {"+5m", 300},
      {"0s", 0},
      {"5", std::nullopt},
      {"m", std::nullopt},
      {"5x", std::nullopt},
      {"5M", std::nullopt},
      {"-5m", std::nullopt},
      {"+m", std::nullopt},
      {"5 m", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999s", std::nullopt},  // beyond 64 bits
      {"9999999999999999999d", std::nullopt},   // the product is beyond the clock
  };
  for (const auto& c : cases) {
    auto got = parse_interval(c.text);
    if (c.secs) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->count(), *c.secs) << c.text;
    } else {
      // The non-ASCII row ends in a byte that matches no unit letter, so it is refused before its
      // digits are looked at.
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// The rows fix the order of the rules: a leading interval wins over a later "every", the last
// valid "every" wins over earlier ones, and "every day" is plain text because "day" does not
// parse. In the padded row the first word ends in the unit letter d, but its other letters are no
// digits.
TEST(ParseLoopArgs, Table) {
  struct Case {
    const char* text;
    int64_t secs;
    const char* prompt;
  };
  const Case cases[] = {
      {"5m check the deployment status", 300, "check the deployment status"},
      {"monitor memory usage every 2h", 7200, "monitor memory usage"},
      {"check the build", 600, "check the build"},
      {"5m", 600, "5m"},
      {"check every day", 600, "check every day"},
      {"a every 5m b every 1h", 3600, "a every 5m b"},
      {"5m every 1h", 300, "every 1h"},
      {"check every 5m please", 300, "check"},
      {"  padded   every 30s ", 30, "padded"},
  };
  for (const auto& c : cases) {
    auto [interval, prompt] = parse_loop_args(c.text);
    EXPECT_EQ(interval.count(), c.secs) << c.text;
    EXPECT_EQ(prompt, c.prompt) << c.text;
  }
}

// Smaller units vanish once a larger one shows: 61 prints as "1m" and 86430 as "1d".
TEST(FormatDuration, Table) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "now"},      {45, "45s"},   {60, "1m"},    {61, "1m"},
      {3660, "1h 1m"}, {86400, "1d"}, {86430, "1d"}, {90061, "1d 1h 1m"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(SipHash, MatchesTheReferenceVectors) {
  // The reference SipHash-2-4 vectors: key 00..0f, messages 00..(n-1).
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The lengths 0, 15 and 63 cover a message with only the closing word, one full word plus seven
  // leftover bytes, and seven full words plus seven.
  std::string msg;
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0x726fdb47dd0e0e31ULL);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0xa129ca6149be45e5ULL);
  for (int i = 15; i < 63; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash(msg, k0, k1, 2, 4), 0x958a324ceb064572ULL);
}

TEST(SipHash, OneThreeWithAZeroKeyOverATextAndItsEndMarker) {
  // Values of a standard SipHash-1-3 hasher with a zero key fed each text and then 0xFF.
  const std::pair<const char*, uint64_t> cases[] = {
      {"a1b2c3d4", 9510366741574242762ULL}, {"00000000", 2852165383030167702ULL},
      {"ffffffff", 8898017795291231414ULL}, {"deadbeef", 11215715748746730848ULL},
      {"", 3476900567878811119ULL},
  };
  for (const auto& [id, want] : cases) {
    // The marker byte is appended here by hand because siphash takes raw bytes; compute_jitter
    // adds it itself. The empty text therefore hashes one byte, not none.
    EXPECT_EQ(siphash(std::string(id) + "\xff", 0, 0, 1, 3), want) << id;
  }
  // 9510366741574242762 % 1000 = 762: 7.62 % of three hours, truncated.
  EXPECT_EQ(compute_jitter("a1b2c3d4", seconds(3 * 3600)), 822u);
}

// The same id and interval must give the same jitter on each call, since the listing test
// recomputes it to predict fire times.
TEST(ComputeJitter, BoundedAndStable) {
  for (const char* id : {"a1b2c3d4", "00000000", "ffffffff", "deadbeef"}) {
    // The largest share, 0.0999, gives 0.999 s here, which is cut to 0 whatever the id.
    EXPECT_EQ(compute_jitter(id, seconds(10)), 0u) << id;  // under 10 % of 10 s
    const uint64_t j = compute_jitter(id, seconds(3 * 3600));
    // Without the cap three hours could give up to 1078 s.
    EXPECT_LE(j, 900u) << id;
    EXPECT_EQ(j, compute_jitter(id, seconds(3 * 3600))) << id;
    // Over 100 days even a share of 0.0002 comes to 1728 s, so the cap decides for nearly every
    // hash.
    EXPECT_LE(compute_jitter(id, seconds(100 * 86400)), 900u) << id;
    EXPECT_EQ(compute_jitter(id, seconds(0)), 0u);
  }
  std::printf("jitter of a1b2c3d4 over 3h: %llu s\n",
              static_cast<unsigned long long>(compute_jitter("a1b2c3d4", seconds(3 * 3600))));
}

// The intervals go down from the largest count of seconds to 400 years. All are positive, so they
// pass the zero check and reach the one for room on the clock.
TEST(CronScheduler, AnIntervalWhoseFireTimeCannotBeRepresentedIsRefused) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  for (seconds interval :
       {seconds::max(), seconds(seconds::max().count() / 2), seconds(int64_t{400} * 365 * 86400)}) {
    auto refused = scheduler->create_task("far", interval, true);
    ASSERT_FALSE(refused.ok()) << interval.count();
    EXPECT_EQ(refused.error().display(), "interval is too large");
  }
  EXPECT_TRUE(scheduler->list_tasks().empty());
  // A century still fits, and lists as given.
  const seconds century(int64_t{100} * 365 * 86400);
  ASSERT_TRUE(scheduler->create_task("slow", century, true).ok());
  ASSERT_EQ(scheduler->list_tasks().size(), 1u);
  EXPECT_EQ(scheduler->list_tasks()[0].interval_secs, static_cast<uint64_t>(century.count()));
  // The clock has not moved since the task was made. A fire time that had wrapped into the past
  // would show up as a fire here.
  scheduler->tick();
  EXPECT_FALSE(fires.try_recv().has_value());
}

TEST(CronScheduler, CreateListCancelAndTheTaskLimit) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  auto zero = scheduler->create_task("p", seconds(0), true);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().display(), "interval must be greater than zero");

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMaxTasks; ++i) {
    auto id = scheduler->create_task(std::string("p").append(std::to_string(i)), seconds(60), true);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(id.value().size(), 8u);
    // The first eight characters of a UUID come before its first dash, so only hex digits can
    // appear.
    EXPECT_EQ(id.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    ids.push_back(id.value());
  }
  auto over = scheduler->create_task("one too many", seconds(60), true);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().display(),
            "maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
  EXPECT_EQ(scheduler->list_tasks().size(), kMaxTasks);

  EXPECT_FALSE(scheduler->cancel_task("nope"));
  // Seven of the eight characters are not enough: ids must match in full.
  EXPECT_FALSE(scheduler->cancel_task(ids[0].substr(0, 7)));
  EXPECT_EQ(scheduler->list_tasks().size(), kMaxTasks);
  EXPECT_TRUE(scheduler->cancel_task(ids[0]));
  // Cancelling one task frees exactly the place this one needs.
  EXPECT_TRUE(scheduler->create_task("again", seconds(60), true).ok());

  auto list = scheduler->list_tasks();
  // The order comes from the map's keys, and as ids are unique each must be strictly greater than
  // the one before.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].id, list[i].id);
  for (const auto& info : list) {
    EXPECT_EQ(info.interval_secs, 60u);
    // The clock stands still throughout, so the time left is the full first wait: 60 s plus a
    // jitter of 0 to 5 s, depending on the id.
    EXPECT_EQ(info.next_fire_in_secs, 60u + compute_jitter(info.id, seconds(60)));
  }
}

// Ten seconds carry no jitter, so the recurring task is due at exactly each step of the clock. The
// one-shot task's 20 s may gain one second, which makes it due on the first or second step of the
// long idle stretch.
TEST(CronScheduler, FiresOnTheClockOncePerWaitingFire) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  const std::string every = scheduler->create_task("recurring", seconds(10), true).value();
  const std::string once = scheduler->create_task("once", seconds(20), false).value();

  scheduler->tick();
  EXPECT_FALSE(fires.try_recv());  // nothing fires at once

  clock->advance(seconds(10));
  scheduler->tick();
  auto got = fires.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (ScheduledFire{every, "recurring"}));

  // The host stays idle for a long time: each due task waits once, however many ticks pass.
  for (int i = 0; i < 30; ++i) {
    clock->advance(seconds(10));
    scheduler->tick();
  }
  // Both fires may come from the same tick, which goes through tasks in id order. The ids are
  // random, so the test compares them as a set.
  got = fires.drain();
  ASSERT_EQ(got.size(), 2u);
  std::set<std::string> fired = {got[0].task_id, got[1].task_id};
  EXPECT_EQ(fired, (std::set<std::string>{every, once}));

  // The one-shot task is gone; the recurring one fired twice and fires again once taken.
  auto list = scheduler->list_tasks();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, every);
  // The task came due 31 times, but 29 of those folded into the fire that was already waiting.
  EXPECT_EQ(list[0].fire_count, 2u);
  clock->advance(seconds(10));
  scheduler->tick();
  // Draining cleared the waiting id, which is what lets this tick post again.
  EXPECT_EQ(fires.drain().size(), 1u);

  // A cancelled task fires no more.
  EXPECT_TRUE(scheduler->cancel_task(every));
  clock->advance(seconds(10));
  scheduler->tick();
  EXPECT_TRUE(fires.drain().empty());
}

// One jump of the clock covers the whole lifetime, so the missed hours give a single fire. The age
// then equals the lifetime exactly, which already counts as over, and the task is removed after
// that last fire.
TEST(CronScheduler, RecurringTasksEndAfterTheirLifetime) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  const std::string id = scheduler->create_task("old", seconds(3600), true).value();
  clock->advance(kRecurringLifetime);
  scheduler->tick();
  auto got = fires.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task_id, id);
  EXPECT_TRUE(scheduler->list_tasks().empty());
}

// The fires come from the shared timer here, so the test waits for them with real deadlines, while
// due times still follow the manual clock.
TEST(CronScheduler, TheTickerFiresOnItsClockAndStopsWithTheScheduler) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  CronScheduler::start(scheduler);
  CronScheduler::start(scheduler);  // a second start does nothing
  // Start found no tasks and armed nothing, so this call arms the first tick. A one-second
  // interval has no jitter, which puts the task's due time and the tick at the same moment.
  const std::string id = scheduler->create_task("soon", seconds(1), true).value();
  EXPECT_TRUE(scheduler->ticking());
  // Short of a tick period nothing is looked at; the tick at the period finds the task due.
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_TRUE(scheduler->ticking());
  EXPECT_FALSE(fires.try_recv());
  clock->advance(std::chrono::milliseconds(1));
  const auto start = platform::Clock::now();
  auto fire =
      fires.recv(platform::CancellationToken::none(), platform::deadline_after(seconds(10)));
  ASSERT_TRUE(fire);
  EXPECT_EQ(fire->task_id, id);
  // The next tick is armed again once the clock reaches it.
  while (!fires.try_recv()) {
    // The loop keeps advancing because a single step could come before the timer callback has
    // armed its next tick. The real-time limit ends the test if no fire ever comes.
    ASSERT_LT(platform::Clock::now() - start, seconds(10));
    clock->advance(seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  scheduler.reset();
  // With the scheduler gone the channel closes: a wait ends at once instead of hanging, and the
  // clock moving on wakes nothing.
  clock->advance(seconds(3600));
  auto after =
      fires.recv(platform::CancellationToken::none(), platform::deadline_after(seconds(10)));
  // Fires posted before the reset may still be queued, so they are taken first; the wait that
  // finds nothing is the one that matters.
  while (after)
    after = fires.recv(platform::CancellationToken::none(), platform::deadline_after(seconds(10)));
  // Nine seconds is less than one full deadline, so a wait that ended by timing out would fail
  // here.
  EXPECT_LT(platform::Clock::now() - start, seconds(9));
}

// Uses the default clock with intervals of a minute, far longer than the test should take, so
// tasks leave only by being cancelled.
TEST(CronScheduler, TicksAreArmedOnlyWhileAStartedSchedulerHasTasks) {
  auto [scheduler, fires] = CronScheduler::create();
  const std::string early = scheduler->create_task("before start", seconds(60), true).value();
  EXPECT_FALSE(scheduler->ticking());  // not started
  ASSERT_TRUE(scheduler->cancel_task(early));
  CronScheduler::start(scheduler);
  EXPECT_FALSE(scheduler->ticking());  // started, but nothing to look at
  const std::string a = scheduler->create_task("a", seconds(60), true).value();
  EXPECT_TRUE(scheduler->ticking());
  const std::string b = scheduler->create_task("b", seconds(60), false).value();
  ASSERT_TRUE(scheduler->cancel_task(a));
  // One task remains, and a one-shot task keeps the ticks going just as a recurring one does.
  EXPECT_TRUE(scheduler->ticking());
  ASSERT_TRUE(scheduler->cancel_task(b));
  EXPECT_FALSE(scheduler->ticking());
}

// Four threads create, list and cancel while a fifth advances the clock and ticks, so the
// scheduler's lock is contended from all sides. Start is not called, so the ticks come only from
// that fifth thread.
TEST(CronScheduler, ConcurrentCallersAndTicks) {
  const auto clock = manual_clock();
  auto [scheduler, fires] = CronScheduler::create(clock);
  std::atomic<bool> stop{false};
  // The thread captures its own copy of the shared handle under a new name.
  std::thread ticker([&, s = scheduler] {
    while (!stop) {
      clock->advance(seconds(1));
      s->tick();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, s = scheduler] {
      for (int i = 0; i < 100; ++i) {
        // Far more tasks are requested than the limit allows, so a refusal is expected and the id
        // is used only on success. Even rounds make recurring tasks, odd ones one-shot tasks that
        // a tick can remove.
        auto id = s->create_task("p", seconds(1), i % 2 == 0);
        (void)s->list_tasks();
        // The result is ignored, because a tick may already have removed a one-shot task.
        if (id.ok() && i % 3 == 0) s->cancel_task(id.value());
      }
    });
  }
  // Callers are joined before the ticker is told to stop, so ticks go on for as long as they work.
  for (auto& c : callers) c.join();
  stop = true;
  ticker.join();
  (void)fires.drain();
  // How many tasks remain depends on how the threads interleaved, so only the limit can be
  // checked.
  EXPECT_LE(scheduler->list_tasks().size(), kMaxTasks);
}

}  // namespace
}  // namespace kelvra::core::scheduler
