// The exit of a host while tools run on the pool: nothing their threads read may be destroyed
// under them by the exit handlers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/permissions/policy.hpp"
#include "core/tools/agentic/agentic_parse.hpp"
#include "core/tools/agentic/relevance_search.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::core::tools::agentic {
namespace {

constexpr const char* kExitChild = "KELVRA_EXIT_WHILE_TOOLS_RUN";
// More workspaces than the process keeps open, so that questions open and close them all along.
constexpr int kWorkspaces = 24;
constexpr int kAsking = 8;

// Run by the test below in a process of its own: pool threads ask permission policies about
// their workspaces, read the parse strategies' and the file kinds' tables and the steady clock,
// and this process leaves main while they do.
TEST(ExitWhileToolsRun, Child) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts a thread
  const char* root = std::getenv(kExitChild);
  if (root == nullptr) GTEST_SKIP() << "run by the test below";
  static std::atomic<long> asked{0};
  for (int i = 0; i < kAsking; ++i) {
    platform::spawn_blocking([i, folder = std::string(root)] {
      for (int n = i;; n += kAsking) {
        permissions::PermissionPolicy policy;
        policy.workspace = folder + "/ws" + std::to_string(n % kWorkspaces);
        policy.add_deny("Read(secret/**)");
        (void)policy.read_denied("secret/key");
        (void)detect_parse_strategy("notes.md", "# Title\n");
        (void)file_kind("src/main.py");
        (void)platform::Clock::steady()->now();
        asked.fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  }
  // Mid-question: each thread is in its loop by now.
  while (asked.load(std::memory_order_relaxed) < 4L * kAsking) ::usleep(1000);
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the exit under test, as main's return is
}

TEST(ExitWhileToolsRun, AHostMayExitWhilePoolThreadsAskAndRead) {
  kelvra::testing::TempDir dir;
  for (int i = 0; i < kWorkspaces; ++i) {
    std::filesystem::create_directories(dir.path() / ("ws" + std::to_string(i)) / "secret");
  }
  // A process of its own each time: the exit of this one would end every other test.
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      // NOLINTNEXTLINE(concurrency-mt-unsafe): a forked child, alone
      ::setenv(kExitChild, dir.path().c_str(), 1);
      const char* argv[] = {"/proc/self/exe", "--gtest_filter=ExitWhileToolsRun.Child", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A sanitizer that saw freed memory read, or a race with a destructor, fails the process.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace kelvra::core::tools::agentic
