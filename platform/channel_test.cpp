/*
 * Drives bounded, unbounded, broadcast and oneshot channels through their sending and receiving
 * ends, with real threads and real time. Blocking calls that wait on another thread carry a 30 s
 * deadline, so a lost wakeup shows up as a wrong status and not as a hang. Short sleeps give a
 * thread time to block before the event that should wake it. Ownership matters throughout: moving
 * an end into a thread or an inner scope decides when the channel sees it go.
 */
#include "platform/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs `wait` on a thread, cancels its token after 100 ms and returns how long the wait outlived
// the cancel.
template <typename Status>
double cancel_latency_ms(const std::function<Status(const CancellationToken&)>& wait,
                         Status* outcome) {
  // The thread captures these locals by reference, which holds because join() comes before the
  // return. Of the results, only `returned` is read while the thread may still run, so it alone is
  // atomic; the others are read after the join.
  CancellationToken token;
  Clock::time_point cancelled_at;
  std::atomic<bool> returned{false};
  Clock::time_point returned_at;
  std::thread waiter([&] {
    *outcome = wait(token);
    returned_at = Clock::now();
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  // A wait that ended early gives a negative latency, which would pass any upper bound, so this
  // check has to catch it. It is not an ASSERT because leaving here would destroy a joinable
  // thread and terminate the process.
  EXPECT_FALSE(returned) << "the wait ended before it was cancelled";
  // Taken before cancel(), so the result includes the time that cancel() itself needs.
  cancelled_at = Clock::now();
  token.cancel();
  waiter.join();
  return std::chrono::duration<double, std::milli>(returned_at - cancelled_at).count();
}

TEST(Channel, CancellationWakesEveryKindOfBlockedReceivePromptly) {
  auto [btx, brx] = bounded<int>(4);
  auto [utx, urx] = unbounded<int>();
  auto [cast_tx, cast_rx] = broadcast<int>(4);
  auto [once_tx, once_rx] = oneshot<int>();
  struct Case {
    const char* name;
    std::function<RecvStatus(const CancellationToken&)> wait;
  };
  // The sending ends stay in scope for the whole test, so none of these waits can end as closed.
  // Nothing is sent either, which leaves the cancel or the 30 s deadline.
  std::vector<Case> cases = {
      {"bounded",
       [&](const CancellationToken& t) { return brx.recv(t, deadline_after(30s)).status; }},
      {"unbounded",
       [&](const CancellationToken& t) { return urx.recv(t, deadline_after(30s)).status; }},
      {"broadcast",
       [&](const CancellationToken& t) { return cast_rx.recv(t, deadline_after(30s)).status; }},
      {"oneshot",
       [&](const CancellationToken& t) { return once_rx.recv(t, deadline_after(30s)).status; }},
  };
  for (auto& c : cases) {
    // Starts at a status the test rejects, so a wait that reported nothing would fail.
    RecvStatus outcome = RecvStatus::kValue;
    double latency = cancel_latency_ms(c.wait, &outcome);
    std::printf("%s receive woke %.3f ms after cancel\n", c.name, latency);
    EXPECT_EQ(outcome, RecvStatus::kCancelled) << c.name;
    // Generous for a loaded machine, yet far below the roughly 29,900 ms that a wait ended by its
    // deadline would show.
    EXPECT_LT(latency, 2000) << c.name;
  }
}

TEST(Channel, CancellationWakesABlockedSendAndHandsTheValueBack) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
  // Takes the only slot, so the send in `wait` has to block.
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)).ok());
  std::unique_ptr<int> back;
  std::function<SendStatus(const CancellationToken&)> wait = [&](const CancellationToken& t) {
    auto r = tx.send(std::make_unique<int>(2), t, deadline_after(30s));
    // Two layers: the optional says whether a value came back, and the pointer inside it is the
    // value. Moving it out keeps it alive after `r` is gone.
    if (r.value) back = std::move(*r.value);
    return r.status;
  };
  SendStatus outcome = SendStatus::kSent;
  double latency = cancel_latency_ms(wait, &outcome);
  std::printf("bounded send woke %.3f ms after cancel\n", latency);
  EXPECT_EQ(outcome, SendStatus::kCancelled);
  EXPECT_LT(latency, 2000);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 2);
  // The one entry left is the pointer to 1 that was queued before the wait.
  EXPECT_EQ(rx.size(), 1u) << "the cancelled send queued nothing";
}

