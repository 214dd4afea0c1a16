#include "platform/internal/cgroup_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/internal/cgroup.hpp"
#include "testing/test_name.hpp"

namespace kelvra::platform::internal {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A process that waits in the group at `path` until it is killed; -1 when it ended before it was
// listed there (its group was gone before it joined).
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
  // A group named for a host that is gone is anyone's to sweep: another test process's sweep
  // may take it before the process joins, or end the process before it is listed.
  auto ended = [pid] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!listed() && std::chrono::steady_clock::now() < until) {
    if (ended()) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pid;
}

// Whether `pid` ended by SIGKILL, waiting for it a while.
bool killed(pid_t pid) {
  if (pid <= 0) return false;  // never parked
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

// The name of a group left by a host that is gone: `dead` is the pid of no process.
std::string stale_name(pid_t dead, std::size_t n) {
  return "kelvra-code-" + std::to_string(dead) + "-12345-" +
         std::to_string(own_identity().pid_namespace) + "-" + std::to_string(n);
}

pid_t a_dead_pid() {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  return gone;
}

constexpr const char* kExitChild = "KELVRA_TEST_SWEEP_EXIT_CHILD";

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

// A tree of groups below a command's group, with one process in it.
struct Shape {
  const char* name;
  std::size_t siblings;  // empty groups beside the one that holds the process
  std::size_t depth;     // how deep below the command's group the process is
  const char* level;     // the name of each group on the way down
  std::size_t expected;  // the count
};

const Shape kShapes[] = {
    {"a group whose name starts with a dot", 0, 1, ".x", 1},
    {"a dot group inside a dot group", 0, 2, "..y", 1},
    {"below 4,100 empty siblings", 4100, 1, "s", kUncountable},
    {"at the bottom of a chain 70 deep", 0, 70, "c", 1},
    // 120 levels of 40-byte names: a path past PATH_MAX, opened in three stretches, at a tenth of
    // the groups (each level costs the kernel more than the one above).
    {"deeper than one path can name", 0, 120, "dddddddddddddddddddddddddddddddddddddddd", 1},
};

// Each shape is a test of its own, so that the shapes run at once.
class CommandGroupShapes : public CommandGroups, public ::testing::WithParamInterface<Shape> {};

TEST_P(CommandGroupShapes, EveryShapeOfSubGroupsIsCountedAndRemoved) {
  const Shape& shape = GetParam();
  SCOPED_TRACE(shape.name);
  const std::string group = make_command_cgroup();
  ASSERT_FALSE(group.empty());
  // Each made relative to the one above: the whole path may be too long for the kernel.
  std::string bottom = group;
  const int top = ::open(group.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  int dir = top;
  for (std::size_t i = 0; i < shape.depth; ++i) {
    bottom += std::string("/") + shape.level;
    ASSERT_EQ(::mkdirat(dir, shape.level, 0755), 0) << i;
    const int next = ::openat(dir, shape.level, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    ::close(dir);
    dir = next;
  }
  ::close(dir);
  if (shape.depth > 100) {
    ASSERT_GT(bottom.size(), static_cast<std::size_t>(PATH_MAX));
  }
  for (std::size_t i = 0; i < shape.siblings; ++i) {
    ASSERT_EQ(::mkdir((group + "/e" + std::to_string(i)).c_str(), 0755), 0);
  }
  std::vector<pid_t> parked;
  if (bottom.size() < 2048) {
    parked.push_back(park_in(bottom));
  } else {
    parked.push_back(park_in(group));  // the count still walks the chain to its bottom
  }
  EXPECT_EQ(cgroup_process_count(group), shape.expected);
  // Removed whole, however many and however deep (a few calls for a tree past the count).
  bool removed = false;
  for (int call = 0; call < 10 && !removed; ++call) removed = remove_cgroup(group);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(exists(group));
  for (pid_t pid : parked) EXPECT_TRUE(killed(pid)) << pid;
}

INSTANTIATE_TEST_SUITE_P(CommandGroups, CommandGroupShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                           return ::kelvra::testing::test_name(info.param.name);
                         });

// A folder of this test's own below the groups' folder, under a name that is no command group's:
// a sweep of it walks only what the test made there, not what every other test process left in
// the shared folder, and no other process's sweep takes the groups it makes.
struct OwnSweepFolder {
  std::string path = command_cgroup_base() + "/sweep-test-" + std::to_string(::getpid()) + "-" +
                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  bool made = ::mkdir(path.c_str(), 0755) == 0;
  OwnSweepFolder() = default;
  OwnSweepFolder(const OwnSweepFolder&) = delete;
  OwnSweepFolder& operator=(const OwnSweepFolder&) = delete;
  ~OwnSweepFolder() { (void)remove_cgroup(path); }
};

TEST_F(CommandGroups, ASweepEndsOnlyTheGroupsOfHostsThatAreGone) {
  const OwnSweepFolder own_folder;
  ASSERT_TRUE(own_folder.made) << own_folder.path;
  const std::string& base = own_folder.path;
  ASSERT_NE(own_identity().pid_namespace, 0u) << "this test's /proc is another namespace's";
  const std::string dead = std::to_string(a_dead_pid());
  const std::string own = std::to_string(::getpid());
  const std::string own_start = std::to_string(process_start_time(::getpid()));
  const std::string other_start = std::to_string(process_start_time(::getpid()) + 1);
  const std::string ns = std::to_string(own_identity().pid_namespace);
  const std::string other_ns = std::to_string(own_identity().pid_namespace + 1);
  struct Case {
    std::string name;
    bool swept;
  };
  const std::vector<Case> cases = {
      {"kelvra-code-" + dead + "-12345-" + ns + "-0", true},  // no process of that pid
      {"kelvra-code-" + own + "-" + other_start + "-" + ns + "-0",
       true},  // that pid, another start
      {"kelvra-code-" + own + "-" + own_start + "-" + ns + "-990000", false},  // this host's own
      // Another PID namespace's pids, which this process cannot see.
      {"kelvra-code-" + dead + "-12345-" + other_ns + "-0", false},
      {"kelvra-code-" + own + "-" + other_start + "-" + other_ns + "-0", false},
      {"kelvra-code-" + dead + "-12345-0-0", false},  // a host that could not tell its namespace
      // Older engines' names tell no namespace: their pids may be another namespace's.
      {"kelvra-code-" + dead + "-12345-0", false},
      {"kelvra-code-" + dead + "-9", false},
      {"kelvra-codex-" + dead + "-1-" + ns + "-0", false},  // not a command group's name
      {"kelvra-code-" + dead + "-x-" + ns + "-0", false},
      {"kelvra-code-" + dead + "-1-" + ns + "-0-", false},
      {"kelvra-code-" + dead + "-1-" + ns + "-0-1", false},
  };
  std::vector<pid_t> parked;
  for (const Case& c : cases) {
    const std::string path = base + "/" + c.name;
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
    if (c.swept) {
      ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0755), 0) << path;
      const pid_t pid = park_in(path + "/sub");
      ASSERT_GT(pid, 0) << path;
      parked.push_back(pid);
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

TEST_F(CommandGroups, ASweepLeavesAloneAGroupOfALiveHostInAnotherPidNamespace) {
  const std::string& base = command_cgroup_base();
  // A host in a PID namespace of its own is pid 1 there: in this one, pid 1 is another process
  // that started at another time.
  const long host = ::syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (host < 0) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test sets errno texts
    GTEST_SKIP() << "no new PID namespace may be made here: " << std::strerror(errno);
  }
  if (host == 0) {
    for (;;) ::pause();
  }
  const auto pid = static_cast<pid_t>(host);
  struct stat ns;
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), &ns), 0);
  ASSERT_NE(static_cast<std::uint64_t>(ns.st_ino), own_identity().pid_namespace);
  const std::string live = base + "/kelvra-code-1-" + std::to_string(process_start_time(pid)) +
                           "-" + std::to_string(ns.st_ino) + "-0";
  ASSERT_EQ(::mkdir(live.c_str(), 0755), 0);
  {
    const int procs = ::open((live + "/cgroup.procs").c_str(), O_WRONLY);
    ASSERT_GE(procs, 0);
    const std::string text = std::to_string(pid);
    EXPECT_EQ(::write(procs, text.c_str(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(procs);
  }
  // Beside it, a group of a host of this namespace that is gone.
  const std::string gone = base + "/" + stale_name(a_dead_pid(), 0);
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  (void)sweep_groups_of_gone_hosts(base);
  EXPECT_TRUE(exists(live));
  EXPECT_FALSE(exists(gone));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the host in the other namespace was ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(remove_cgroup(live));
  ::rmdir(gone.c_str());
}

// Run by the test below in a process of its own: starts the sweep of many stale groups and exits
// at once, while the sweep's job still reads what it sweeps.
TEST_F(CommandGroups, ExitWhileASweepRunsChild) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the test starts a thread
  if (std::getenv(kExitChild) == nullptr) GTEST_SKIP() << "run by the test below";
  note_command_group();
  std::exit(0);  // NOLINT(concurrency-mt-unsafe): the exit under test
}

TEST_F(CommandGroups, AProcessMayExitWhileItsSweepRuns) {
  const std::string& base = command_cgroup_base();
  const pid_t dead = a_dead_pid();
  constexpr std::size_t kStale = 1000;
  for (std::size_t i = 0; i < kStale; ++i) {
    ASSERT_EQ(::mkdir((base + "/" + stale_name(dead, i)).c_str(), 0755), 0);
  }
  // A process of its own: the exit of this one would end every other test.
  for (int round = 0; round < 3; ++round) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv(kExitChild, "1", 1);  // NOLINT(concurrency-mt-unsafe): a forked child, alone
      const char* argv[] = {"/proc/self/exe",
                            "--gtest_filter=CommandGroups.ExitWhileASweepRunsChild", nullptr};
      ::execv("/proc/self/exe", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A sanitizer that saw freed memory read ends the process with a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  (void)sweep_groups_of_gone_hosts(base);
  for (std::size_t i = 0; i < kStale; ++i) {
    const std::string path = base + "/" + stale_name(dead, i);
    EXPECT_FALSE(exists(path)) << path;
    ::rmdir(path.c_str());
  }
}

}  // namespace
}  // namespace kelvra::platform::internal
