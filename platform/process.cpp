// Child processes (process.hpp): spawn, the handle, its waits and run_process. The I/O thread
// is platform/internal/child_io_loop.cpp, the process tree internal/process_tree.cpp, the keeper
// of background trees and ended control groups internal/kept_trees.cpp, and what the supervisor
// and this process say to each other internal/supervise_protocol.hpp.
//
// A tree is ended in three ways, each covering what the others cannot:
// - kill_tree (internal/process_tree), from this process: every process found through the
//   kernel's child lists, from the leader, from each process of the tree's group and from each
//   descendant remembered while the child ran (by the I/O thread, then by the keeper), is
//   stopped and then killed, so that one that left the group (setsid, another group) or lost its
//   parent is still found. It is what the deadline, the token, kill(), the handle's destruction
//   and a scope's end do (kill_tree_but_supervisor), and how the keeper ends a kept tree, its
//   supervisor alive or dead. It finds only what is still linked to a process it knows.
// - The tree's control group (internal/cgroup), where the kernel lets this process make one:
//   cgroup.kill ends every process in it at once, the orphans of a supervisor that was itself
//   killed included (those went to init, out of reach of the child lists). kill_tree freezes it
//   first and kills it last, and the keeper kills what a retired group still holds before
//   removing it.
// - The supervisor (platform/bin/supervise_main.cpp), a child subreaper that leads the group:
//   it ends the tree when the program ends, when this process is gone (however it ended: the
//   lifeline reads end of file) or when it is told to (SIGTERM), and each orphan that comes to
//   it after a scan. It covers this process's own death, which the first two cannot.

#include "platform/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "platform/internal/cgroup.hpp"
#include "platform/internal/cgroup_sweep.hpp"
#include "platform/internal/child_io_loop.hpp"
#include "platform/internal/child_state.hpp"
#include "platform/internal/kept_trees.hpp"
#include "platform/internal/process_io.hpp"
#include "platform/internal/process_tree.hpp"
#include "platform/internal/supervise_protocol.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

extern char** environ;

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;
namespace supervise = internal::supervise;
using internal::close_fd;
using internal::errno_text;
using internal::poll_timeout_ms;
using internal::set_nonblocking;
using internal::signal_eventfd;
using internal::write_no_sigpipe;

// How long a dropped handle waits for the killed group to release the output pipes.
constexpr auto kHangupWait = 500ms;
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("Cannot create a pipe: " + errno_text(errno));
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return ok_status();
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

// Where descriptors are put before they are moved into place: above every place one is moved to,
// so that no move overwrites one still to come.
constexpr int kAboveMoved = supervise::kFirstFreeKeepingFd;

