#include "platform/internal/kept_trees.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/internal/cgroup.hpp"
#include "platform/internal/process_io.hpp"
#include "platform/internal/process_tree.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::platform::internal {
namespace {

using namespace std::chrono_literals;

// How often the keeper counts the processes of the trees it keeps, against their scope's limit.
constexpr auto kLimitScan = 200ms;

// How soon the keeper asks again to remove a group that killed processes are still leaving, and
// how long it asks before it leaves the group be.
constexpr auto kRemovalRetry = 10ms;
constexpr auto kRemovalRetryMax = 200ms;
constexpr auto kRemovalGiveUp = 30s;
// How long the exit of this process waits for the groups still to be removed.
constexpr auto kRemovalAtExit = 1s;

// The one thread that looks after what commands left in the background once their handles are
// gone, holding one descriptor per tree, its supervisor's pidfd (the supervisor drains what the
// tree still writes to the command's output pipes): it reaps each supervisor when it ends, ends
// the trees of a scope on its word, and ends those of a scope whose trees hold more processes
// than it allows. It also removes the control groups of command trees that have ended (killing
// what a group still holds: the orphans of a supervisor that was killed): removing a group takes
// the kernel a while, which no call waits for. Made with the first such command or group; never
// destroyed, as the runtime is not.
class KeptTreesAndRetiredGroups {
 public:
  using Tree = KeptTree;

  static KeptTreesAndRetiredGroups* get() {
    static KeptTreesAndRetiredGroups* keeper = [] {
      auto* made = new KeptTreesAndRetiredGroups();
      if (!made->start()) {
        delete made;
        return static_cast<KeptTreesAndRetiredGroups*>(nullptr);
      }
      made_.store(made, std::memory_order_release);
      return made;
    }();
    return keeper;
  }
  // The keeper if it was made, without making it.
  static KeptTreesAndRetiredGroups* existing() { return made_.load(std::memory_order_acquire); }

  // Takes the supervisor's pidfd; false (pidfd untouched) when it cannot watch it.
  bool keep(Tree tree, int pidfd) {
    std::lock_guard lock(mu_);
    if (!watch_locked(pidfd, tree.supervisor)) return false;
    Tree& kept = trees_[pidfd] = std::move(tree);
    // Counted at once, so that what the tree holds now is known before any of it can move out
    // or lose its way to the supervisor.
    (void)tree_size(kept.supervisor, kept.cgroup, kept.seen);
    signal_eventfd(wake_fd_);  // the limit is watched from now on
    return true;
  }

  // Takes over the control group of a tree whose supervisor has been reaped: its processes are
  // killed and the folder removed on the keeper's thread.
  void retire(std::string cgroup) {
    {
      std::lock_guard lock(retired_mu_);
      retired_.push_back({std::move(cgroup), Clock::now() + kRemovalGiveUp});
      next_removal_ = Clock::now();
    }
    signal_eventfd(wake_fd_);
  }

  // Kills every tree of `scope`; with `forget`, the scope is going away and nothing of it stays.
  void end_scope(const ProcessScope* scope, bool forget) {
    std::lock_guard lock(mu_);
    for (auto& [pidfd, tree] : trees_) {
      if (tree.scope != scope) continue;
      end_tree_locked(pidfd, tree);
      if (forget) tree.scope = nullptr;
    }
    if (forget) notices_.erase(scope);
  }

  std::string take_notice(const ProcessScope* scope) {
    std::lock_guard lock(mu_);
    auto it = notices_.find(scope);
    if (it == notices_.end()) return {};
    std::string notice = std::move(it->second);
    notices_.erase(it);
    return notice;
  }

 private:
  KeptTreesAndRetiredGroups() = default;

