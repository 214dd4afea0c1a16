#include "platform/process.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/internal/cgroup.hpp"
#include "platform/internal/cgroup_sweep.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// A consumer that stops reading stdout makes the child block on its writes once this much is
// queued, instead of letting memory grow without bound.
constexpr std::size_t kQueueLimit = std::size_t{4} * 1024 * 1024;
// After the child has ended, descendants may still hold its pipes open. Output is read on until
// the pipes have been quiet this long, or for this long at most.
constexpr auto kDrainIdle = 250ms;
constexpr auto kDrainMax = 2s;
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
// How long a dropped handle waits for the killed group to release the output pipes.
constexpr auto kHangupWait = 500ms;
// How often the child's process tree is looked at while it runs.
constexpr auto kTreeScan = 100ms;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

std::string errno_text(int err) { return std::system_category().message(err); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("Cannot create a pipe: " + errno_text(errno));
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return ok_status();
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void signal_eventfd(int fd) {
  std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing to do on failure.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drain_eventfd(int fd) {
  std::uint64_t value;
  [[maybe_unused]] auto n = ::read(fd, &value, sizeof value);
}

// write() that reports a closed reader as EPIPE without letting SIGPIPE end this process: the
// signal is blocked on this thread for the call and a SIGPIPE the write raised is consumed.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    timespec zero{};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

int poll_timeout_ms(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// Reads and discards from the pipes until every writer has closed them or the deadline passes.
void await_hangup(std::array<int, 2> fds, Deadline deadline) {
  for (;;) {
    std::array<pollfd, 2> p{};
    nfds_t n = 0;
    for (int fd : fds) {
      if (fd >= 0) p[n++] = pollfd{fd, POLLIN, 0};
    }
    if (n == 0 || deadline_passed(deadline)) return;
    int r = ::poll(p.data(), n, poll_timeout_ms(deadline));
    if (r < 0 && errno != EINTR) return;
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      char buf[4096];
      if (::read(p[i].fd, buf, sizeof buf) <= 0 && errno != EAGAIN && errno != EINTR) {
        for (int& fd : fds) {
          if (fd == p[i].fd) fd = -1;
        }
      }
    }
  }
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status validate(const ProcessSpec& spec) {
  if (spec.program.empty()) return Error("The program name is empty");
  if (has_nul(spec.program)) return Error("The program name contains a NUL byte");
  for (const auto& arg : spec.args) {
    if (has_nul(arg)) return Error("An argument contains a NUL byte");
  }
  if (spec.cwd && (spec.cwd->empty() || has_nul(*spec.cwd))) {
    return Error("The working directory is empty or contains a NUL byte");
  }
  for (const auto& [key, value] : spec.env) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key)) {
      return Error("Invalid environment variable name: \"" + utf8_lossy(key) + "\"");
    }
    if (value && has_nul(*value)) {
      return Error("The value of environment variable " + key + " contains a NUL byte");
    }
  }
  if (spec.max_line_bytes == 0) return Error("max_line_bytes must be positive");
  return ok_status();
}

std::vector<std::string> build_env(const ProcessSpec& spec) {
  std::vector<std::string> env;
  if (spec.inherit_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      std::string key(entry.substr(0, eq));
      if (spec.env.count(key) == 0) env.emplace_back(entry);
    }
  }
  for (const auto& [key, value] : spec.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Finds `program` in the PATH the child will have, as execvp would, but here in the parent so
// that a missing program is a clear error rather than a child exiting with 127.
Result<std::string> resolve_program(const std::string& program,
                                    const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = kDefaultPath;
  for (const auto& entry : env) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry means the current directory.
    std::string dir = end > start ? path.substr(start, end - start) : std::string(1, '.');
    if (dir.front() != '/') {
      // Relative to where we looked, not to the child's working directory.
      char buf[4096];
      if (::getcwd(buf, sizeof buf) != nullptr) {
        std::string absolute(buf);
        absolute += '/';
        absolute += dir;
        dir = std::move(absolute);
      }
    }
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return Error("Program not found: " + utf8_lossy(program));
}

Status check_cwd(const std::string& cwd) {
  struct stat st;
  if (::stat(cwd.c_str(), &st) != 0) {
    return Error("Working directory " + utf8_lossy(cwd) + ": " + errno_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error("Working directory " + utf8_lossy(cwd) + ": " + errno_text(ENOTDIR));
  }
  return ok_status();
}

uint64_t start_time(pid_t pid) { return internal::process_start_time(pid); }

// How many processes one walk of a tree finds at most: a tree deeper or wider than any limit it
// is held to is still found past that limit, and the walk still ends.
constexpr std::size_t kMostTreeProcesses = 1 << 16;

// The children of `pid`, from the child list of each of its threads, added to `out`.
void children_of(pid_t pid, std::vector<pid_t>& out) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string list = internal::read_small_file(tasks + "/" + e->d_name + "/children");
    const char* p = list.c_str();
    char* end = nullptr;
    for (long child = std::strtol(p, &end, 10); end != p; child = std::strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(child));
      p = end;
    }
  }
  ::closedir(dir);
}

// Adds the descendants of `root` to `out`, however deep: a chain of processes, each the parent
// of the next, is followed to its end (kMostTreeProcesses at most).
void collect_descendants(pid_t root, std::map<pid_t, uint64_t>& out) {
  std::vector<pid_t> pending;
  children_of(root, pending);
  while (!pending.empty() && out.size() < kMostTreeProcesses) {
    const pid_t child = pending.back();
    pending.pop_back();
    if (out.count(child) != 0) continue;
    const uint64_t started = start_time(child);
    if (started == 0) continue;
    out.emplace(child, started);
    children_of(child, pending);
  }
}

// Signals every process of `tree` that is still the one recorded.
void signal_tree(const std::map<pid_t, uint64_t>& tree, int sig) {
  for (const auto& [pid, started] : tree) {
    if (start_time(pid) == started) ::kill(pid, sig);
  }
}