// The program every child runs under (platform/bin/supervise_main.cpp); nullptr when it is not
// there, and children then run without it.
const std::string* supervisor_path() {
  // Leaked: a command may be started on a thread of the pool while this process exits.
  static const std::optional<std::string>& path = *new std::optional<std::string>([] {
    std::optional<std::string> found = companion_program(supervise::kProgramName,
#ifdef KELVRA_SUPERVISE_PATH
                                                         KELVRA_SUPERVISE_PATH
#else
                                                         nullptr
#endif
    );
    if (!found) {
      KLOG_WARN("kelvra_code_platform::process")
          << supervise::kProgramName << " not found: child processes may outlive this one";
    }
    return found;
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

}  // namespace

void ProcessScope::end() { end_trees(true); }

void ProcessScope::end_processes() { end_trees(false); }

void ProcessScope::end_trees(bool close) {
  std::lock_guard lock(mu_);
  if (ended_) return;
  ended_ = close;
  // A command running now no longer leaves anything behind, and on the scope's end it goes too.
  ++epoch_;
  if (close) {
    for (ChildProcess* child : running_) child->kill_tree_but_supervisor();
  }
  internal::end_kept_trees(this, close);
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
  return internal::take_kept_trees_notice(this);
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
                         const std::string& cgroup, std::map<pid_t, std::uint64_t> known) {
  std::lock_guard lock(mu_);
  if (ended_ || epoch != epoch_) return false;
  return internal::keep_tree({supervisor, cgroup, this, max_processes_, std::move(known)}, pidfd);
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
    check(posix_spawn_file_actions_adddup2(&setup.actions, lifeline, supervise::kLifelineFd));
    check(posix_spawn_file_actions_adddup2(&setup.actions, status_w.get(), supervise::kStatusFd));
  }
  if (keep_background) {
    if (auto s = make_pipe(report_r, report_w); !s.ok()) return fail(std::move(s).error());
    report_w = UniqueFd(::fcntl(report_w.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    if (report_w.get() < 0) return fail(Error("Cannot create a pipe: " + errno_text(errno)));
    check(posix_spawn_file_actions_adddup2(&setup.actions, report_w.get(), supervise::kReportFd));
    drain_out = UniqueFd(::fcntl(out_r.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    drain_err = UniqueFd(::fcntl(err_r.get(), F_DUPFD_CLOEXEC, kAboveMoved));
    if (drain_out.get() < 0 || drain_err.get() < 0) {
      return fail(Error("Cannot create a pipe: " + errno_text(errno)));
    }
    check(
        posix_spawn_file_actions_adddup2(&setup.actions, drain_out.get(), supervise::kDrainOutFd));
    check(
        posix_spawn_file_actions_adddup2(&setup.actions, drain_err.get(), supervise::kDrainErrFd));
  }
  // Whatever else this process has open, with or without close-on-exec, stays ours.
  const int first_free = keep_background ? supervise::kFirstFreeKeepingFd
                         : lifeline >= 0 ? supervise::kFirstFreeFd
                                         : 3;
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
  internal::ChildState& st = *child->state_;
  child->state_->pid_ = pid;
  st.supervised_ = lifeline >= 0;
  st.keeps_background_ = keep_background;
  st.cgroup_ = std::exchange(group.path, std::string());
  if (keep_background) {
    st.scope_ = spec.background_scope;
    st.scope_epoch_ = st.scope_->enter(child.get());
  }
  st.report_fd_ = report_r.release();
  if (st.report_fd_ >= 0) set_nonblocking(st.report_fd_);
  // From here on the destructor kills and reaps the child on any failure. The pidfd tells the
  // I/O thread when the child ends, so that no SIGCHLD handler is needed.
  st.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (st.pidfd_ < 0) {
    return fail(Error("Cannot watch the child process: " + errno_text(errno)));
  }
  st.wake_fd_ = wake.release();
  st.stdout_fd_ = out_r.release();
  st.stderr_fd_ = err_r.release();
  st.stdin_fd_ = in_w.release();
  set_nonblocking(st.stdout_fd_);
  set_nonblocking(st.stderr_fd_);
  if (st.stdin_fd_ >= 0) set_nonblocking(st.stdin_fd_);
  if (spec.stdin_data) {
    st.stdin_from_data_ = true;
    st.pending_stdin_ = *spec.stdin_data;
  }
  st.max_line_bytes_ = spec.max_line_bytes;
  if (spec.timeout) st.kill_at_ = deadline_after(*spec.timeout);
  st.on_stdout_ = std::move(on_stdout);
  st.raw_stdout_ = spec.raw_stdout && st.on_stdout_ != nullptr;
  st.on_stderr_ = std::move(on_stderr);
  st.raw_stderr_ = spec.raw_stderr && st.on_stderr_ != nullptr;
  st.on_long_stdout_line_ = spec.on_long_stdout_line;

  ChildProcess* self = child.get();
  st.io_thread_ = std::thread([self] { IoLoop(*self).run(); });
  st.cancel_registration_ = token.on_cancel([self] {
    {
      std::lock_guard lock(self->state_->mu_);
      self->state_->cancel_requested_ = true;
    }
    self->wake();
  });
  return child;
}

ChildProcess::ChildProcess() : state_(std::make_unique<internal::ChildState>()) {}

pid_t ChildProcess::pid() const { return state_->pid_; }

ChildProcess::~ChildProcess() {
  // From here on the scope's end no longer reaches this handle: what it would end is handed to
  // the scope below, or ended here.
  if (state_->scope_) state_->scope_->leave(this);
  state_->cancel_registration_.reset();
  bool keep;
  {
    std::lock_guard lock(state_->mu_);
    state_->stop_ = true;
    keep = state_->background_kept_;
  }
  // A program that ended on its own leaves its background processes to their scope, unless its
  // supervisor is already gone (nothing was left): then it is cleaned up here as any child.
  if (keep) {
    siginfo_t info{};
    keep =
        ::waitid(P_PID, static_cast<id_t>(state_->pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0;
  }
  if (state_->pid_ > 0 && !keep) kill_tree_but_supervisor();
  if (state_->wake_fd_ >= 0) wake();
  if (state_->io_thread_.joinable()) state_->io_thread_.join();
  {
    std::lock_guard lock(state_->stdin_mu_);
    close_fd(state_->stdin_fd_);
  }
  close_fd(state_->report_fd_);
  if (keep) {
    // The supervisor drains what the tree still writes from here on, through its own copies of
    // the pipes' read ends: ours are let go, and a kept tree costs this process its pidfd only.
    internal::pidfd_signal(state_->pidfd_, SIGUSR1);
    // The I/O thread that remembers the tree's processes has ended: no lock is needed.
    if (state_->scope_->adopt(state_->scope_epoch_, state_->pid_, state_->pidfd_, state_->cgroup_,
                              state_->descendants_)) {
      state_->pidfd_ = -1;
      close_fd(state_->stdout_fd_);
      close_fd(state_->stderr_fd_);
      close_fd(state_->wake_fd_);
      return;
    }
    // The scope ended meanwhile, or nobody could take them over: they end with the command.
    kill_tree_but_supervisor();
  }
  // SIGKILL takes a moment to end a process. Descendants holding the pipes close them only as
  // they die, so waiting for the hang-up lets the caller rely on them being gone.
  await_hangup({state_->stdout_fd_, state_->stderr_fd_}, deadline_after(kHangupWait));
  close_fd(state_->stdout_fd_);
  close_fd(state_->stderr_fd_);
  close_fd(state_->wake_fd_);
  close_fd(state_->pidfd_);
  if (state_->pid_ > 0) {
    int status;
    while (::waitpid(state_->pid_, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(state_->mu_);
    state_->reaped_ = true;
  }
  // The group is killed already (kill_tree_but_supervisor); whatever it still holds (the orphans of
  // a supervisor that was killed) is killed again when the keeper removes it, after this returns.
  internal::retire_cgroup(std::exchange(state_->cgroup_, std::string()));
}

void ChildProcess::wake() { signal_eventfd(state_->wake_fd_); }

void ChildProcess::remember_descendants() {
  std::map<pid_t, uint64_t> seen;
  internal::collect_descendants(state_->pid_, seen);
  std::lock_guard lock(state_->mu_);
  if (state_->reaped_) return;
  std::erase_if(state_->descendants_,
                [](const auto& d) { return internal::process_start_time(d.first) != d.second; });
  state_->descendants_.merge(seen);
}

void ChildProcess::kill_tree_but_supervisor() {
  std::lock_guard lock(state_->mu_);
  // Until the child is reaped its pid cannot be reused, so the group id still names our group.
  // The child itself is signalled too, in case it moved to another group.
  if (state_->reaped_) return;
  internal::kill_tree(state_->pid_, state_->descendants_, state_->cgroup_);
  // A supervisor that would keep background processes is told to end them (and whatever else
  // its tree holds) rather than keep them.
  if (state_->keeps_background_) ::kill(state_->pid_, SIGTERM);
  if (state_->supervised_) {
    // The supervisor itself is let go on: it reaps what was killed, ends whatever the scan could
    // not see (every orphan comes to it), and then ends as its program did.
    ::kill(state_->pid_, SIGCONT);
    return;
  }
  ::kill(-state_->pid_, SIGKILL);
  ::kill(state_->pid_, SIGKILL);
}

void ChildProcess::kill() { kill_tree_but_supervisor(); }

namespace {

// Waits on the state's condition variable until `done` holds, `token` is cancelled or `deadline`
// passes.
template <typename Pred>
Status wait_for(internal::ChildState& state, std::unique_lock<std::mutex>& lock,
                const CancellationToken& token, Deadline deadline, Pred done, const char* what) {
  if (done()) return ok_status();
  // Registered without the lock: a token already cancelled runs the callback right here.
  lock.unlock();
  CancelRegistration registration = token.on_cancel([&state] {
    { std::lock_guard g(state.mu_); }
    state.cv_.notify_all();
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
      status = Error(ErrorKind::kTimedOut, std::string("Timed out waiting for ") + what);
      break;
    }
    if (deadline) {
      state.cv_.wait_until(lock, *deadline);
    } else {
      state.cv_.wait(lock);
    }
  }
  // The callback takes the lock; it must not be held while the registration waits for it.
  lock.unlock();
  registration.reset();
  lock.lock();
  return status;
}

}  // namespace

Result<std::optional<std::string>> ChildProcess::read_line(const CancellationToken& token,
                                                           Deadline deadline) {
  if (state_->on_stdout_) return Error("The child's stdout is delivered to a callback");
  std::unique_lock lock(state_->mu_);
  KELVRA_RETURN_IF_ERROR(wait_for(
      *state_, lock, token, deadline,
      [&] { return !state_->lines_.empty() || state_->stdout_ended_; },
      "a line from the child process"));
  if (state_->lines_.empty()) return std::optional<std::string>();
  std::string line = std::move(state_->lines_.front());
  state_->lines_.pop_front();
  bool was_full = state_->queued_bytes_ >= internal::kQueueLimit;
  state_->queued_bytes_ -= line.size();
  bool resume = was_full && state_->queued_bytes_ < internal::kQueueLimit;
  lock.unlock();
  if (resume) wake();
  return std::optional<std::string>(std::move(line));
}

Result<ProcessResult> ChildProcess::wait(const CancellationToken& token, Deadline deadline) {
  std::unique_lock lock(state_->mu_);
  KELVRA_RETURN_IF_ERROR(wait_for(
      *state_, lock, token, deadline, [&] { return state_->exited_; }, "the child process to end"));
  return state_->result_;
}

std::optional<ProcessResult> ChildProcess::try_wait() {
  std::lock_guard lock(state_->mu_);
  if (!state_->exited_) return std::nullopt;
  return state_->result_;
}

void ChildProcess::wait_output_done() {
  std::unique_lock lock(state_->mu_);
  state_->cv_.wait(lock, [&] { return state_->output_done_; });
}

Status ChildProcess::write_stdin(std::string_view bytes, const CancellationToken& token,
                                 Deadline deadline) {
  std::lock_guard lock(state_->stdin_mu_);
  if (state_->stdin_fd_ < 0) return Error("The child's standard input is not an open pipe");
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
    ssize_t n = write_no_sigpipe(state_->stdin_fd_, bytes.data() + off, bytes.size() - off);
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
    if (deadline_passed(deadline)) {
      return Error(ErrorKind::kTimedOut, "Timed out writing to the child process");
    }
    pollfd fds[2] = {{state_->stdin_fd_, POLLOUT, 0}, {cancel_fd.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (r < 0 && errno != EINTR) {
      return Error("Cannot wait for the child process: " + errno_text(errno));
    }
  }
  registration.reset();
  return ok_status();
}

void ChildProcess::close_stdin() {
  std::lock_guard lock(state_->stdin_mu_);
  close_fd(state_->stdin_fd_);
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

std::optional<std::string> companion_program(std::string_view name, const char* built_at) {
  static const char anchor = 0;  // an address inside the library
  Dl_info info;
  if (::dladdr(&anchor, &info) != 0 && info.dli_fname != nullptr) {
    std::string beside(info.dli_fname);
    const size_t slash = beside.rfind('/');
    beside = (slash == std::string::npos ? std::string(".") : beside.substr(0, slash)) + "/" +
             std::string(name);
    if (is_executable_file(beside)) return beside;
  }
  if (built_at != nullptr && is_executable_file(built_at)) return std::string(built_at);
  return std::nullopt;
}

}  // namespace kelvra::platform
