#include "platform/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.hpp"
#include "platform/clock.hpp"
#include "platform/internal/runtime_limits.hpp"
#include "platform/log.hpp"
#include "platform/timer.hpp"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(Runtime, TasksReturnValuesNothingOrTheirOwnResult) {
  auto value = spawn([] { return 42; });
  auto with_token = spawn([](CancellationToken token) { return token.is_cancelled() ? 0 : 7; });
  auto nothing = spawn([] {});
  auto own_ok = spawn([]() -> Result<std::string> { return std::string("fine"); });
  auto own_error = spawn([]() -> Result<int> { return Error("bad input").context("Parsing"); });
  auto moved_only = spawn([] { return std::make_unique<int>(5); });

  EXPECT_EQ(*value.join(), 42);
  EXPECT_EQ(*with_token.join(), 7);
  EXPECT_TRUE(nothing.join().ok());
  EXPECT_EQ(*own_ok.join(), "fine");
  auto failed = own_error.join();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "Parsing: bad input")
      << "a task's own error comes back as is";
  EXPECT_EQ(**moved_only.join(), 5);
  EXPECT_EQ(value.join().error().message(), kJoinNoResult) << "a result is taken once";
}

TEST(Runtime, ExceptionInATaskBecomesAnErrorOnJoin) {
  struct Case {
    std::function<int()> fn;
    std::string display;
  };
  std::vector<Case> cases = {
      {[]() -> int { throw std::runtime_error("boom"); }, "Task failed: boom"},
      {[]() -> int { throw 17; }, "Task failed: unknown exception"},
  };
  for (auto& c : cases) {
    auto task = spawn(c.fn);
    auto result = task.join(CancellationToken::none(), deadline_after(30s));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().display(), c.display);
  }
  // The worker that ran them is still serving.
  EXPECT_EQ(*spawn([] { return 1; }).join(), 1);
}

TEST(Runtime, WorkerThreadsCarryTheirName) {
  auto names = spawn([] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string from_proc;
    std::getline(comm, from_proc);
    return std::make_pair(std::string(buf), from_proc);
  });
  auto got = names.join(CancellationToken::none(), deadline_after(30s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first, "kelvra-code-wor");
  EXPECT_EQ(got->second, "kelvra-code-wor");
  EXPECT_TRUE(*spawn([] { return Runtime::on_worker_thread(); }).join());
  EXPECT_FALSE(Runtime::on_worker_thread());
}

TEST(Runtime, ResultTakenTellsTheTasksOwnTimeOutFromTheWaits) {
  // Both errors are kTimedOut with the same text: only the handle says which one it was.
  auto [tx, rx] = oneshot<int>();
  auto own = spawn([rx = std::move(rx)]() mutable -> Status {
    (void)rx.recv(CancellationToken::none(), deadline_after(60s));
    return Error(ErrorKind::kTimedOut, kJoinTimedOut);
  });
  auto waited = own.join(CancellationToken::none(), deadline_after(1ms));
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().kind(), ErrorKind::kTimedOut);
  EXPECT_FALSE(own.result_taken());
  ASSERT_TRUE(tx.send(1));
  auto given = own.join();
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().kind(), ErrorKind::kTimedOut);
  EXPECT_TRUE(own.result_taken());
  EXPECT_FALSE(Task<void>().result_taken());
}

TEST(Runtime, JoinEndsOnDeadlineOrCancelAndCanBeRetried) {
  auto [tx, rx] = oneshot<int>();
  auto task = spawn([rx = std::move(rx)]() mutable {
    auto got = rx.recv(CancellationToken::none(), deadline_after(60s));
    return got.ok() ? *got.value : -1;
  });

  auto timed = task.join(CancellationToken::none(), deadline_after(50ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().message(), kJoinTimedOut);
  EXPECT_EQ(timed.error().kind(), ErrorKind::kTimedOut);

  CancellationToken caller;
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    caller.cancel();
  });
  auto cancelled = task.join(caller);
  double latency = ms_since(start) - 50;
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), kJoinCancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
  std::printf("join woke %.2f ms after cancel\n", latency);
  EXPECT_LT(latency, 2000);
  EXPECT_FALSE(task.is_finished());

  ASSERT_TRUE(tx.send(9).ok());
  EXPECT_EQ(*task.join(CancellationToken::none(), deadline_after(30s)), 9);
  EXPECT_TRUE(task.is_finished());
}