// Kills the tree below `leader` (a group leader not yet reaped): its control group at once when
// it has one; then every descendant found through the child lists, from the leader and from
// every one of `known` (whose own parent may have gone). Stopping them all first keeps any from
// forking while the tree is looked at a second time. The leader's group is left stopped.
void kill_tree(pid_t leader, std::map<pid_t, uint64_t> known, const std::string& cgroup) {
  if (!cgroup.empty()) internal::kill_cgroup(cgroup);
  for (int pass = 0; pass < 2; ++pass) {
    std::map<pid_t, uint64_t> found;
    collect_descendants(leader, found);
    for (const auto& [pid, started] : known) collect_descendants(pid, found);
    known.merge(found);
    ::kill(-leader, SIGSTOP);
    signal_tree(known, SIGSTOP);
  }
  signal_tree(known, SIGKILL);
}

// How many processes live in the tree below `leader`, its control group's when it has one. Each
// process of the group not in `seen` yet is added to it, with its start time: one that leaves
// the group later is still known to be the tree's.
std::size_t tree_size(pid_t leader, const std::string& cgroup, std::map<pid_t, uint64_t>& seen) {
  if (!cgroup.empty()) {
    std::vector<pid_t> members;
    const std::size_t count = internal::cgroup_process_count(cgroup, &members);
    std::sort(members.begin(), members.end());
    // Those that left the group stay recorded while they live; the dead are forgotten, so that
    // a tree that starts short processes all along does not grow the record.
    for (auto it = seen.begin(); it != seen.end();) {
      const bool kept = std::binary_search(members.begin(), members.end(), it->first) ||
                        start_time(it->first) == it->second;
      it = kept ? std::next(it) : seen.erase(it);
    }
    for (pid_t pid : members) {
      if (seen.size() >= kMostTreeProcesses) break;
      if (seen.count(pid) != 0) continue;
      if (const uint64_t started = start_time(pid); started != 0) seen.emplace(pid, started);
    }
    return count;
  }
  std::map<pid_t, uint64_t> found;
  collect_descendants(leader, found);
  return found.size();
}

int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The program every child runs under (platform/bin/supervise_main.cpp): beside the library that
// holds this code (the installed module), else where the build put it; nullptr when neither
// has it, and children then run without it.
constexpr const char* kSupervisorName = "kelvra_code_supervise";
constexpr int kLifelineFd = 3;  // where the supervisor finds the lifeline, its status pipe
constexpr int kStatusFd = 4;    // and, when it keeps background processes, its report pipe
constexpr int kReportFd = 5;
// and the read ends of its program's output pipes, which it drains once its owner has let go of
// the command (SIGUSR1), so that what the tree writes on costs the owner no descriptor
constexpr int kDrainOutFd = 6;
constexpr int kDrainErrFd = 7;
constexpr int kFirstFreeFd = 5;
// Where descriptors are put before they are moved into place: above every place one is moved to,
// so that no move overwrites one still to come.
constexpr int kAboveMoved = kDrainErrFd + 1;

const std::string* supervisor_path() {
  // Leaked: a command may be started on a thread of the pool while this process exits.
  static const std::optional<std::string>& path =
      *new std::optional<std::string>([]() -> std::optional<std::string> {
        static const char anchor = 0;  // an address inside the library
        Dl_info info;
        if (::dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr) {
          std::string beside(info.dli_fname);
          const size_t slash = beside.rfind('/');
          beside = (slash == std::string::npos ? std::string(".") : beside.substr(0, slash)) + "/" +
                   kSupervisorName;
          if (is_executable_file(beside)) return beside;
        }
#ifdef KELVRA_SUPERVISE_PATH
        if (is_executable_file(KELVRA_SUPERVISE_PATH)) return std::string(KELVRA_SUPERVISE_PATH);
#endif
        KLOG_WARN("kelvra_code_platform::process")
            << kSupervisorName << " not found: child processes may outlive this one";
        return std::nullopt;
      }());
  return path ? &*path : nullptr;
}

// The read end of this process's lifeline, given to every supervisor: only this process holds
// the write end (close-on-exec, never written), so a supervisor reads end of file once this
// process has ended in any way. Both ends sit above the descriptors the spawn moves into place.
int lifeline_read_end() {
  static const int fd = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const int read_end = ::fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
    const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
    ::close(fds[0]);
    ::close(fds[1]);
    (void)write_end;  // held for the life of the process
    return read_end;
  }();
  return fd;
}

void block_signals();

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
class BackgroundKeeper {
 public:
  // A supervisor kept, and the scope it belongs to (null once that has ended).
  struct Tree {
    pid_t supervisor = -1;
    std::string cgroup;
    const ProcessScope* scope = nullptr;
    std::size_t max_processes = ProcessScope::kDefaultMaxProcesses;
    // The processes each count found in the tree's group, with their start times: those that
    // moved out of it are ended with the tree all the same.
    std::map<pid_t, uint64_t> seen;
  };

  static BackgroundKeeper* get() {
    static BackgroundKeeper* keeper = [] {
      auto* made = new BackgroundKeeper();
      if (!made->start()) {
        delete made;
        return static_cast<BackgroundKeeper*>(nullptr);
      }
      made_.store(made, std::memory_order_release);
      return made;
    }();
    return keeper;
  }
  // The keeper if it was made, without making it.
  static BackgroundKeeper* existing() { return made_.load(std::memory_order_acquire); }

