// The supervisor program (platform/bin/supervise_main.cpp) run by hand, as the process layer
// runs it: where it starts its program, what it leaves for the engine, and what it does once the
// engine is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/cgroup.hpp"
#include "testing/proc_entries.hpp"

extern char** environ;

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// One run of the supervisor: this test holds its lifeline's write end (closing it is the
// engine's end) and reads its program's standard output.
struct Supervised {
  pid_t pid = -1;
  int lifeline = -1;
  int out = -1;

  ~Supervised() {
    if (lifeline >= 0) ::close(lifeline);
    if (out >= 0) ::close(out);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status;
      ::waitpid(pid, &status, 0);
    }
  }

  // Everything the program writes, up to the end of its output.
  std::string read_all() const {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
  }

  int wait() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return status;
  }
};

// Starts the supervisor with `flags` and the program `argv` (its path first).
void supervise(Supervised& run, std::vector<std::string> flags,
               const std::vector<std::string>& argv) {
  int lifeline[2], status[2], out[2];
  ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(status, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, lifeline[0], 3);
  posix_spawn_file_actions_adddup2(&actions, status[1], 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {KELVRA_SUPERVISE_PATH};
  args.insert(args.end(), flags.begin(), flags.end());
  args.emplace_back("--");
  args.push_back(argv[0]);
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const int rc =
      ::posix_spawn(&run.pid, args[0].c_str(), &actions, &attr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(lifeline[0]);
  ::close(status[1]);
  ::close(out[1]);
  run.lifeline = lifeline[1];
  run.out = out[0];
  ASSERT_EQ(rc, 0) << std::strerror(rc);
  // End of file once the program runs.
  int err = 0;
  EXPECT_EQ(::read(status[0], &err, sizeof err), 0) << std::strerror(err);
  ::close(status[0]);
}

std::string own_cgroup_line() {
  const std::string own = internal::read_small_file("/proc/self/cgroup");
  return own.substr(own.rfind("0::"));
}

// The line of /proc/<pid>/cgroup for a member of `folder`, a group made by make_command_cgroup.
std::string member_line(const std::string& folder) {
  std::string group = own_cgroup_line().substr(3);
  group.pop_back();  // its newline
  if (group == "/") group.clear();
  return "0::" + group + folder.substr(folder.rfind('/')) + "\n";
}

bool gone_soon(const std::string& folder) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  return !std::filesystem::exists(folder);
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    if (internal::command_cgroup_base().empty()) GTEST_SKIP() << "no writable cgroup v2 folder";
    group_ = internal::make_command_cgroup();
    ASSERT_FALSE(group_.empty());
  }
  void TearDown() override {
    if (!group_.empty()) internal::remove_cgroup(group_);
  }
  std::string group_;
};

// The program is in the group, whether it started there or moved there after the fork; the
// supervisor is not. The supervisor leaves the emptied group to the engine, which lives.
TEST_F(Supervisor, RunsItsProgramInTheGroupAndLeavesItsRemovalToTheEngine) {
  for (const bool move_after_fork : {false, true}) {
    SCOPED_TRACE(move_after_fork ? "moved after the fork" : "started inside");
    Supervised run;
    std::vector<std::string> flags = {"--cgroup=" + group_};
    if (move_after_fork) flags.emplace_back("--move-after-fork");
    ASSERT_NO_FATAL_FAILURE(supervise(
        run, flags, {"/bin/sh", "-c", "cat /proc/self/cgroup; echo ---; cat /proc/$PPID/cgroup"}));
    const std::string text = run.read_all();
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::size_t cut = text.find("---\n");
    ASSERT_NE(cut, std::string::npos) << text;
    EXPECT_NE(text.substr(0, cut).find(member_line(group_)), std::string::npos) << text;
    EXPECT_NE(text.substr(cut).find(own_cgroup_line()), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_directory(group_));
    EXPECT_FALSE(internal::cgroup_populated(group_));
  }
}

// The supervisor's own standard streams do not hold the program's output open: it ends when the
// program's tree is done with it.
TEST_F(Supervisor, LetsGoOfTheOutputOnceItsProgramRuns) {
  Supervised run;
  ASSERT_NO_FATAL_FAILURE(supervise(run, {"--cgroup=" + group_},
                                    {"/bin/sh", "-c", "echo started; exec >&- 2>&-; sleep 100"}));
  EXPECT_EQ(run.read_all(), "started\n");
  int status = 0;
  EXPECT_EQ(::waitpid(run.pid, &status, WNOHANG), 0) << "the supervisor ended with the output";
}

// Once the engine is gone, the supervisor ends the tree and removes the group itself: nobody
// else will.
TEST_F(Supervisor, RemovesTheGroupItselfOnceTheEngineIsGone) {
  Supervised run;
  ASSERT_NO_FATAL_FAILURE(
      supervise(run, {"--cgroup=" + group_}, {"/bin/sh", "-c", "echo $$; exec sleep 100"}));
  char buf[32] = {};
  ASSERT_GT(::read(run.out, buf, sizeof buf - 1), 0);
  const pid_t program = static_cast<pid_t>(std::strtol(buf, nullptr, 10));
  ASSERT_TRUE(testing::proc_running(program));
  ::close(run.lifeline);
  run.lifeline = -1;
  const int status = run.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_FALSE(testing::proc_running(program));
  EXPECT_TRUE(gone_soon(group_));
}

}  // namespace
}  // namespace kelvra::platform