// A join that gives up waiting marks its error so; a task's own error with the same kind and
// words is not, and join_by, which branches on the mark, hands it back as the task's.
TEST(Runtime, AJoinThatGaveUpIsMarkedAndATasksLookalikeIsItsOwn) {
  const Error lookalike(ErrorKind::kCancelled, kJoinCancelled);
  CancellationToken gone;
  gone.cancel();
  {
    auto [tx, rx] = oneshot<int>();
    auto task = spawn([rx = std::move(rx), lookalike]() mutable -> Status {
      (void)rx.recv(CancellationToken::none(), deadline_after(60s));
      return lookalike;
    });
    auto cancelled = task.join(gone);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().has_mark(kJoinGaveUp));
    EXPECT_EQ(cancelled.error().message(), lookalike.message());
    auto timed = task.join(CancellationToken::none(), deadline_after(1ms));
    ASSERT_FALSE(timed.ok());
    EXPECT_TRUE(timed.error().is(ErrorKind::kTimedOut) && timed.error().has_mark(kJoinGaveUp));
    ASSERT_TRUE(tx.send(1).ok());
    auto own = task.join();
    ASSERT_FALSE(own.ok());
    EXPECT_EQ(own.error(), lookalike);
    EXPECT_FALSE(own.error().has_mark(kJoinGaveUp));
  }
  {
    TaskSet<void> set;
    CancellationToken release;
    set.spawn([release] { release.wait(deadline_after(60s)); });
    auto next = set.join_next(gone);
    ASSERT_TRUE(next.has_value() && !next->ok());
    EXPECT_TRUE(next->error().has_mark(kJoinGaveUp));
    auto all = set.join_all(gone);
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(all.error().has_mark(kJoinGaveUp));
    release.cancel();
    ASSERT_TRUE(set.join_all(CancellationToken::none(), deadline_after(30s)).ok());
  }
  // On a manual clock: the lookalike comes back as it is, before the due time and when the
  // clock gets there as the task ends; a wait that runs out is the join's time-out. Never the
  // "no result" of a join that took the result and then took the task for still running.
  for (int round = 0; round < 100; ++round) {
    ManualClock clock;
    const Clock::time_point due = clock.current() + 1s;
    CancellationToken go;
    auto task = spawn([go, lookalike]() -> Status {
      go.wait(deadline_after(60s));
      return lookalike;
    });
    std::thread racer([&clock, go, round] {
      if (round % 2 == 0) go.cancel();
      clock.advance(1s);
      go.cancel();
    });
    auto joined = task.join_by(clock, due);
    racer.join();
    ASSERT_FALSE(joined.ok());
    if (joined.error().has_mark(kJoinGaveUp)) {
      EXPECT_EQ(joined.error().message(), kJoinTimedOut);
      EXPECT_EQ(task.join().error(), lookalike);
    } else {
      EXPECT_EQ(joined.error(), lookalike) << joined.error().display();
    }
  }
  auto [tx, rx] = oneshot<int>();
  auto quick = spawn([rx = std::move(rx), lookalike]() mutable -> Status {
    (void)rx.recv(CancellationToken::none(), deadline_after(60s));
    return lookalike;
  });
  ManualClock clock;
  ASSERT_TRUE(tx.send(1).ok());
  auto before_due = quick.join_by(clock, clock.current() + 1s);
  ASSERT_FALSE(before_due.ok());
  EXPECT_EQ(before_due.error(), lookalike);
}

TEST(Runtime, AShortWaitWithoutSleepingSaysWhetherTheTaskIsDone) {
  auto [tx, rx] = oneshot<int>();
  auto task = spawn([rx = std::move(rx)]() mutable {
    auto got = rx.recv(CancellationToken::none(), deadline_after(60s));
    return got.ok() ? *got.value : -1;
  });
  const auto start = Clock::now();
  EXPECT_FALSE(task.finishes_within(2ms)) << "a task still waiting is not done";
  EXPECT_GE(ms_since(start), 2.0) << "the whole budget is waited";
  EXPECT_LT(ms_since(start), 2000.0);
  ASSERT_TRUE(tx.send(9).ok());
  EXPECT_TRUE(task.finishes_within(30s));
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(*task.join(), 9);
  EXPECT_FALSE(Task<int>().finishes_within(1ms)) << "an empty handle has nothing to wait for";
}