TEST(Channel, WaitsEndAtTheirDeadline) {
  auto [tx, rx] = bounded<int>(1);
  auto start = Clock::now();
  EXPECT_EQ(rx.recv(CancellationToken::none(), deadline_after(50ms)).status, RecvStatus::kTimeout);
  // `start` is read before the deadline is computed, so about 50 ms must have passed; 45 leaves a
  // little slack.
  EXPECT_GE(ms_since(start), 45);
  // Fills the single slot, so the next send can end only by its deadline and must return the 2 it
  // was given.
  ASSERT_TRUE(tx.try_send(1).ok());
  auto full = tx.send(2, CancellationToken::none(), deadline_after(50ms));
  EXPECT_EQ(full.status, SendStatus::kTimeout);
  EXPECT_EQ(full.value, 2);
  // A past deadline does not stop what can complete at once.
  EXPECT_EQ(rx.recv(CancellationToken::none(), Clock::now() - 1s).value, 1);

  // Cancellation is looked at before the queue, unlike a past deadline, which still lets a ready
  // value through.
  CancellationToken cancelled;
  cancelled.cancel();
  ASSERT_TRUE(tx.try_send(3).ok());
  EXPECT_EQ(rx.recv(cancelled).status, RecvStatus::kCancelled)
      << "a cancelled token fails the call even with a value queued";
  EXPECT_EQ(rx.try_recv().value, 3) << "and the value stays queued";
}

TEST(Channel, BoundedSenderBlocksAtCapacityAndResumesWhenTheReceiverTakes) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1).ok());
  ASSERT_TRUE(tx.send(2).ok());
  EXPECT_EQ(tx.try_send(3).status, SendStatus::kFull);

  std::atomic<bool> sent{false};
  // The init-capture copies the sender, and `mutable` lets the thread call send() on its own copy.
  // The outer `tx` stays valid.
  std::thread producer([&, tx = tx]() mutable {
    auto r = tx.send(3, CancellationToken::none(), deadline_after(30s));
    // Stores the outcome and not just the return, so a send that timed out leaves this false and
    // fails the check after the join.
    sent = r.ok();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sent) << "the sender waits while the channel is full";

  auto start = Clock::now();
  EXPECT_EQ(rx.recv().value, 1);
  // Joining first guarantees that 3 is queued before the receives below, which have no deadline.
  producer.join();
  std::printf("blocked sender resumed %.3f ms after the receive\n", ms_since(start));
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv().value, 2);
  EXPECT_EQ(rx.recv().value, 3);
}