  // Takes the supervisor's pidfd; false (pidfd untouched) when it cannot watch it.
  bool keep(Tree tree, int pidfd) {
    std::lock_guard lock(mu_);
    if (!watch_locked(pidfd, tree.supervisor)) return false;
    Tree& kept = trees_[pidfd] = std::move(tree);
    // Counted at once, so that what the tree holds now is known before any of it can move out.
    if (!kept.cgroup.empty()) (void)tree_size(kept.supervisor, kept.cgroup, kept.seen);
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
  BackgroundKeeper() = default;

  bool start() {
    // The groups still to be removed when this process exits go then (see at_exit).
    owner_ = ::getpid();
    std::atexit([] {
      if (BackgroundKeeper* keeper = existing()) keeper->at_exit();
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
      count = internal::kUncountable - count < size ? internal::kUncountable : count + size;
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
      // moved out of it wherever they went.
      signal_tree(tree->second.seen, SIGKILL);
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
          return internal::end_cgroup(group.path) != internal::CgroupEnd::kBusy;
        });
        if (pending.empty() || Clock::now() >= until) return;
        std::this_thread::sleep_for(kRemovalRetry);
      }
    }
    std::vector<std::string> done;
    bool busy = false;
    for (const Retired& group : pending) {
      const internal::CgroupEnd end = internal::end_cgroup(group.path);
      if (end == internal::CgroupEnd::kBusy && Clock::now() < group.give_up) {
        busy = true;
        continue;
      }
      if (end != internal::CgroupEnd::kRemoved) {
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

  static inline std::atomic<BackgroundKeeper*> made_{nullptr};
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

// The control group of a command tree that has ended (its supervisor reaped) goes to the keeper,
// which kills what is left in it and removes it; here when there is no keeper.
void retire_cgroup(std::string cgroup) {
  if (cgroup.empty()) return;
  if (BackgroundKeeper* keeper = BackgroundKeeper::get()) {
    keeper->retire(std::move(cgroup));
  } else {
    internal::remove_cgroup(cgroup);
  }
}

// posix_spawn attributes and file actions, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Runs a caller's callback: one that throws must not stop the reading. Inline: every line passes.
template <typename Callback, typename Arg>
inline void call_guarded(const Callback& callback, Arg&& arg) {
  try {
    callback(std::forward<Arg>(arg));
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

// How many bytes of `rest` (longer than `max`) go into one chunk of an overlong line: `max`, or up
// to three fewer when that ends the chunk on a character boundary; `max` again when no boundary
// is that near (the bytes are not UTF-8).
std::size_t chunk_length(std::string_view rest, std::size_t max) {
  auto continues = [&](std::size_t at) {
    return (static_cast<unsigned char>(rest[at]) & 0xC0) == 0x80;
  };
  std::size_t len = max;
  for (int back = 0; back < 3 && len > 1; ++back) {
    if (!continues(len)) break;
    --len;
  }
  return continues(len) ? max : len;
}

// Signals are for the embedding program's threads, not the I/O thread.
void block_signals() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace

// The I/O thread: reads the child's output and delivers it, writes ProcessSpec::stdin_data,
// enforces the deadline and the token, follows the process tree and records the child's end.
// Each pass of run() takes the same steps in the same order; the state they share lives here.
class ChildProcess::IoLoop {
 public:
  explicit IoLoop(ChildProcess& child);
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  void run();

 private:
  // One output stream of the child, cut into lines.
  struct Stream {
    int* fd;
    bool is_stdout;
    std::string buf;
    std::size_t scanned = 0;  // bytes of buf already searched for "\n"
    bool skipping = false;    // inside a line too long to deliver, dropping its bytes
    std::size_t skipped = 0;  // bytes of that line dropped so far
  };

  // What one pass starts from.
  struct Pass {
    Clock::time_point now;
    bool paused = false;  // read_line's queue is full: stdout waits until the reader catches up
    bool cancel = false;  // the spawn token was cancelled
  };

  // The descriptors one pass polls, and where each sits (kNone: not polled this pass).
  struct PollSet {
    static constexpr std::size_t kNone = SIZE_MAX;
    std::array<pollfd, 6> fds{};
    nfds_t n = 0;
    std::size_t wake = kNone, pid = kNone, report = kNone, out = kNone, err = kNone, in = kNone;

    std::size_t add(int fd, short events) {
      fds[n] = pollfd{fd, events, 0};
      return n++;
    }
    bool ready(std::size_t i) const { return i != kNone && fds[i].revents != 0; }
  };

  // The steps of one pass, in order.
  bool begin_pass(Pass& pass);
  void kill_on_deadline_or_cancel(const Pass& pass);
  bool output_drained(const Pass& pass);
  void follow_tree(const Pass& pass);
  PollSet poll_set(const Pass& pass) const;
  std::optional<Clock::time_point> poll_until(const Pass& pass) const;
  void handle_ready(const PollSet& set);
  // After the last pass.
  void finish();

  bool check_exit(bool block = false);
  void note_exit(const siginfo_t& info);
  void read_report();
  // Reads what the stream holds now, up to the pipe's size; for a program whose background
  // processes may write on after it.
  void read_available(Stream& s);
  std::size_t read_output(Stream& s);  // the bytes read; 0 when none were waiting or at the end
  void write_stdin_data();
  void split(Stream& s, bool at_eof);
  bool raw(const Stream& s) const { return s.is_stdout ? child_.raw_stdout_ : child_.raw_stderr_; }
  void deliver_raw(Stream& s);
  void deliver(Stream& s, std::string_view bytes);
  void report_skipped(Stream& s);
  void end_stream(Stream& s);

  ChildProcess& child_;
  Stream out_;
  Stream err_;
  // ProcessSpec::stdin_data is written here; a kPipe stdin belongs to write_stdin instead.
  int stdin_fd_ = -1;
  std::size_t stdin_written_ = 0;
  bool exited_ = false;  // the child has ended (as check_exit saw it)
  bool killed_ = false;  // the group was killed for the deadline or the token
  // Once the child has ended: when the pipes count as quiet, and when reading stops anyway.
  Clock::time_point drain_idle_until_{};
  Clock::time_point drain_hard_until_{};
  bool drain_paused_ = false;      // the last pass of the drain found stdout paused
  Clock::time_point next_scan_{};  // when the process tree is looked at next
};

void ProcessScope::end() { end_trees(true); }

void ProcessScope::end_processes() { end_trees(false); }

void ProcessScope::end_trees(bool close) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = close;
  // A command running now no longer leaves anything behind, and on the scope's end it goes too.
  ++epoch_;
  if (close) {
    for (ChildProcess* child : running_) child->kill_group();
  }
  if (BackgroundKeeper* keeper = BackgroundKeeper::existing()) keeper->end_scope(this, close);
}

bool ProcessScope::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::size_t ProcessScope::max_processes() const {
  std::lock_guard lock(mu_);
  return max_processes_;
}

void ProcessScope::set_max_processes(std::size_t max) {
  std::lock_guard lock(mu_);
  max_processes_ = max;
}

std::string ProcessScope::take_notice() {
  std::lock_guard lock(mu_);
  BackgroundKeeper* keeper = BackgroundKeeper::existing();
  return keeper != nullptr ? keeper->take_notice(this) : std::string();
}

std::uint64_t ProcessScope::enter(ChildProcess* child) {
  std::lock_guard lock(mu_);
  if (ended_) return 0;
  running_.push_back(child);
  return epoch_;
}

void ProcessScope::leave(ChildProcess* child) {
  std::lock_guard lock(mu_);
  std::erase(running_, child);
}

bool ProcessScope::adopt(std::uint64_t epoch, pid_t supervisor, int pidfd,
                         const std::string& cgroup) {
  std::lock_guard lock(mu_);
  if (ended_ || epoch != epoch_) return false;
  BackgroundKeeper* keeper = BackgroundKeeper::get();
  return keeper != nullptr && keeper->keep({supervisor, cgroup, this, max_processes_, {}}, pidfd);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessSpec& spec,
                                                          const CancellationToken& token,
                                                          LineCallback on_stdout,
                                                          LineCallback on_stderr) {
  try {
    return spawn_impl(spec, token, std::move(on_stdout), std::move(on_stderr));
  } catch (const std::exception& e) {
    // Out of memory, or a thread that cannot be started: whatever was started is gone again.
    return Error::from_exception(e).context("Failed to start process");
  }
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn_impl(const ProcessSpec& spec,
                                                               const CancellationToken& token,
                                                               LineCallback on_stdout,
                                                               LineCallback on_stderr) {
  auto fail = [&](Error e) { return std::move(e).context("Failed to start process"); };
  if (auto s = validate(spec); !s.ok()) return fail(std::move(s).error());
  std::vector<std::string> env = build_env(spec);
  auto path = resolve_program(spec.program, env);
  if (!path.ok()) return fail(std::move(path).error());
  if (spec.cwd) {
    if (auto s = check_cwd(*spec.cwd); !s.ok()) return fail(std::move(s).error());
  }

  UniqueFd out_r, out_w, err_r, err_w, in_r, in_w;
  if (auto s = make_pipe(out_r, out_w); !s.ok()) return fail(std::move(s).error());
  if (auto s = make_pipe(err_r, err_w); !s.ok()) return fail(std::move(s).error());
  bool stdin_pipe = spec.stdin_data.has_value() || spec.stdin_mode == StdinMode::kPipe;
  if (stdin_pipe) {
    if (auto s = make_pipe(in_r, in_w); !s.ok()) return fail(std::move(s).error());
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(Error("Cannot create an eventfd: " + errno_text(errno)));

  SpawnSetup setup;
  int rc = 0;
  auto check = [&](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  if (stdin_pipe) {
    check(posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0));
  } else if (spec.stdin_mode == StdinMode::kNull) {
    check(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  check(posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1));
  check(posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2));
  if (spec.cwd) check(posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str()));
  // The child runs under the supervisor, which ends its whole tree when the child ends or this
  // process does; it gets the lifeline and a status pipe that tells whether the program started.
  const std::string* supervisor = supervisor_path();
  const int lifeline = supervisor != nullptr ? lifeline_read_end() : -1;
  // With a background scope the supervisor reports the program's end, and keeps what it left.
  const bool keep_background =
      lifeline >= 0 && spec.background_scope && !spec.background_scope->ended();
  // The tree's own control group, where the kernel allows one; removed again on every way out
  // before the handle owns it.
  struct Group {
    std::string path;
    ~Group() {
      if (!path.empty()) internal::remove_cgroup(path);
    }
  } group;
  if (lifeline >= 0) group.path = internal::make_command_cgroup();
  if (!group.path.empty()) internal::note_command_group();
  const std::string cgroup_arg = "--cgroup=" + group.path;
  const std::string end_of_options = "--";
  UniqueFd status_r, status_w, report_r, report_w, drain_out, drain_err;
  if (lifeline >= 0) {
    if (auto s = make_pipe(status_r, status_w); !s.ok()) return fail(std::move(s).error());
    // Above every place a descriptor is moved to, so that no move overwrites one still to come.
    status_w = UniqueFd(::fcntl(status_w.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    if (status_w.get() < 0) return fail(Error("Cannot create a pipe: " + errno_text(errno)));
    check(posix_spawn_file_actions_adddup2(&setup.actions, lifeline, kLifelineFd));
    check(posix_spawn_file_actions_adddup2(&setup.actions, status_w.get(), kStatusFd));
  }
  if (keep_background) {
    if (auto s = make_pipe(report_r, report_w); !s.ok()) return fail(std::move(s).error());
    report_w = UniqueFd(::fcntl(report_w.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    if (report_w.get() < 0) return fail(Error("Cannot create a pipe: " + errno_text(errno)));
    check(posix_spawn_file_actions_adddup2(&setup.actions, report_w.get(), kReportFd));
    drain_out = UniqueFd(::fcntl(out_r.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    drain_err = UniqueFd(::fcntl(err_r.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    if (drain_out.get() < 0 || drain_err.get() < 0) {
      return fail(Error("Cannot create a pipe: " + errno_text(errno)));
    }
    check(posix_spawn_file_actions_adddup2(&setup.actions, drain_out.get(), kDrainOutFd));
    check(posix_spawn_file_actions_adddup2(&setup.actions, drain_err.get(), kDrainErrFd));
  }
  // Whatever else this process has open, with or without close-on-exec, stays ours.
  const int first_free = keep_background ? kDrainErrFd + 1 : lifeline >= 0 ? kFirstFreeFd : 3;
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, first_free));
  // A session and group of its own (see process.hpp); no signal blocked, none ignored (an
  // embedding interpreter may ignore SIGPIPE, which a child would otherwise inherit).
  check(posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t signals;
  sigemptyset(&signals);
  check(posix_spawnattr_setsigmask(&setup.attr, &signals));
  sigfillset(&signals);
  sigdelset(&signals, SIGKILL);
  sigdelset(&signals, SIGSTOP);
  check(posix_spawnattr_setsigdefault(&setup.attr, &signals));
  if (rc != 0) return fail(Error("Cannot prepare the spawn: " + errno_text(rc)));

  std::vector<char*> argv;
  if (lifeline >= 0) {
    argv.push_back(const_cast<char*>(supervisor->c_str()));
    if (!group.path.empty()) argv.push_back(const_cast<char*>(cgroup_arg.c_str()));
    argv.push_back(const_cast<char*>(end_of_options.c_str()));
    argv.push_back(const_cast<char*>(path->c_str()));
  }
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const std::string& started = lifeline >= 0 ? *supervisor : *path;
  rc = posix_spawn(&pid, started.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  out_w.reset();
  err_w.reset();
  in_r.reset();
  status_w.reset();
  report_w.reset();
  drain_out.reset();
  drain_err.reset();
  if (rc == 0 && lifeline >= 0) {
    // End of file once the program runs; the errno of its exec when it could not start.
    int err = 0;
    ssize_t n;
    while ((n = ::read(status_r.get(), &err, sizeof err)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof err)) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      rc = err;
    }
  }
  if (rc != 0) {
    if (rc == ENOENT) return fail(Error("Program not found: " + utf8_lossy(spec.program)));
    return fail(Error(utf8_lossy(spec.program) + ": " + errno_text(rc)));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->supervised_ = lifeline >= 0;
  child->keeps_background_ = keep_background;
  child->cgroup_ = std::exchange(group.path, std::string());
  if (keep_background) {
    child->scope_ = spec.background_scope;
    child->scope_epoch_ = child->scope_->enter(child.get());
  }
  child->report_fd_ = report_r.release();
  if (child->report_fd_ >= 0) set_nonblocking(child->report_fd_);
  // From here on the destructor kills and reaps the child on any failure. The pidfd tells the
  // I/O thread when the child ends, so that no SIGCHLD handler is needed.
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd_ < 0) {
    return fail(Error("Cannot watch the child process: " + errno_text(errno)));
  }
  child->wake_fd_ = wake.release();
  child->stdout_fd_ = out_r.release();
  child->stderr_fd_ = err_r.release();
  child->stdin_fd_ = in_w.release();
  set_nonblocking(child->stdout_fd_);
  set_nonblocking(child->stderr_fd_);
  if (child->stdin_fd_ >= 0) set_nonblocking(child->stdin_fd_);
  if (spec.stdin_data) {
    child->stdin_from_data_ = true;
    child->pending_stdin_ = *spec.stdin_data;
  }
  child->max_line_bytes_ = spec.max_line_bytes;
  if (spec.timeout) child->kill_at_ = deadline_after(*spec.timeout);
  child->on_stdout_ = std::move(on_stdout);
  child->raw_stdout_ = spec.raw_stdout && child->on_stdout_ != nullptr;
  child->on_stderr_ = std::move(on_stderr);
  child->raw_stderr_ = spec.raw_stderr && child->on_stderr_ != nullptr;
  child->on_long_stdout_line_ = spec.on_long_stdout_line;

  ChildProcess* self = child.get();
  child->io_thread_ = std::thread([self] { IoLoop(*self).run(); });
  child->cancel_registration_ = token.on_cancel([self] {
    {
      std::lock_guard lock(self->mu_);
      self->cancel_requested_ = true;
    }
    self->wake();
  });
  return child;
}

ChildProcess::~ChildProcess() {
  // From here on the scope's end no longer reaches this handle: what it would end is handed to
  // the scope below, or ended here.
  if (scope_) scope_->leave(this);
  cancel_registration_.reset();
  bool keep;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    keep = background_kept_;
  }
  // A program that ended on its own leaves its background processes to their scope, unless its
  // supervisor is already gone (nothing was left): then it is cleaned up here as any child.
  if (keep) {
    siginfo_t info{};
    keep = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  if (pid_ > 0 && !keep) kill_group();
  if (wake_fd_ >= 0) wake();
  if (io_thread_.joinable()) io_thread_.join();
  {
    std::lock_guard lock(stdin_mu_);
    close_fd(stdin_fd_);
  }
  close_fd(report_fd_);
  if (keep) {
    // The supervisor drains what the tree still writes from here on, through its own copies of
    // the pipes' read ends: ours are let go, and a kept tree costs this process its pidfd only.
    pidfd_signal(pidfd_, SIGUSR1);
    if (scope_->adopt(scope_epoch_, pid_, pidfd_, cgroup_)) {
      pidfd_ = -1;
      close_fd(stdout_fd_);
      close_fd(stderr_fd_);
      close_fd(wake_fd_);
      return;
    }
    // The scope ended meanwhile, or nobody could take them over: they end with the command.
    kill_group();
  }
  // SIGKILL takes a moment to end a process. Descendants holding the pipes close them only as
  // they die, so waiting for the hang-up lets the caller rely on them being gone.
  await_hangup({stdout_fd_, stderr_fd_}, deadline_after(kHangupWait));
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
  close_fd(wake_fd_);
  close_fd(pidfd_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  // The group is killed already (kill_group); whatever it still holds (the orphans of a
  // supervisor that was killed) is killed again when the keeper removes it, after this returns.
  retire_cgroup(std::exchange(cgroup_, std::string()));
}

void ChildProcess::wake() { signal_eventfd(wake_fd_); }

void ChildProcess::remember_descendants() {
  std::map<pid_t, uint64_t> seen;
  collect_descendants(pid_, seen);
  std::lock_guard lock(mu_);
  if (reaped_) return;
  std::erase_if(descendants_, [](const auto& d) { return start_time(d.first) != d.second; });
  descendants_.merge(seen);
}

void ChildProcess::kill_group() {
  std::lock_guard lock(mu_);
  // Until the child is reaped its pid cannot be reused, so the group id still names our group.
  // The child itself is signalled too, in case it moved to another group.
  if (reaped_) return;
  kill_tree(pid_, descendants_, cgroup_);
  // A supervisor that would keep background processes is told to end them (and whatever else
  // its tree holds) rather than keep them.
  if (keeps_background_) ::kill(pid_, SIGTERM);
  if (supervised_) {
    // The supervisor itself is let go on: it reaps what was killed, ends whatever the scan could
    // not see (every orphan comes to it), and then ends as its program did.
    ::kill(pid_, SIGCONT);
    return;
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void ChildProcess::kill() { kill_group(); }

ChildProcess::IoLoop::IoLoop(ChildProcess& child)
    : child_(child), out_{&child.stdout_fd_, true, {}}, err_{&child.stderr_fd_, false, {}} {
  if (child_.stdin_from_data_) {
    std::lock_guard lock(child_.stdin_mu_);
    stdin_fd_ = std::exchange(child_.stdin_fd_, -1);
    if (child_.pending_stdin_.empty()) close_fd(stdin_fd_);
  }
}

void ChildProcess::IoLoop::run() {
  block_signals();
  try {
    for (;;) {
      Pass pass;
      if (!begin_pass(pass)) break;
      kill_on_deadline_or_cancel(pass);
      if (output_drained(pass)) break;
      follow_tree(pass);
      PollSet set = poll_set(pass);
      if (::poll(set.fds.data(), set.n, poll_timeout_ms(poll_until(pass))) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      handle_ready(set);
    }
  } catch (...) {
    // Out of memory or the like: stop the child rather than leave it unread.
    child_.kill_group();
  }
  finish();
}

// Takes what the other threads set; false once the handle is going away.
bool ChildProcess::IoLoop::begin_pass(Pass& pass) {
  {
    std::lock_guard lock(child_.mu_);
    if (child_.stop_) return false;
    pass.paused = !child_.on_stdout_ && child_.queued_bytes_ >= kQueueLimit;
    pass.cancel = child_.cancel_requested_;
  }
  pass.now = Clock::now();
  return true;
}

// Kills the group once, when the deadline has passed or the token was cancelled while the child
// still runs; the result says which of the two it was.
void ChildProcess::IoLoop::kill_on_deadline_or_cancel(const Pass& pass) {
  const bool deadline = child_.kill_at_ && pass.now >= *child_.kill_at_;
  if (!(pass.cancel || deadline) || killed_ || exited_) return;
  exited_ = check_exit();
  if (exited_) return;
  killed_ = true;
  {
    std::lock_guard lock(child_.mu_);
    (pass.cancel ? child_.result_.cancelled : child_.result_.timed_out) = true;
  }
  child_.kill_group();
}

// Whether the loop is done: the child has ended and its pipes are closed, or have been quiet for
// kDrainIdle, or kDrainMax has passed. A paused stdout holds the drain open until it is read, and
// the time spent waiting for the reader does not count: the drain starts again when the reading
// does, or the output still in the pipe would be lost to a reader slower than the drain.
bool ChildProcess::IoLoop::output_drained(const Pass& pass) {
  if (!exited_) return false;
  if (child_.stdout_fd_ < 0 && child_.stderr_fd_ < 0) return true;
  if (child_.keeps_background_) {
    // Everything the program itself wrote is in the pipes by the time it has ended; what its
    // background processes write from now on is not its output, and must not hold its caller.
    read_available(out_);
    read_available(err_);
    return true;
  }
  if (pass.paused || drain_paused_) {
    drain_idle_until_ = std::max(drain_idle_until_, pass.now + kDrainIdle);
    drain_hard_until_ = std::max(drain_hard_until_, pass.now + kDrainMax);
  }
  drain_paused_ = pass.paused;
  if (pass.paused) return false;
  return pass.now >= drain_idle_until_ || pass.now >= drain_hard_until_;
}

// Remembers the child's descendants every kTreeScan while it runs, so that kill_group still finds
// those that left the group after their parent has gone.
void ChildProcess::IoLoop::follow_tree(const Pass& pass) {
  if (exited_ || killed_ || pass.now < next_scan_) return;
  child_.remember_descendants();
  next_scan_ = pass.now + kTreeScan;
}

ChildProcess::IoLoop::PollSet ChildProcess::IoLoop::poll_set(const Pass& pass) const {
  PollSet set;
  set.wake = set.add(child_.wake_fd_, POLLIN);
  if (!exited_) set.pid = set.add(child_.pidfd_, POLLIN);
  if (!exited_ && child_.report_fd_ >= 0) set.report = set.add(child_.report_fd_, POLLIN);
  if (child_.stdout_fd_ >= 0 && !pass.paused) set.out = set.add(child_.stdout_fd_, POLLIN);
  if (child_.stderr_fd_ >= 0) set.err = set.add(child_.stderr_fd_, POLLIN);
  if (stdin_fd_ >= 0) set.in = set.add(stdin_fd_, POLLOUT);
  return set;
}

// When the poll has to return even if nothing is ready: for the deadline and the next tree scan
// while the child runs, for the end of the drain after it has ended.
std::optional<Clock::time_point> ChildProcess::IoLoop::poll_until(const Pass& pass) const {
  if (exited_) {
    if (pass.paused) return std::nullopt;
    return std::min(drain_idle_until_, drain_hard_until_);
  }
  if (killed_) return std::nullopt;
  if (child_.kill_at_) return std::min(*child_.kill_at_, next_scan_);
  return next_scan_;
}

void ChildProcess::IoLoop::handle_ready(const PollSet& set) {
  if (set.ready(set.wake)) drain_eventfd(child_.wake_fd_);
  if (set.ready(set.report)) read_report();
  if (set.ready(set.pid) && !exited_) exited_ = check_exit();
  // Errors first: a program that writes a line to stderr and then its answer to stdout has both
  // ready in one pass, and whoever reads the answer must find that line already delivered (an
  // MCP server's stderr before a reply says nothing of how it ends later).
  if (set.ready(set.err)) read_output(err_);
  if (set.ready(set.out)) read_output(out_);
  if (set.ready(set.in)) write_stdin_data();
}

void ChildProcess::IoLoop::finish() {
  close_fd(stdin_fd_);
  bool stopping;
  {
    std::lock_guard lock(child_.mu_);
    stopping = child_.stop_;
  }
  // A last line cut short is still delivered, unless the handle is going away. Pipes still open
  // are left to the destructor, which watches them to learn when the group has really gone.
  for (Stream* s : {&out_, &err_}) {
    if (*s->fd >= 0 && !stopping) {
      try {
        split(*s, true);
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A last line that cannot be delivered is dropped; the child is still dealt with.
      }
    }
  }
  if (!exited_ && !stopping) {
    // Only a failure gets here with the child running: end it, so that waiting for it ends.
    child_.kill_group();
    check_exit(true);
  }
  std::lock_guard lock(child_.mu_);
  child_.stdout_ended_ = true;
  child_.output_done_ = true;
  child_.cv_.notify_all();
}

// Records the child's end if it has come (or, with `block`, once it comes), leaving it unreaped
// so that its pid keeps naming the group.
bool ChildProcess::IoLoop::check_exit(bool block) {
  siginfo_t info{};
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(child_.pid_), &info, flags)) != 0 &&
         errno == EINTR) {
  }
  if (r != 0 || info.si_pid == 0) return false;
  note_exit(info);
  return true;
}

void ChildProcess::IoLoop::note_exit(const siginfo_t& info) {
  drain_idle_until_ = Clock::now() + kDrainIdle;
  drain_hard_until_ = Clock::now() + kDrainMax;
  std::lock_guard lock(child_.mu_);
  if (info.si_code == CLD_EXITED) {
    child_.result_.exit_code = info.si_status;
  } else {
    child_.result_.signal = info.si_status;
  }
  child_.exited_ = true;
  child_.cv_.notify_all();
}

// The supervisor's word that the program has ended while it stays for the program's background
// processes. A supervisor that goes without it (killed) is seen through its pidfd instead.
void ChildProcess::IoLoop::read_report() {
  int report[2] = {0, 0};  // the program's wait status; whether processes it left live on
  ssize_t n;
  while ((n = ::read(child_.report_fd_, report, sizeof report)) < 0 && errno == EINTR) {
  }
  if (n < 0 && errno == EAGAIN) return;
  close_fd(child_.report_fd_);
  if (n != static_cast<ssize_t>(sizeof report)) return;
  const int status = report[0];
  siginfo_t info{};
  if (WIFEXITED(status)) {
    info.si_code = CLD_EXITED;
    info.si_status = WEXITSTATUS(status);
  } else {
    info.si_code = CLD_KILLED;
    info.si_status = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  }
  exited_ = true;
  note_exit(info);
  std::lock_guard lock(child_.mu_);
  if (!killed_ && report[1] != 0) child_.background_kept_ = true;
}

void ChildProcess::IoLoop::read_available(Stream& s) {
  if (*s.fd < 0) return;
  const int size = ::fcntl(*s.fd, F_GETPIPE_SZ);
  const std::size_t limit = size > 0 ? static_cast<std::size_t>(size) : kReadChunk;
  std::size_t taken = 0;
  while (*s.fd >= 0 && taken < limit) {
    const std::size_t got = read_output(s);
    if (got == 0) break;
    taken += got;
  }
}

std::size_t ChildProcess::IoLoop::read_output(Stream& s) {
  std::size_t old = s.buf.size();
  s.buf.resize(old + kReadChunk);
  ssize_t got = ::read(*s.fd, s.buf.data() + old, kReadChunk);
  const int read_errno = errno;
  s.buf.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
  if (got > 0) {
    if (exited_) drain_idle_until_ = Clock::now() + kDrainIdle;
    split(s, false);
    return static_cast<std::size_t>(got);
  }
  if (got == 0 || (read_errno != EAGAIN && read_errno != EINTR)) end_stream(s);
  return 0;
}

void ChildProcess::IoLoop::write_stdin_data() {
  const std::string& data = child_.pending_stdin_;
  ssize_t w =
      write_no_sigpipe(stdin_fd_, data.data() + stdin_written_, data.size() - stdin_written_);
  if (w > 0) stdin_written_ += static_cast<std::size_t>(w);
  // A child that stops reading its input early is its own business, not an error.
  bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
  if (stdin_written_ == data.size() || failed) close_fd(stdin_fd_);
}

// Delivers the complete lines of `s.buf` (and, `at_eof`, the rest as a last line), cutting or
// dropping overlong ones, and keeps what is left for the next read.
void ChildProcess::IoLoop::split(Stream& s, bool at_eof) {
  if (raw(s)) {
    deliver_raw(s);
    return;
  }
  const std::size_t max_line = child_.max_line_bytes_;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.buf.find('\n', std::max(start, s.scanned));
    if (s.skipping) {
      if (nl == std::string::npos) {
        s.skipped += s.buf.size() - start;
        start = s.buf.size();
        if (at_eof) report_skipped(s);
        break;
      }
      s.skipped += nl + 1 - start;
      start = nl + 1;
      report_skipped(s);
      continue;
    }
    if (nl == std::string::npos || nl - start > max_line) {
      if (s.buf.size() - start > max_line) {
        if (s.is_stdout && child_.on_long_stdout_line_) {
          s.skipping = true;
          continue;
        }
        // Too long: cut a chunk, at a character boundary when one is near.
        std::size_t len = chunk_length(std::string_view(s.buf).substr(start), max_line);
        deliver(s, std::string_view(s.buf).substr(start, len));
        start += len;
        continue;
      }
      break;
    }
    std::size_t end = nl;
    if (end > start && s.buf[end - 1] == '\r') --end;
    deliver(s, std::string_view(s.buf).substr(start, end - start));
    start = nl + 1;
  }
  if (at_eof && start < s.buf.size()) {
    std::size_t end = s.buf.size();
    if (s.buf[end - 1] == '\r') --end;
    deliver(s, std::string_view(s.buf).substr(start, end - start));
    start = s.buf.size();
  }
  s.buf.erase(0, start);
  s.scanned = s.buf.size();
}

// ProcessSpec::raw_stdout, raw_stderr: the bytes as they came.
void ChildProcess::IoLoop::deliver_raw(Stream& s) {
  if (s.buf.empty()) return;
  std::string bytes = std::move(s.buf);
  s.buf.clear();
  s.scanned = 0;
  call_guarded(s.is_stdout ? child_.on_stdout_ : child_.on_stderr_, std::move(bytes));
}

// One line: queued for read_line, or handed to its stream's callback.
void ChildProcess::IoLoop::deliver(Stream& s, std::string_view bytes) {
  std::string line = utf8_lossy(bytes);
  if (s.is_stdout && !child_.on_stdout_) {
    std::lock_guard lock(child_.mu_);
    child_.queued_bytes_ += line.size();
    child_.lines_.push_back(std::move(line));
    child_.cv_.notify_all();
    return;
  }
  const LineCallback& cb = s.is_stdout ? child_.on_stdout_ : child_.on_stderr_;
  if (!cb) return;
  call_guarded(cb, std::move(line));
}

void ChildProcess::IoLoop::report_skipped(Stream& s) {
  s.skipping = false;
  call_guarded(child_.on_long_stdout_line_, std::exchange(s.skipped, 0));
}

void ChildProcess::IoLoop::end_stream(Stream& s) {
  split(s, true);
  close_fd(*s.fd);
  if (raw(s)) {
    // The end, which a raw reader cannot see otherwise.
    call_guarded(s.is_stdout ? child_.on_stdout_ : child_.on_stderr_, std::string());
  }
  if (s.is_stdout) {
    std::lock_guard lock(child_.mu_);
    child_.stdout_ended_ = true;
    child_.cv_.notify_all();
  }
}

template <typename Pred>
Status ChildProcess::wait_for(std::unique_lock<std::mutex>& lock, const CancellationToken& token,
                              Deadline deadline, Pred done, const char* what) {
  if (done()) return ok_status();
  // Registered without the lock: a token already cancelled runs the callback right here.
  lock.unlock();
  CancelRegistration registration = token.on_cancel([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  lock.lock();
  Status status;
  for (;;) {
    if (done()) break;
    if (token.is_cancelled()) {
      status = Error(ErrorKind::kCancelled, "Cancelled");
      break;
    }
    if (deadline_passed(deadline)) {
      status = Error(std::string("Timed out waiting for ") + what);
      break;
    }
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
  // The callback takes the lock; it must not be held while the registration waits for it.
  lock.unlock();
  registration.reset();
  lock.lock();
  return status;
}

Result<std::optional<std::string>> ChildProcess::read_line(const CancellationToken& token,
                                                           Deadline deadline) {
  if (on_stdout_) return Error("The child's stdout is delivered to a callback");
  std::unique_lock lock(mu_);
  KELVRA_RETURN_IF_ERROR(wait_for(
      lock, token, deadline, [&] { return !lines_.empty() || stdout_ended_; },
      "a line from the child process"));
  if (lines_.empty()) return std::optional<std::string>();
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  bool was_full = queued_bytes_ >= kQueueLimit;
  queued_bytes_ -= line.size();
  bool resume = was_full && queued_bytes_ < kQueueLimit;
  lock.unlock();
  if (resume) wake();
  return std::optional<std::string>(std::move(line));
}

Result<ProcessResult> ChildProcess::wait(const CancellationToken& token, Deadline deadline) {
  std::unique_lock lock(mu_);
  KELVRA_RETURN_IF_ERROR(
      wait_for(lock, token, deadline, [&] { return exited_; }, "the child process to end"));
  return result_;
}

std::optional<ProcessResult> ChildProcess::try_wait() {
  std::lock_guard lock(mu_);
  if (!exited_) return std::nullopt;
  return result_;
}

void ChildProcess::wait_output_done() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return output_done_; });
}

Status ChildProcess::write_stdin(std::string_view bytes, const CancellationToken& token,
                                 Deadline deadline) {
  std::lock_guard lock(stdin_mu_);
  if (stdin_fd_ < 0) return Error("The child's standard input is not an open pipe");
  UniqueFd cancel_fd;
  CancelRegistration registration;
  // The registration goes before the eventfd it writes to.
  struct Unregister {
    CancelRegistration& r;
    ~Unregister() { r.reset(); }
  };
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (token.is_cancelled()) return Error(ErrorKind::kCancelled, "Cancelled");
    ssize_t n = write_no_sigpipe(stdin_fd_, bytes.data() + off, bytes.size() - off);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Error("The child process closed its standard input");
    if (errno != EAGAIN) return Error("Cannot write to the child process: " + errno_text(errno));
    if (cancel_fd.get() < 0) {
      cancel_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (cancel_fd.get() < 0) return Error("Cannot create an eventfd: " + errno_text(errno));
      int fd = cancel_fd.get();
      registration = token.on_cancel([fd] { signal_eventfd(fd); });
    }
    if (deadline_passed(deadline)) return Error("Timed out writing to the child process");
    pollfd fds[2] = {{stdin_fd_, POLLOUT, 0}, {cancel_fd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (r < 0 && errno != EINTR) {
      return Error("Cannot wait for the child process: " + errno_text(errno));
    }
  }
  registration.reset();
  return ok_status();
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(stdin_mu_);
  close_fd(stdin_fd_);
}

Result<ProcessResult> run_process(const ProcessSpec& spec, const CancellationToken& token,
                                  LineCallback on_stdout, LineCallback on_stderr) {
  // A null stdout callback would queue lines nobody reads.
  if (!on_stdout) on_stdout = [](std::string) {};
  KELVRA_ASSIGN_OR_RETURN(
      auto child, ChildProcess::spawn(spec, token, std::move(on_stdout), std::move(on_stderr)));
  // The I/O thread enforces the timeout and the token by killing the group; once it is done the
  // child has ended and every line has been delivered.
  child->wait_output_done();
  return child->wait();
}

Result<ProcessOutput> run_process_collect(const ProcessSpec& spec, const CancellationToken& token) {
  ProcessOutput out;
  KELVRA_ASSIGN_OR_RETURN(
      out.result, run_process(
                      spec, token, [&](std::string line) { (out.stdout_text += line) += '\n'; },
                      [&](std::string line) { (out.stderr_text += line) += '\n'; }));
  return out;
}

}  // namespace kelvra::platform