TEST(Runtime, AbortCancelsTheTaskTokenAndParentsReachIt) {
  CancellationToken parent;
  auto [started_tx, started_rx] = unbounded<int>();
  auto waiter = [tx = started_tx](CancellationToken token) mutable {
    tx.send(1);
    return token.wait(deadline_after(60s));
  };
  auto by_abort = spawn(waiter);
  auto by_parent = spawn(waiter, parent);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(started_rx.recv(CancellationToken::none(), deadline_after(30s)).ok());
  }

  auto start = Clock::now();
  by_abort.abort();
  parent.cancel();
  EXPECT_TRUE(*by_abort.join(CancellationToken::none(), deadline_after(30s)));
  EXPECT_TRUE(*by_parent.join(CancellationToken::none(), deadline_after(30s)));
  std::printf("aborted tasks finished in %.2f ms\n", ms_since(start));
  EXPECT_LT(ms_since(start), 2000);
}

TEST(Runtime, TaskWithAnAlreadyCancelledParentDoesNotRun) {
  CancellationToken parent;
  parent.cancel();
  std::atomic<bool> ran{false};
  auto task = spawn([&] { ran = true; }, parent);
  auto result = task.join(CancellationToken::none(), deadline_after(30s));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kTaskNotStarted);
  EXPECT_FALSE(ran);
}

TEST(Runtime, DroppingOrDetachingATaskLetsItRunToTheEnd) {
  auto [done_tx, done_rx] = unbounded<int>();
  std::vector<OneshotSender<int>> go;
  for (int i = 0; i < 2; ++i) {
    auto [go_tx, go_rx] = oneshot<int>();
    go.push_back(std::move(go_tx));
    auto task =
        spawn([i, done_tx = done_tx, go_rx = std::move(go_rx)](CancellationToken token) mutable {
          go_rx.recv(token, deadline_after(30s));
          if (!token.is_cancelled()) done_tx.send(i);
        });
    if (i == 1) task.detach();  // i == 0 is simply dropped
  }
  for (auto& g : go) ASSERT_TRUE(g.send(0).ok());
  int seen = 0;
  for (int k = 0; k < 2; ++k) {
    auto got = done_rx.recv(CancellationToken::none(), deadline_after(30s));
    ASSERT_TRUE(got.ok()) << to_string(got.status);
    seen |= 1 << *got.value;
  }
  EXPECT_EQ(seen, 3) << "neither dropping nor detaching the handle cancels the task";
}

// A task that joins a task it spawned: with a fixed pool of 2 x CPUs this deadlocks as soon as
// every worker holds a parent waiting for a queued child.
int nested(int depth) {
  if (depth == 0) return 1;
  auto child = spawn([depth] { return nested(depth - 1); });
  auto r = child.join(CancellationToken::none(), deadline_after(60s));
  return r.ok() ? *r + 1 : -1000;
}

TEST(Runtime, TasksWaitingOnTasksNeverStarveThePool) {
  const std::size_t core = Runtime::get().stats().core_threads;
  const int parents = static_cast<int>(core) * 4;
  std::vector<Task<int>> tasks;
  for (int i = 0; i < parents; ++i) tasks.push_back(spawn([] { return nested(3); }));
  for (auto& t : tasks) {
    auto r = t.join(CancellationToken::none(), deadline_after(60s));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, 4);
  }
}

