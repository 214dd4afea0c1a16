#include "platform/internal/cgroup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/process_tree.hpp"
#include "testing/proc_entries.hpp"
#include "testing/temp_dir.hpp"

namespace kelvra::platform::internal {
namespace {

using namespace std::chrono_literals;

// The line of /proc/self/cgroup that a member of `folder`, a group made below this process's own
// by make_command_cgroup, reads.
std::string membership_line(const std::string& folder) {
  const std::string own = read_small_file("/proc/self/cgroup");
  const std::size_t at = own.rfind("0::");
  std::string group = own.substr(at + 3, own.find('\n', at) - at - 3);
  if (group == "/") group.clear();
  return "0::" + group + folder.substr(folder.rfind('/')) + "\n";
}

// A child started with fork_into_cgroup checks its own membership with nothing but system
// calls (it may call nothing else) and exits 0 when it was in `expected` from the start.
[[noreturn]] void check_membership_and_exit(const char* expected) {
  char buf[512];
  const int fd = ::open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  if (n < 0) ::_exit(2);
  buf[n] = '\0';
  // The unified hierarchy's line comes last; in a mixed hierarchy others come before it.
  const char* line = ::strncmp(buf, "0::", 3) == 0 ? buf : ::strstr(buf, "\n0::");
  if (line != nullptr && line != buf) ++line;
  ::_exit(line != nullptr && ::strcmp(line, expected) == 0 ? 0 : 1);
}

class Cgroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (command_cgroup_base().empty()) GTEST_SKIP() << "no writable cgroup v2 folder";
    group_ = make_command_cgroup();
    ASSERT_FALSE(group_.empty());
  }
  void TearDown() override {
    if (!group_.empty()) remove_cgroup(group_);
  }
  std::string group_;
};

// The child is a member of the group from its first instruction; a descriptor that is not a
// group's starts nothing and says why, for the caller to fork and move the child instead.
TEST_F(Cgroup, ForkIntoCgroupStartsTheChildInsideOrNotAtAll) {
  const std::string line = membership_line(group_);
  const int dir = ::open(group_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const pid_t pid = fork_into_cgroup(dir);
  if (pid == 0) check_membership_and_exit(line.c_str());
  ::close(dir);
  ASSERT_GT(pid, 0) << std::strerror(errno);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child was not in " << line;

  testing::TempDir plain("kelvra-not-a-group");
  const int not_group = ::open(plain.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(not_group, 0);
  errno = 0;
  const pid_t none = fork_into_cgroup(not_group);
  if (none == 0) ::_exit(0);
  ::close(not_group);
  EXPECT_EQ(none, -1);
  EXPECT_NE(errno, 0);
}

// end_cgroup kills what the group holds, in sub-groups too, and removes the sub-groups a tree
// made (deepest first) and the group; while killed processes leave it, it says to ask again.
TEST_F(Cgroup, EndCgroupKillsAndRemovesSubGroupsFirst) {
  std::string deepest = group_;
  for (const char* name : {"a", "b", "c"}) {
    deepest += std::string("/") + name;
    ASSERT_EQ(::mkdir(deepest.c_str(), 0755), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::mkdir((group_ + "/a/side").c_str(), 0755), 0);
  const int dir = ::open(deepest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string procs = deepest + "/cgroup.procs";
  pid_t pid = fork_into_cgroup(dir);
  if (pid < 0) {
    pid = ::fork();
    // Nothing but system calls in the child of a process with threads.
    if (pid == 0) {
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(3);
    }
  }
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  ::close(dir);
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!cgroup_populated(deepest) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(cgroup_populated(deepest));

  CgroupEnd end = end_cgroup(group_);
  while (end == CgroupEnd::kBusy && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
    end = end_cgroup(group_);
  }
  EXPECT_EQ(end, CgroupEnd::kRemoved);
  EXPECT_FALSE(std::filesystem::exists(group_));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // Asked again, a group already gone is removed.
  EXPECT_EQ(end_cgroup(group_), CgroupEnd::kRemoved);
  group_.clear();
}

// A process recorded for a tree whose leader is gone (its supervisor killed): what it started
// is counted with the tree and ended with it, though none of it was ever in the tree's group.
TEST_F(Cgroup, WhatARecordedProcessStartsOutsideTheGroupIsCountedAndEnded) {
  const std::string& base = command_cgroup_base();
  // The recorded process joins the tree's group; each of its children moves itself to the base
  // folder (this process's own group) before it runs anything else.
  const char* script =
      "echo $$ > \"$0/cgroup.procs\" || exit 3\n"
      "for i in 1 2 3; do\n"
      "  sh -c 'echo $$ > \"$0/cgroup.procs\" && exec sleep 1000' \"$1\" &\n"
      "done\n"
      "wait\n";
  const pid_t recorded = ::fork();
  if (recorded == 0) {
    const char* argv[] = {"/bin/sh", "-c", script, group_.c_str(), base.c_str(), nullptr};
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ASSERT_GT(recorded, 0);
  std::map<pid_t, uint64_t> seen{{recorded, process_start_time(recorded)}};
  std::vector<pid_t> children;
  const auto moved = [&] {
    children.clear();
    for (const auto& [pid, started] : seen) {
      if (pid != recorded && cgroup_of(pid) == base) children.push_back(pid);
    }
    return children.size() == 3;
  };
  std::size_t size = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (((size = tree_size(0, group_, seen)) != 4 || !moved()) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(size, 4u) << "the recorded process in the group and its three children outside";
  ASSERT_EQ(children.size(), 3u);

  kill_tree(0, seen, group_);
  int status = 0;
  ASSERT_EQ(::waitpid(recorded, &status, 0), recorded);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  for (const pid_t child : children) {
    while (kelvra::testing::proc_running(child) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(kelvra::testing::proc_running(child)) << child;
  }
}

}  // namespace
}  // namespace kelvra::platform::internal