TEST(Channel, SendAllWaitsForRoomAndKeepsWhatItCouldNotSend) {
  auto [tx, rx] = bounded<int>(3);
  // The closure owns the receiver, so the channel loses it once the thread is done. The closed
  // status expected after the join depends on that. An ASSERT failing in here leaves only this
  // lambda, which also drops the receiver and so ends the sender's wait.
  std::thread consumer([rx = std::move(rx)]() mutable {
    for (int expected = 0; expected < 10; ++expected) {
      auto got = rx.recv(CancellationToken::none(), deadline_after(30s));
      ASSERT_TRUE(got.ok()) << to_string(got.status);
      ASSERT_EQ(*got.value, expected);
    }
    // Gone after ten: the rest of the next burst cannot be sent.
  });
  std::vector<int> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(i);
  // Ten values go through three slots, so this one call has to wait for room several times.
  EXPECT_EQ(tx.send_all(burst, CancellationToken::none(), deadline_after(30s)), SendStatus::kSent);
  consumer.join();
  burst = {10, 11};
  EXPECT_EQ(tx.send_all(burst), SendStatus::kClosed);
  EXPECT_EQ(burst, (std::vector<int>{10, 11}));

  auto [full_tx, full_rx] = bounded<int>(2);
  // With two slots and nobody receiving, 1 and 2 go in and the call waits with 3 and 4 until its
  // deadline. `full_rx` stays alive, so the status is a timeout and not closed.
  burst = {1, 2, 3, 4};
  auto start = Clock::now();
  EXPECT_EQ(full_tx.send_all(burst, CancellationToken::none(), deadline_after(100ms)),
            SendStatus::kTimeout);
  EXPECT_GE(ms_since(start), 90);
  EXPECT_EQ(burst, (std::vector<int>{3, 4})) << "the values not sent stay, in order";
  EXPECT_EQ(full_rx.size(), 2u);
}

TEST(Channel, ReceiverDrainsThenReportsClosedWhenEverySenderIsGone) {
  for (bool is_bounded : {true, false}) {
    auto [tx, rx] = is_bounded ? bounded<int>(8) : unbounded<int>();
    {
      // A copy counts as a further sender, while a moved-from one no longer counts: `tx` is still
      // in scope after this block, yet the channel must report closed. The two queued values have
      // to come out first.
      Sender<int> copy = tx;
      Sender<int> moved = std::move(tx);
      ASSERT_TRUE(copy.send(1).ok());
      ASSERT_TRUE(moved.send(2).ok());
    }
    EXPECT_EQ(rx.recv().value, 1);
    EXPECT_EQ(rx.try_recv().value, 2);
    EXPECT_EQ(rx.recv(CancellationToken::none(), deadline_after(30s)).status, RecvStatus::kClosed);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::kClosed);
  }

  // The last sender leaving wakes a receiver that is already waiting.
  auto [tx, rx] = unbounded<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    // Takes the sender out of the closure, so it is destroyed when the body ends, after the sleep.
    Sender<int> gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv(CancellationToken::none(), deadline_after(30s)).status, RecvStatus::kClosed);
  dropper.join();
}