TEST(Runtime, TasksWaitingOnChannelsFedByLaterTasksNeverStarveThePool) {
  const std::size_t core = Runtime::get().stats().core_threads;
  const int pairs = static_cast<int>(core) * 3;
  std::vector<Task<int>> consumers;
  std::vector<Sender<int>> senders;
  for (int i = 0; i < pairs; ++i) {
    auto [tx, rx] = bounded<int>(1);
    senders.push_back(std::move(tx));
    consumers.push_back(spawn([rx = std::move(rx)]() mutable {
      auto got = rx.recv(CancellationToken::none(), deadline_after(60s));
      return got.ok() ? *got.value : -1;
    }));
  }
  // Every consumer may now hold a worker; the producers are queued behind them.
  for (int i = 0; i < pairs; ++i) {
    spawn([i, tx = std::move(senders[i])]() mutable { tx.send(i); }).detach();
  }
  for (int i = 0; i < pairs; ++i) {
    auto r = consumers[i].join(CancellationToken::none(), deadline_after(60s));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(*r, i);
  }
  EXPECT_GT(Runtime::get().stats().threads, core) << "the pool grew past its core threads";
}

TEST(Runtime, ExtraThreadsRetireWhenIdle) {
  Runtime& rt = Runtime::get();
  const std::size_t core = rt.stats().core_threads;
  EXPECT_EQ(rt.idle_retire_after(), Runtime::kIdleRetireAfter);
  // Shortened, so that the wait below is for the pool, not for the default's three seconds.
  rt.set_idle_retire_after(100ms);
  {
    CancellationToken release;
    TaskSet<bool> blockers;
    for (std::size_t i = 0; i < core + 8; ++i) {
      blockers.spawn([release] { return release.wait(deadline_after(60s)); });
    }
    auto deadline = deadline_after(30s);
    while (rt.stats().threads < core + 8 && !deadline_passed(deadline)) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(rt.stats().threads, core + 8);
    release.cancel();
    ASSERT_TRUE(blockers.join_all(CancellationToken::none(), deadline_after(30s)).ok());
  }
  auto start = Clock::now();
  auto deadline = deadline_after(30s);
  while (rt.stats().threads > core && !deadline_passed(deadline)) {
    std::this_thread::sleep_for(50ms);
  }
  std::printf("extra threads retired after %.0f ms\n", ms_since(start));
  EXPECT_EQ(rt.stats().threads, core);
  rt.set_idle_retire_after(Runtime::kIdleRetireAfter);
}

