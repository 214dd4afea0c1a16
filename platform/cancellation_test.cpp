/*
 * Checks cancellation tokens through their public interface: spread from parent to child, callback
 * registration, blocking waits and sleeps. The timed tests use deadlines far beyond the elapsed
 * time they accept, so a missed wake-up fails instead of hanging. Callbacks capture locals by
 * reference, so each registration is declared after the variables it touches and is destroyed
 * before them.
 */
#include "platform/cancellation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, ParentCancelsChildrenNotTheReverse) {
  CancellationToken parent;
  auto child = parent.child_token();
  auto grandchild = child.child_token();
  auto sibling = parent.child_token();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(parent.child_token().is_cancelled())
      << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CallbacksRunOnceAndRegistrationsUnregister) {
  CancellationToken token;
  int fired = 0, removed = 0;
  auto keep = token.on_cancel([&] { ++fired; });
  {
    // Leaves scope before the cancel, so its destructor takes the callback off the list.
    auto gone = token.on_cancel([&] { ++removed; });
  }
  token.cancel();
  // Finds the token already cancelled and returns early, so `fired` stays at 1.
  token.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";
}

TEST(CancellationToken, WaitReturnsPromptlyOnCancelFromAnotherThread) {
  CancellationToken token;
  auto child = token.child_token();
  auto start = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  // Waits on the child, so the wake-up must pass through the callback that child_token()
  // registered with the parent.
  EXPECT_TRUE(child.wait(deadline_after(30s)));
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(CancellationToken, SleepEndsOnDeadlineOrCancel) {
  CancellationToken token;
  EXPECT_TRUE(sleep_for(10ms, token));
  EXPECT_TRUE(sleep_for(10ms, CancellationToken::none()));
  token.cancel();
  auto start = Clock::now();
  EXPECT_FALSE(sleep_for(100s, token));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(CancellationToken, UnregisterWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> entered{false}, finished{false};
  // Held by pointer so the registration can be destroyed at a chosen moment, during the callback's
  // 100 ms sleep.
  auto reg = std::make_unique<CancelRegistration>(token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // must block until the callback has returned
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancellationToken, ManyShortLivedChildrenDoNotAccumulate) {
  CancellationToken parent;
  // Each child's state dies with its iteration and leaves the parent's callback list.
  for (int i = 0; i < 10000; ++i) {
    auto child = parent.child_token();
    (void)child;
  }
  int fired = 0;
  auto reg = parent.on_cancel([&] { ++fired; });
  parent.cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace kelvra::platform