TEST(Channel, SendsFailAndHandTheValueBackOnceTheReceiverIsGoneOrClosed) {
  {
    // The receiver object stays alive here, so close() alone must make the send fail.
    auto [tx, rx] = bounded<std::unique_ptr<int>>(1);
    rx.close();
    auto r = tx.send(std::make_unique<int>(7));
    EXPECT_EQ(r.status, SendStatus::kClosed);
    ASSERT_TRUE(r.value && *r.value);
    EXPECT_EQ(**r.value, 7);
    EXPECT_TRUE(tx.is_closed());
  }
  {
    // close() keeps what is queued for the receiver.
    auto [tx, rx] = unbounded<int>();
    ASSERT_TRUE(tx.send(1).ok());
    rx.close();
    EXPECT_EQ(tx.try_send(2).status, SendStatus::kClosed);
    EXPECT_EQ(rx.recv().value, 1);
    EXPECT_EQ(rx.recv().status, RecvStatus::kClosed);
  }
  {
    // Dropping the receiver wakes a sender blocked on a full channel.
    auto [tx, rx] = bounded<int>(1);
    ASSERT_TRUE(tx.send(1).ok());
    // Held by pointer so that the thread can pick the moment the receiver is destroyed; the
    // moved-from `rx` no longer keeps the channel open.
    auto holder = std::make_unique<Receiver<int>>(std::move(rx));
    std::thread dropper([&] {
      std::this_thread::sleep_for(50ms);
      holder.reset();
    });
    auto r = tx.send(2, CancellationToken::none(), deadline_after(30s));
    dropper.join();
    EXPECT_EQ(r.status, SendStatus::kClosed);
    EXPECT_EQ(r.value, 2);
  }
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  // Sixteen slots for 80,000 values keep the producers running into a full channel, so order is
  // tested across many blocked sends.
  auto [tx, rx] = bounded<std::pair<int, int>>(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(tx.send({p, i}, CancellationToken::none(), deadline_after(30s)).ok());
      }
    });
  }
  // Without this, the channel would never report closed and the loop would end in a timeout after
  // the last value.
  tx = Sender<std::pair<int, int>>();  // only the producers' copies are left
  // next[p] is the index due from producer p. Producers may interleave freely: (0,0), (1,0), (0,1)
  // passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    auto got = rx.recv(CancellationToken::none(), deadline_after(30s));
    if (got.status == RecvStatus::kClosed) break;
    ASSERT_TRUE(got.ok()) << to_string(got.status);
    auto [p, i] = *got.value;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, OrderHoldsWhileTheQueueWrapsGrowsAndEmpties) {
  auto [tx, rx] = unbounded<std::string>();
  int sent = 0;
  int received = 0;
  // `received` runs on across calls and rounds, so each value must be the exact successor of the
  // one before it. An ASSERT in here leaves the lambda, not the test.
  auto take = [&](int n) {
    for (int k = 0; k < n; ++k) {
      auto got = rx.try_recv();
      ASSERT_TRUE(got.ok()) << to_string(got.status);
      ASSERT_EQ(*got.value, std::to_string(received++));
    }
  };
  // Rising depth (the queue wraps and grows past the size it keeps), a full drain, then again
  // from empty, and the rest taken in one burst.
  for (int round = 0; round < 2; ++round) {
    // Three in and two out leave one more queued per pass, so the depth reaches 1500 before
    // take(sent - received) drains it.
    for (int i = 0; i < 1500; ++i) {
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(tx.send(std::to_string(sent++)).ok());
      take(2);
    }
    take(sent - received);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
  }
  // Each round sends 4500 values, so this burst is "9000" to "9039".
  for (int k = 0; k < 40; ++k) ASSERT_TRUE(tx.send(std::to_string(sent++)).ok());
  std::vector<std::string> burst;
  ASSERT_EQ(rx.try_recv_all(burst), RecvStatus::kValue);
  ASSERT_EQ(burst.size(), 40u);
  for (const auto& value : burst) EXPECT_EQ(value, std::to_string(received++));
}

TEST(Broadcast, EveryReceiverSeesEveryValueSentAfterItSubscribed) {
  auto [tx, first] = broadcast<std::string>(8);
  ASSERT_TRUE(tx.send("a").ok());
  // Subscribing after "a" means this receiver starts at "b".
  auto second = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  ASSERT_TRUE(tx.send("b").ok());
  BroadcastSender<std::string> other = tx;
  ASSERT_TRUE(other.send("c").ok());

  std::vector<std::string> seen_first, seen_second;
  // Pairs of pointers, so the loop reads from the receivers themselves and fills the vectors
  // outside it.
  for (auto [rx, seen] : {std::pair{&first, &seen_first}, std::pair{&second, &seen_second}}) {
    while (true) {
      auto got = rx->try_recv();
      if (!got.ok()) {
        EXPECT_EQ(got.status, RecvStatus::kEmpty);
        break;
      }
      seen->push_back(*got.value);
    }
  }
  EXPECT_EQ(seen_first, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(seen_second, (std::vector<std::string>{"b", "c"}));

  // Closed once every sender is gone and everything kept has been read.
  std::thread closer([tx = std::move(tx), other = std::move(other)]() mutable {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(tx.send("d").ok());
    tx = {};
    other = {};
  });
  EXPECT_EQ(first.recv(CancellationToken::none(), deadline_after(30s)).value, "d");
  EXPECT_EQ(first.recv(CancellationToken::none(), deadline_after(30s)).status, RecvStatus::kClosed);
  closer.join();
  // This receiver never waited: "d" was kept for it although the senders are already gone.
  EXPECT_EQ(second.recv().value, "d");
  EXPECT_EQ(second.recv().status, RecvStatus::kClosed);
}

TEST(Broadcast, AReceiverThatFellBehindIsToldOnceHowManyItMissed) {
  auto [tx, slow] = broadcast<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tx.send(i).ok());
    EXPECT_EQ(fast.try_recv().value, i) << "a receiver that keeps up never lags";
  }
  // Four slots hold the last four of the values 0 to 9, so 0 to 5 are lost and `skipped` is 6. The
  // lag report takes no value: the next receive gives 6.
  auto lag = slow.recv();
  EXPECT_EQ(lag.status, RecvStatus::kLagged);
  EXPECT_EQ(lag.skipped, 6u);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.recv().value, i);
  EXPECT_EQ(slow.try_recv().status, RecvStatus::kEmpty);
}