TEST(Runtime, AFullPoolQueuesWorkAndSaysSoOnce) {
  Runtime& rt = Runtime::get();
  const std::size_t limit_before = internal::pool_max_threads();
  EXPECT_EQ(limit_before, rt.stats().core_threads + Runtime::kMaxExtraThreads);
  // A pool no larger than the threads it has now, every one of them held by a job.
  const std::size_t threads = rt.stats().threads;
  internal::set_pool_limits_for_testing(threads, 50ms);
  LogCapture logs(Level::kWarn);
  CancellationToken release;
  std::atomic<std::size_t> held{0};
  std::vector<Task<void>> holders;
  for (std::size_t i = 0; i < threads; ++i) {
    holders.push_back(spawn([&held, release] {
      ++held;
      (void)release.wait(deadline_after(10s));
    }));
  }
  const auto until = Clock::now() + 10s;
  while (held < threads && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(held.load(), threads);
  // Work beyond the pool's size waits for a thread instead of getting one, and is reported.
  std::vector<Task<int>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(spawn([i] { return i; }));
  std::vector<LogRecord> warned;
  while (Clock::now() < until) {
    warned = logs.records();
    if (!warned.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rt.stats().threads, threads);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "kelvra_code_platform::runtime");
  const std::string& text = warned[0].message;
  // The watch looks once the oldest job has waited its time. On a loaded machine that can come
  // before this thread has queued all three, so the count it names is between one and three
  // (plus any job the runtime queued for itself meanwhile); what matters is that it names a wait.
  const std::string head =
      "kelvra-code-worker pool is full (" + std::to_string(threads) + " threads): ";
  const std::size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t jobs = std::strtoul(text.c_str() + at + head.size(), nullptr, 10);
  EXPECT_GE(jobs, 1u) << text;
  EXPECT_NE(text.find(" jobs have waited ", at + head.size()), std::string::npos) << text;
  EXPECT_NE(text.find("KELVRA_CODE_MAX_BLOCKING_THREADS"), std::string::npos) << text;
  release.cancel();
  for (auto& t : holders) EXPECT_TRUE(t.join().ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*waiting[static_cast<std::size_t>(i)].join(), i);
  EXPECT_EQ(logs.records().size(), 1u);  // once for the whole wait
  internal::set_pool_limits_for_testing(limit_before, 3000ms);
}

TEST(Runtime, ATrickleOfShortJobsLetsTheThreadsOfABurstRetire) {
  // Idle workers take work last idle, first served: the few that a trickle keeps busy serve it,
  // and the rest of a burst's threads retire as in a quiet pool. (Handed round in turn, a job
  // every millisecond kept every one of them from ever being idle for its time.)
  Runtime& rt = Runtime::get();
  const std::size_t core = rt.stats().core_threads;
  rt.set_idle_retire_after(200ms);
  {
    CancellationToken release;
    TaskSet<bool> blockers;
    for (std::size_t i = 0; i < core + 32; ++i) {
      blockers.spawn([release] { return release.wait(deadline_after(60s)); });
    }
    const auto grown = deadline_after(30s);
    while (rt.stats().threads < core + 32 && !deadline_passed(grown)) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(rt.stats().threads, core + 32);
    release.cancel();
    ASSERT_TRUE(blockers.join_all(CancellationToken::none(), deadline_after(30s)).ok());
  }
  std::atomic<int> ran{0};
  const auto deadline = deadline_after(20s);
  // At least one job: a thread held up long enough may find the burst's threads retired already.
  do {
    spawn([&ran] { ++ran; }).detach();
    std::this_thread::sleep_for(1ms);
  } while (rt.stats().threads > core + 4 && !deadline_passed(deadline));
  EXPECT_LE(rt.stats().threads, core + 4);
  const auto until = Clock::now() + 10s;
  while (ran.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_GT(ran.load(), 0);
  rt.set_idle_retire_after(Runtime::kIdleRetireAfter);
}

TEST(Runtime, WorkFromInsideThePoolBeyondItsSizeWaitsItsTurn) {
  // A job that hands out a burst of blocking work and waits for all of it: the work gets threads
  // up to the pool's size and the rest waits its turn, instead of a thread per job. The waiting
  // submitter does not count against the size, so its work never waits on it.
  Runtime& rt = Runtime::get();
  const std::size_t limit_before = internal::pool_max_threads();
  const std::size_t limit = rt.stats().threads + 8;
  internal::set_pool_limits_for_testing(limit, 3000ms);
  constexpr int kJobs = 400;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), rt.stats().threads);
      std::this_thread::sleep_for(200us);
    }
  });
  auto parent = spawn([] {
    std::vector<Task<int>> children;
    for (int i = 0; i < kJobs; ++i) {
      children.push_back(spawn([i] {
        std::this_thread::sleep_for(2ms);  // blocking, as a file or a socket would
        return i;
      }));
    }
    int sum = 0;
    for (auto& child : children) {
      auto r = child.join(CancellationToken::none(), deadline_after(60s));
      sum += r.ok() ? *r : -100000;
    }
    return sum;
  });
  auto sum = parent.join(CancellationToken::none(), deadline_after(60s));
  done = true;
  sampler.join();
  internal::set_pool_limits_for_testing(limit_before, 3000ms);
  ASSERT_TRUE(sum.ok()) << sum.error().display();
  EXPECT_EQ(*sum, kJobs * (kJobs - 1) / 2);
  EXPECT_LE(peak.load(), limit + 1) << "the one waiting parent may come on top";
}

TEST(Runtime, TasksWaitingOnTasksNeverHangASmallPool) {
  // Every thread of a pool at its size is taken by a task that waits for a child queued behind
  // it: the waiting ones leave room, so the children run.
  Runtime& rt = Runtime::get();
  const std::size_t limit_before = internal::pool_max_threads();
  internal::set_pool_limits_for_testing(rt.stats().threads + 2, 3000ms);
  auto root = spawn([] {
    std::vector<Task<int>> parents;
    for (int i = 0; i < 64; ++i) parents.push_back(spawn([] { return nested(3); }));
    int sum = 0;
    for (auto& t : parents) {
      auto r = t.join(CancellationToken::none(), deadline_after(60s));
      sum += r.ok() ? *r : -1000;
    }
    return sum;
  });
  auto sum = root.join(CancellationToken::none(), deadline_after(60s));
  internal::set_pool_limits_for_testing(limit_before, 3000ms);
  ASSERT_TRUE(sum.ok()) << sum.error().display();
  EXPECT_EQ(*sum, 64 * 4);
}

