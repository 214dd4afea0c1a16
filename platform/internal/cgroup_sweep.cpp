#include "platform/internal/cgroup_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/internal/cgroup.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/timer.hpp"

namespace kelvra::platform::internal {
namespace {

constexpr const char* kTarget = "kelvra_code_platform::process";
constexpr std::string_view kSupervisorName = "kelvra_code_supervise";
constexpr std::string_view kCgroupFlag = "--cgroup=";

struct Owner {
  pid_t pid = 0;
  std::optional<std::uint64_t> start;          // absent in the names of the oldest engines
  std::optional<std::uint64_t> pid_namespace;  // absent in the names of older engines
};

// The owner named by a group's name, "kelvra-code-<pid>-<start>-<PID namespace>-<n>" (or
// "kelvra-code-<pid>-<start>-<n>", "kelvra-code-<pid>-<n>" of older engines); none for any other
// name.
std::optional<Owner> owner_of(std::string_view name) {
  const std::string_view prefix = kCommandGroupPrefix;
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::vector<std::uint64_t> numbers;
  while (!name.empty()) {
    const std::size_t dash = name.find('-');
    const std::string_view field = name.substr(0, dash);
    if (field.empty() || field.size() > 20 ||
        field.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    numbers.push_back(std::strtoull(std::string(field).c_str(), nullptr, 10));
    if (dash == std::string_view::npos) break;
    name.remove_prefix(dash + 1);
    if (name.empty()) return std::nullopt;
  }
  if (numbers.size() < 2 || numbers.size() > 4) return std::nullopt;
  if (numbers[0] == 0 || numbers[0] > 0x7fffffff) return std::nullopt;
  Owner owner{static_cast<pid_t>(numbers[0]), std::nullopt, std::nullopt};
  if (numbers.size() >= 3) owner.start = numbers[1];
  if (numbers.size() == 4) owner.pid_namespace = numbers[2];
  return owner;
}

// Whether the owner is provably gone as this process sees it: named in this process's own PID
// namespace (whose pids its /proc shows), and no process of that pid, or one that started at
// another time. A name without the namespace proves nothing: its host may have seen other pids.
bool owner_gone(const Owner& owner) {
  const std::uint64_t own_namespace = own_identity().pid_namespace;
  if (!owner.pid_namespace || !owner.start || own_namespace == 0 ||
      *owner.pid_namespace != own_namespace) {
    return false;
  }
  const std::uint64_t started = process_start_time(owner.pid);
  return started == 0 || started != *owner.start;
}

// The group a supervisor's command line names, or "" when `pid` runs no supervisor.
std::string supervised_group(pid_t pid) {
  const std::string cmdline = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::size_t at = 0;
  bool first = true;
  while (at < cmdline.size()) {
    std::size_t end = cmdline.find('\0', at);
    if (end == std::string::npos) end = cmdline.size();
    const std::string_view arg(cmdline.data() + at, end - at);
    if (first) {
      const std::size_t slash = arg.rfind('/');
      if (arg.substr(slash == std::string_view::npos ? 0 : slash + 1) != kSupervisorName) return {};
      first = false;
    } else if (arg.substr(0, kCgroupFlag.size()) == kCgroupFlag) {
      return std::string(arg.substr(kCgroupFlag.size()));
    } else {
      return {};  // the flag comes first, or not at all
    }
    at = end + 1;
  }
  return {};
}

// The supervisors of every group in `groups`, by group.
std::map<std::string, std::vector<pid_t>> supervisors_of(const std::set<std::string>& groups) {
  std::map<std::string, std::vector<pid_t>> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    std::string group = supervised_group(pid);
    if (!group.empty() && groups.count(group) != 0) found[group].push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// Kills the supervisor `pid` if it still supervises `group`: through a pidfd, so that a pid
// given to another process in between is not the one signalled.
void kill_supervisor(pid_t pid, const std::string& group) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  if (supervised_group(pid) == group) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
}

struct SweepState {
  std::mutex mu;
  bool started = false;
  bool noted_since = false;  // a command was given a group since the last sweep began
  Timer timer;
  std::atomic<std::size_t> sweeps{0};
};

SweepState& sweep_state() {
  static auto* state = new SweepState();  // a sweep may run while static destructors do
  return *state;
}

void sweep_and_rearm();

// Requires the state's lock.
void arm_locked(SweepState& state) {
  state.timer = Timer::after(kCgroupSweepEvery, [] {
    // A sweep waits for killed processes to leave their groups: work that blocks.
    spawn_blocking([] { sweep_and_rearm(); }).detach();
  });
}

void sweep_and_rearm() {
  SweepState& state = sweep_state();
  {
    std::lock_guard<std::mutex> lock(state.mu);
    state.noted_since = false;
  }
  (void)sweep_groups_of_gone_hosts(command_cgroup_base());
  state.sweeps.fetch_add(1);
  std::lock_guard<std::mutex> lock(state.mu);
  // Commands ran since the sweep began: another is due; none did: the next command arms it.
  if (state.noted_since) {
    arm_locked(state);
  } else {
    state.started = false;
  }
}

}  // namespace

std::size_t sweep_groups_of_gone_hosts(const std::string& base) {
  if (base.empty()) return 0;
  std::set<std::string> gone;
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return 0;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
  while (dirent* e = ::readdir(dir)) {
    if (e->d_type != DT_DIR) continue;
    const std::optional<Owner> owner = owner_of(e->d_name);
    if (owner && owner_gone(*owner)) gone.insert(base + "/" + e->d_name);
  }
  ::closedir(dir);
  if (gone.empty()) return 0;
  for (const auto& [group, pids] : supervisors_of(gone)) {
    for (pid_t pid : pids) kill_supervisor(pid, group);
  }
  std::size_t removed = 0;
  for (const std::string& group : gone) {
    if (remove_cgroup(group)) {
      ++removed;
    } else {
      KLOG_WARN(kTarget) << "Could not remove the control group " << group
                         << " of a process that is gone";
    }
  }
  return removed;
}

void note_command_group() {
  SweepState& state = sweep_state();
  std::lock_guard<std::mutex> lock(state.mu);
  state.noted_since = true;
  if (state.started) return;
  state.started = true;
  static std::atomic<bool> first{true};
  if (first.exchange(false)) {
    // At start: what hosts before this one left goes before this one's commands pile up.
    spawn_blocking([] { sweep_and_rearm(); }).detach();
  } else {
    arm_locked(state);
  }
}

std::size_t cgroup_sweeps() { return sweep_state().sweeps.load(); }

}  // namespace kelvra::platform::internal