TEST(Broadcast, SendWithoutReceiversHandsTheValueBack) {
  auto [tx, rx] = broadcast<int>(2);
  { auto gone = std::move(rx); }
  auto r = tx.send(5);
  EXPECT_EQ(r.status, SendStatus::kClosed);
  EXPECT_EQ(r.value, 5);
  // Having no receivers is not final for a broadcast: a new subscription makes sending work again.
  // The refused 5 was not kept, so 6 comes first.
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(6).ok());
  EXPECT_EQ(late.recv().value, 6);
}

TEST(Oneshot, DeliversOnceOrReportsClosed) {
  {
    auto [tx, rx] = oneshot<std::string>();
    std::thread sender([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(tx.send("done").ok());
      // Refused whether or not the receiver has already taken the first value.
      EXPECT_EQ(tx.send("again").status, SendStatus::kClosed);
    });
    EXPECT_EQ(rx.recv(CancellationToken::none(), deadline_after(30s)).value, "done");
    sender.join();
    EXPECT_EQ(rx.recv().status, RecvStatus::kClosed) << "the value is taken once";
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Empty and not closed, because the sender is still there and may yet send.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::kEmpty);
    std::thread dropper([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(20ms);
      OneshotSender<int> gone = std::move(tx);
    });
    EXPECT_EQ(rx.recv(CancellationToken::none(), deadline_after(30s)).status, RecvStatus::kClosed);
    dropper.join();
  }
  {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(std::make_unique<int>(3));
    EXPECT_EQ(r.status, SendStatus::kClosed);
    ASSERT_TRUE(r.value && *r.value);
    EXPECT_EQ(**r.value, 3);
  }
}

// A queued value may own a sender of its own channel: dropping the receiver must not deadlock.
TEST(Channel, QueuedValuesAreDestroyedOutsideTheLock) {
  struct Holder {
    std::shared_ptr<Sender<Holder>> self;
  };
  auto [tx, rx] = unbounded<Holder>();
  auto self = std::make_shared<Sender<Holder>>(tx);
  // The queued value is now the sole owner of that sender copy, so discarding it runs the sender's
  // destructor on the very channel being cleaned up.
  ASSERT_TRUE(tx.send(Holder{std::move(self)}).ok());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
}