TEST(TaskSet, JoinNextGivesResultsInCompletionOrder) {
  TaskSet<int> set;
  std::vector<Sender<int>> go;
  for (int i = 0; i < 3; ++i) {
    auto [gtx, grx] = bounded<int>(1);
    go.push_back(std::move(gtx));
    set.spawn([i, grx = std::move(grx)]() mutable {
      grx.recv(CancellationToken::none(), deadline_after(60s));
      return i;
    });
  }
  EXPECT_EQ(set.size(), 3u);
  auto early = set.join_next(CancellationToken::none(), deadline_after(50ms));
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->error().message(), kJoinTimedOut);
  EXPECT_EQ(early->error().kind(), ErrorKind::kTimedOut);
  EXPECT_EQ(set.size(), 3u) << "a timed-out join takes nothing";

  for (int i : {2, 0, 1}) {
    ASSERT_TRUE(go[i].send(0).ok());
    auto next = set.join_next(CancellationToken::none(), deadline_after(30s));
    ASSERT_TRUE(next.has_value() && next->ok());
    EXPECT_EQ(**next, i);
  }
  EXPECT_EQ(set.size(), 0u);
  EXPECT_FALSE(set.join_next().has_value()) << "an empty set has nothing to wait for";
}

TEST(TaskSet, JoinAllTakesEverythingOrNothing) {
  TaskSet<void> set;
  CancellationToken release;
  set.spawn([] {});
  set.spawn([]() -> Status { return Error("one failed"); });
  set.spawn([release] { release.wait(deadline_after(60s)); });

  CancellationToken caller;
  caller.cancel();
  auto cancelled = set.join_all(caller);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), kJoinCancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(set.size(), 3u);

  release.cancel();
  auto all = set.join_all(CancellationToken::none(), deadline_after(30s));
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  int failures = 0;
  for (auto& r : *all) failures += r.ok() ? 0 : 1;
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(set.empty());
}

TEST(TaskSet, DroppingTheSetCancelsItsTasksWithoutWaitingForThem) {
  constexpr int kTasks = 8;
  auto [stopped_tx, stopped_rx] = unbounded<int>();
  CancellationToken stubborn_release;
  std::atomic<bool> stubborn_done{false};
  // Every task has started before the set is dropped: one cancelled before it starts never runs.
  std::atomic<int> started{0};
  Clock::time_point start;
  {
    TaskSet<int> set;
    for (int i = 0; i < kTasks; ++i) {
      set.spawn([i, tx = stopped_tx, &started](CancellationToken token) mutable {
        ++started;
        bool cancelled = token.wait(deadline_after(60s));
        if (cancelled) tx.send(i);
        return i;
      });
    }
    // One task ignores its token: the set must not wait for it.
    set.spawn([&stubborn_done, &started, stubborn_release](CancellationToken) {
      ++started;
      stubborn_release.wait(deadline_after(60s));
      stubborn_done = true;
      return -1;
    });
    const auto until = deadline_after(30s);
    while (started.load() < kTasks + 1 && !deadline_passed(until)) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(started.load(), kTasks + 1);
    start = Clock::now();
  }
  double drop_ms = ms_since(start);
  std::printf("dropping the set took %.2f ms\n", drop_ms);
  EXPECT_LT(drop_ms, 10000) << "the set waited for the task that ignores its token";
  EXPECT_FALSE(stubborn_done);

  for (int k = 0; k < kTasks; ++k) {
    auto got = stopped_rx.recv(CancellationToken::none(), deadline_after(30s));
    ASSERT_TRUE(got.ok()) << "task token not cancelled: " << to_string(got.status);
  }
  std::printf("all %d tasks saw cancellation within %.2f ms\n", kTasks, ms_since(start));
  stubborn_release.cancel();
  auto deadline = deadline_after(30s);
  while (!stubborn_done && !deadline_passed(deadline)) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stubborn_done) << "a task left behind finishes on its own";
}

}  // namespace
}  // namespace kelvra::platform