  bool start() {
    // The groups still to be removed when this process exits go then (see at_exit).
    owner_ = ::getpid();
    std::atexit([] {
      if (KeptTreesAndRetiredGroups* keeper = existing()) keeper->at_exit();
    });
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || !watch_locked(wake_fd_, -1)) {
      close_fd(epoll_fd_);
      close_fd(wake_fd_);
      return false;
    }
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      close_fd(epoll_fd_);
      close_fd(wake_fd_);
      return false;
    }
    return true;
  }

  // `pid` is the supervisor whose pidfd `fd` is, or -1 for the wake fd.
  bool watch_locked(int fd, pid_t pid) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    watched_[fd] = pid;
    return true;
  }

  void forget_locked(int fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    watched_.erase(fd);
    ::close(fd);
  }

  // The tree is killed here, whatever state its supervisor is in (stopped, say); the supervisor
  // is then told to end, reaps what was killed, ends what the scan could not see and goes.
  static void end_tree_locked(int pidfd, const Tree& tree) {
    kill_tree(tree.supervisor, tree.seen, tree.cgroup);
    pidfd_signal(pidfd, SIGTERM);
    pidfd_signal(pidfd, SIGCONT);
  }

  // Ends every tree of each scope whose trees hold more processes than it allows.
  void check_limits_locked() {
    std::map<const ProcessScope*, std::size_t> counts;
    for (auto& [pidfd, tree] : trees_) {
      if (tree.scope == nullptr) continue;
      // A tree that cannot be counted whole counts as past every limit.
      const std::size_t size = tree_size(tree.supervisor, tree.cgroup, tree.seen);
      std::size_t& count = counts[tree.scope];
      count = kUncountable - count < size ? kUncountable : count + size;
    }
    for (const auto& [scope, count] : counts) {
      std::size_t max = 0;
      for (auto& [pidfd, tree] : trees_) {
        if (tree.scope != scope) continue;
        max = tree.max_processes;
        if (count > max) end_tree_locked(pidfd, tree);
      }
      if (count > max) {
        notices_[scope] =
            "[Ended the processes this session's commands left running: together "
            "they had more than " +
            std::to_string(max) + " live processes, the session's limit]";
        KLOG_WARN("kelvra_code_platform::process")
            << "Ended background processes that passed the limit of " << max << " live processes";
      }
    }
  }

  void reap_locked(int fd, pid_t pid) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return;
    auto tree = trees_.find(fd);
    if (tree != trees_.end()) {
      // A supervisor killed before its tree leaves its orphans in the group, and those that
      // moved out of it wherever they went, with what they started there.
      kill_tree(0, std::move(tree->second.seen), tree->second.cgroup);
      if (!tree->second.cgroup.empty()) retire(std::move(tree->second.cgroup));
      trees_.erase(tree);
    }
    forget_locked(fd);
  }

  // Ends each retired group (see end_cgroup); those still busy are asked again after a pause that
  // grows, those that cannot be removed are left. Without this process's lock: a removal takes
  // the kernel a while, and calls take that lock. At the exit of this process they are asked
  // until they are gone, for a moment at most, and nothing is logged (the log may be gone).
  void remove_retired(bool at_exit) {
    // Taken as a copy: the groups stay listed until they are done with, so that the exit of this
    // process still finds those the keeper is removing in that moment (a group may be asked
    // twice; asking again is harmless).
    std::vector<Retired> pending;
    Clock::time_point asked;
    {
      std::lock_guard lock(retired_mu_);
      if (retired_.empty() || (!at_exit && Clock::now() < next_removal_)) return;
      pending = retired_;
      asked = next_removal_;
    }
    if (at_exit) {
      const auto until = Clock::now() + kRemovalAtExit;
      for (;;) {
        std::erase_if(pending, [](const Retired& group) {
          return end_cgroup(group.path) != CgroupEnd::kBusy;
        });
        if (pending.empty() || Clock::now() >= until) return;
        std::this_thread::sleep_for(kRemovalRetry);
      }
    }
    std::vector<std::string> done;
    bool busy = false;
    for (const Retired& group : pending) {
      const CgroupEnd end = end_cgroup(group.path);
      if (end == CgroupEnd::kBusy && Clock::now() < group.give_up) {
        busy = true;
        continue;
      }
      if (end != CgroupEnd::kRemoved) {
        KLOG_WARN("kelvra_code_platform::process")
            << "Cannot remove the control group " << group.path << ": " << errno_text(errno);
      }
      done.push_back(group.path);
    }
    std::lock_guard lock(retired_mu_);
    std::erase_if(retired_, [&](const Retired& group) {
      return std::find(done.begin(), done.end(), group.path) != done.end();
    });
    // A group retired meanwhile is asked at once; else the busy ones after a pause.
    if (busy && next_removal_ == asked) {
      next_removal_ = Clock::now() + removal_pause_;
      removal_pause_ = std::min<Clock::duration>(removal_pause_ * 2, kRemovalRetryMax);
    } else if (!busy) {
      removal_pause_ = kRemovalRetry;
    }
  }

  // At the exit of this process its groups go: those waiting for their removal, and those of the
  // trees kept, whose supervisors end them as this process goes but leave each group to this
  // process while it lives (a scope ended just before the exit, say). Not in a child forked from
  // this process, whose copy of the keeper names its parent's groups.
  void at_exit() {
    if (::getpid() != owner_) return;
    std::vector<std::string> kept;
    {
      std::lock_guard lock(mu_);
      for (const auto& [pidfd, tree] : trees_) {
        if (!tree.cgroup.empty()) kept.push_back(tree.cgroup);
      }
    }
    {
      std::lock_guard lock(retired_mu_);
      for (std::string& group : kept) retired_.push_back({std::move(group), Clock::now()});
    }
    remove_retired(true);
  }

  // When the keeper's wait has to end for a removal to be asked again; nullopt when none waits.
  std::optional<Clock::time_point> next_removal() {
    std::lock_guard lock(retired_mu_);
    if (retired_.empty()) return std::nullopt;
    return next_removal_;
  }

  void run() {
    block_signals();
    std::string name(Runtime::kWorkerName);
    name.resize(std::min<std::size_t>(name.size(), 15));
    pthread_setname_np(pthread_self(), name.c_str());
    std::array<epoll_event, 32> events{};
    auto next_check = Clock::now() + kLimitScan;
    for (;;) {
      std::optional<Clock::time_point> until = next_removal();
      {
        std::lock_guard lock(mu_);
        if (!trees_.empty()) until = std::min(until.value_or(next_check), next_check);
      }
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()),
                                 poll_timeout_ms(until));
      if (n < 0 && errno != EINTR) return;
      handle_events(events.data(), n);
      if (Clock::now() >= next_check) {
        std::lock_guard lock(mu_);
        if (!trees_.empty()) check_limits_locked();
        next_check = Clock::now() + kLimitScan;
      }
      remove_retired(false);
    }
  }

  void handle_events(const epoll_event* events, int n) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd_) {
        drain_eventfd(wake_fd_);
        continue;
      }
      auto it = watched_.find(fd);
      if (it != watched_.end() && it->second >= 0) reap_locked(fd, it->second);
    }
  }

  static inline std::atomic<KeptTreesAndRetiredGroups*> made_{nullptr};
  std::mutex mu_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::map<int, pid_t> watched_;
  std::map<int, Tree> trees_;  // by the supervisor's pidfd
  std::map<const ProcessScope*, std::string> notices_;

  // Groups waiting for their removal, and when each is left be. Their own lock, which calls never
  // wait on for long; taken after mu_ where both are held.
  struct Retired {
    std::string path;
    Clock::time_point give_up;
  };
  pid_t owner_ = -1;  // this process, which made the keeper
  std::mutex retired_mu_;
  std::vector<Retired> retired_;
  Clock::time_point next_removal_{};
  Clock::duration removal_pause_ = kRemovalRetry;
};

}  // namespace

bool keep_tree(KeptTree tree, int pidfd) {
  KeptTreesAndRetiredGroups* keeper = KeptTreesAndRetiredGroups::get();
  return keeper != nullptr && keeper->keep(std::move(tree), pidfd);
}

void end_kept_trees(const ProcessScope* scope, bool forget) {
  if (KeptTreesAndRetiredGroups* keeper = KeptTreesAndRetiredGroups::existing()) {
    keeper->end_scope(scope, forget);
  }
}

std::string take_kept_trees_notice(const ProcessScope* scope) {
  KeptTreesAndRetiredGroups* keeper = KeptTreesAndRetiredGroups::existing();
  return keeper != nullptr ? keeper->take_notice(scope) : std::string();
}

void retire_cgroup(std::string cgroup) {
  if (cgroup.empty()) return;
  if (KeptTreesAndRetiredGroups* keeper = KeptTreesAndRetiredGroups::get()) {
    keeper->retire(std::move(cgroup));
  } else {
    remove_cgroup(cgroup);
  }
}

}  // namespace kelvra::platform::internal