// The first-value callback runs once, on the first send of whichever kind, and never for a
// channel nothing was sent on; one still pending may own the receiver without leaking it.
TEST(Channel, FirstValueCallbackRunsOnceOnTheFirstSendOnly) {
  using SendOne = std::function<void(Sender<int>&)>;
  const std::vector<SendOne> first_sends = {
      [](Sender<int>& tx) { EXPECT_TRUE(tx.send(1).ok()); },
      [](Sender<int>& tx) { EXPECT_TRUE(tx.try_send(1).ok()); },
      [](Sender<int>& tx) {
        std::vector<int> values = {1, 2};
        EXPECT_EQ(tx.send_all(values), SendStatus::kSent);
      },
  };
  for (const auto& send_first : first_sends) {
    auto [tx, rx] = bounded<int>(8);
    int runs = 0;
    rx.on_first_value([&runs] { ++runs; });
    EXPECT_EQ(runs, 0);
    send_first(tx);
    // A plain int is enough: the callback has run on this thread by the time the send returns.
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(tx.send(3).ok());
    EXPECT_EQ(runs, 1);
    // The callback takes nothing from the queue.
    EXPECT_EQ(rx.recv().value, 1);
  }
  {
    // Set after a value was queued: it runs at once.
    auto [tx, rx] = bounded<int>(8);
    ASSERT_TRUE(tx.send(1).ok());
    int runs = 0;
    rx.on_first_value([&runs] { ++runs; });
    EXPECT_EQ(runs, 1);
  }
  {
    // Never run when every sender goes first; the receiver it owns goes with it.
    auto [tx, rx] = bounded<int>(8);
    auto owned = std::make_shared<Receiver<int>>(std::move(rx));
    std::weak_ptr<Receiver<int>> watch = owned;
    bool ran = false;
    Receiver<int>& receiver = *owned;
    // The callback shares ownership of the receiver whose channel holds the callback, which is a
    // cycle. After owned.reset() the callback is the sole owner, so `watch` stays alive until the
    // last sender goes and the pending callback is dropped unrun.
    receiver.on_first_value([owned, &ran] { ran = true; });
    owned.reset();
    EXPECT_FALSE(watch.expired());
    { auto gone = std::move(tx); }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
  }
}

// An armed waker is called once by whatever ends the wait: the next send of any kind, or the
// last sender going; arming with something to receive, or at the end, arms nothing.
TEST(Channel, AnArmedWakerIsCalledOnceByTheNextSendOrTheLastSendersGoing) {
  using End = std::function<void(Sender<int>&)>;
  const std::vector<End> ends = {
      [](Sender<int>& tx) { EXPECT_TRUE(tx.send(1).ok()); },
      [](Sender<int>& tx) { EXPECT_TRUE(tx.try_send(1).ok()); },
      [](Sender<int>& tx) {
        std::vector<int> values = {1, 2};
        EXPECT_EQ(tx.send_all(values), SendStatus::kSent);
      },
      [](Sender<int>& tx) { auto gone = std::move(tx); },
  };
  for (const auto& end : ends) {
    auto [tx, rx] = bounded<int>(8);
    int calls = 0;
    EXPECT_FALSE(rx.arm_waker());  // no waker yet
    rx.set_waker([&calls] { ++calls; });
    ASSERT_TRUE(tx.send(0).ok());
    EXPECT_EQ(calls, 0);           // nothing armed
    // False tells the caller not to wait for a call, because there is something to receive now.
    EXPECT_FALSE(rx.arm_waker());  // a value is queued: receive it instead
    EXPECT_EQ(rx.recv().value, 0);
    // A waker is set, the queue is empty and a sender is left, so arming succeeds.
    EXPECT_TRUE(rx.arm_waker());
    end(tx);
    EXPECT_EQ(calls, 1);
    // The last of the `ends` moved the sender away, so there is nothing to send with in that case.
    if (!tx.is_closed()) {
      EXPECT_TRUE(tx.send(9).ok());
      EXPECT_EQ(calls, 1);  // one call per arming
    }
  }
  {
    auto [tx, rx] = bounded<int>(8);
    // The waker holds the second reference, so a use count of 1 further down shows that it was
    // destroyed.
    auto calls = std::make_shared<int>(0);
    rx.set_waker([calls] { ++*calls; });
    rx.close();
    EXPECT_FALSE(rx.arm_waker());
    { auto gone = std::move(rx); }
    EXPECT_EQ(calls.use_count(), 1);  // the receiver's going lets the waker go
    EXPECT_FALSE(tx.send(1).ok());
    EXPECT_EQ(*calls, 0);
  }
}

}  // namespace
}  // namespace kelvra::platform
