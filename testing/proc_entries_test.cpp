#include "testing/proc_entries.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace kelvra::testing {
namespace {

TEST(ProcEntries, OnlyTheStatesOfAnEndedProcessReadAsEnded) {
  struct Case {
    char state;
    bool running;
  } cases[] = {
      {'R', true}, {'S', true}, {'D', true},  {'T', true},  {'t', true},
      {'I', true}, {'P', true}, {'Z', false}, {'X', false}, {'x', false},
  };
  for (const Case& c : cases) EXPECT_EQ(running_state(c.state), c.running) << c.state;
  EXPECT_TRUE(proc_running(::getpid()));
  EXPECT_FALSE(proc_running(0));
}

// A child that has ended is read while its parent reaps it: once it reads as ended it must never
// read as running again (the reap passes through a state of its own before the entry goes). The
// moment is short: each round gives the reader one chance at it.
TEST(ProcEntries, AChildBeingReapedNeverReadsAsRunningAgain) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < until || rounds < 50) {
    ++rounds;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};  // ended, and left unreaped
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    std::atomic<bool> started{false};
    bool came_back = false;
    std::thread reader([&] {
      started = true;
      bool ended = false;
      while (proc_state(child).has_value()) {
        const bool running = proc_running(child);
        if (ended && running) came_back = true;
        ended = ended || !running;
      }
    });
    while (!started) {
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reader.join();
    ASSERT_FALSE(came_back) << "round " << rounds;
  }
}

}  // namespace
}  // namespace kelvra::testing
