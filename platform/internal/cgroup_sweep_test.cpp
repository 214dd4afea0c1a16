#include "platform/internal/cgroup_sweep.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/cgroup.hpp"

namespace kelvra::platform::internal {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A process that waits in the group at `path` until it is killed.
pid_t park_in(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!join_cgroup(path)) ::_exit(3);
    for (;;) ::pause();
  }
  // Listed in the group's cgroup.procs once it has joined.
  const std::string own = std::to_string(pid);
  auto listed = [&] {
    const std::string procs = read_small_file(path + "/cgroup.procs");
    for (std::size_t at = 0; at < procs.size();) {
      std::size_t end = procs.find('\n', at);
      if (end == std::string::npos) end = procs.size();
      if (procs.compare(at, end - at, own) == 0) return true;
      at = end + 1;
    }
    return false;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listed() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pid;
}

// Whether `pid` ended by SIGKILL, waiting for it a while.
bool killed(pid_t pid) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

class CommandGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    if (command_cgroup_base().empty()) {
      GTEST_SKIP() << "no writable cgroup v2 folder: commands run without groups";
    }
  }
};

TEST_F(CommandGroups, CountAndRemoveTheGroupsBelowAGroup) {
  const std::string group = make_command_cgroup();
  ASSERT_FALSE(group.empty());
  // A command's own groups below its group, two deep.
  ASSERT_EQ(::mkdir((group + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((group + "/sub/deeper").c_str(), 0755), 0);
  const std::vector<pid_t> parked = {park_in(group), park_in(group + "/sub"),
                                     park_in(group + "/sub/deeper"),
                                     park_in(group + "/sub/deeper")};
  EXPECT_EQ(cgroup_process_count(group), parked.size());
  EXPECT_EQ(cgroup_subtree(group).size(), 3u);
  EXPECT_TRUE(remove_cgroup(group));
  EXPECT_FALSE(exists(group));
  for (pid_t pid : parked) EXPECT_TRUE(killed(pid)) << pid;
}

TEST_F(CommandGroups, ASweepEndsOnlyTheGroupsOfHostsThatAreGone) {
  const std::string& base = command_cgroup_base();
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const std::string own = std::to_string(::getpid());
  const std::string own_start = std::to_string(process_start_time(::getpid()));
  const std::string other_start = std::to_string(process_start_time(::getpid()) + 1);
  const std::string dead = std::to_string(gone);
  struct Case {
    std::string name;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"kelvra-code-" + dead + "-12345-0", true},               // no process of that pid
      {"kelvra-code-" + own + "-" + other_start + "-0", true},  // that pid, another start
      {"kelvra-code-" + dead + "-9", true},                     // an older engine's name, pid gone
      {"kelvra-code-" + own + "-" + own_start + "-990000", false},  // this host's own
      {"kelvra-code-1-990001", false},  // an older engine's name of a live pid: cannot tell
      {"kelvra-codex-" + dead + "-1-0", false},  // not a command group's name
      {"kelvra-code-" + dead + "-x-0", false},
      {"kelvra-code-" + dead + "-1-0-", false},
  };
  std::vector<pid_t> parked;
  for (const Case& c : cases) {
    const std::string path = base + "/" + c.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    if (c.swept) {
      ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0755), 0);
      parked.push_back(park_in(path + "/sub"));
    }
  }
  (void)sweep_groups_of_gone_hosts(base);
  for (const Case& c : cases) {
    const std::string path = base + "/" + c.name;
    EXPECT_EQ(exists(path), !c.swept) << c.name;
    if (!c.swept) ::rmdir(path.c_str());
  }
  for (pid_t pid : parked) EXPECT_TRUE(killed(pid)) << pid;
}

}  // namespace
}  // namespace kelvra::platform::internal
