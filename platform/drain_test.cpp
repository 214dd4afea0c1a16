#include "platform/drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// Several senders, each sending in order from a thread of its own, some of them bursting past a
// small channel: the callback sees every value once, each sender's in order, never two calls at
// once; the drain ends when the last sender goes, and the callback (with the sender it owns) goes
// with it.
TEST(Drain, HandsOverEverythingInOrderOneCallAtATime) {
  constexpr int kSenders = 8;
  constexpr int kEach = 5000;
  auto [tx, rx] = bounded<std::pair<int, int>>(16);
  auto [after_tx, after_rx] = unbounded<int>();
  std::vector<int> next(kSenders, 0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> out_of_order{false};
  Drain<std::pair<int, int>> drain(
      std::move(rx), [&, owned = std::move(after_tx)](std::vector<std::pair<int, int>>& burst) {
        if (inside.fetch_add(1) != 0) overlapped = true;
        for (const auto& [sender, value] : burst) {
          if (next[sender] != value) out_of_order = true;
          next[sender] = value + 1;
        }
        if (burst.size() % 7 == 0) std::this_thread::sleep_for(50us);  // a slow reader at times
        inside.fetch_sub(1);
        (void)owned;
      });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(tx.send({s, i}).ok());
        if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // quiet spells: the drain idles
      }
    });
  }
  tx = Sender<std::pair<int, int>>();
  EXPECT_FALSE(drain.wait(CancellationToken::none(), deadline_after(10ms)))
      << "the drain ended while senders remained";
  for (auto& t : senders) t.join();
  ASSERT_TRUE(drain.wait(CancellationToken::none(), deadline_after(30s)));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(out_of_order);
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kEach) << "sender " << s;
  EXPECT_EQ(after_rx.recv(CancellationToken::none(), deadline_after(5s)).status,
            RecvStatus::kClosed)
      << "the callback was kept after the end";
}

// Drains whose senders are quiet hold no thread: hundreds of them cost the pool nothing until a
// value comes, and each is then handed over.
TEST(Drain, QuietDrainsHoldNoThread) {
  constexpr int kCount = 300;
  Runtime& rt = Runtime::get();
  const std::size_t before = rt.stats().threads;
  std::atomic<int> handed{0};
  std::vector<Sender<int>> senders;
  std::vector<Drain<int>> drains;
  for (int i = 0; i < kCount; ++i) {
    auto [tx, rx] = bounded<int>(4);
    senders.push_back(std::move(tx));
    drains.emplace_back(std::move(rx), [&](std::vector<int>& burst) {
      handed.fetch_add(static_cast<int>(burst.size()));
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_LT(rt.stats().threads, before + 32) << "quiet drains took threads";
  for (auto& tx : senders) ASSERT_TRUE(tx.send(1).ok());
  const Deadline deadline = deadline_after(10s);
  while (handed.load() < kCount && !deadline_passed(deadline)) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(handed.load(), kCount);
  senders.clear();
  for (auto& d : drains) EXPECT_TRUE(d.wait(CancellationToken::none(), deadline_after(5s)));
}

// stop() returns only once a call in progress has returned, refuses later sends and hands over
// nothing more, also for a drain that is idle or has ended.
TEST(Drain, StopWaitsForTheCallInProgressAndRefusesTheRest) {
  auto [tx, rx] = unbounded<int>();
  std::atomic<bool> in_call{false};
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  auto drain = std::make_unique<Drain<int>>(std::move(rx), [&](std::vector<int>&) {
    calls.fetch_add(1);
    in_call = true;
    while (!release) std::this_thread::sleep_for(1ms);
    in_call = false;
  });
  ASSERT_TRUE(tx.send(1).ok());
  while (!in_call) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(tx.send(2).ok());  // queued behind the call in progress
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    drain->stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "stop() returned during a call";
  release = true;
  stopper.join();
  EXPECT_FALSE(in_call);
  EXPECT_EQ(calls.load(), 1) << "a value queued before the stop was handed over after it";
  EXPECT_EQ(tx.send(3).status, SendStatus::kClosed);
  EXPECT_TRUE(drain->wait());
  drain->stop();  // again: nothing to do
  drain.reset();

  // An idle drain stops at once; one never started has nothing to wait for.
  auto [idle_tx, idle_rx] = bounded<int>(1);
  Drain<int> idle(std::move(idle_rx), [](std::vector<int>&) {});
  idle.stop();
  EXPECT_EQ(idle_tx.send(1).status, SendStatus::kClosed);
  Drain<int> none;
  EXPECT_TRUE(none.wait());
}

}  // namespace
}  // namespace kelvra::platform
