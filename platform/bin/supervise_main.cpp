// kelvra_code_supervise: the small process every child of the engine runs under, so that nothing
// the child starts outlives the engine's process.
//
//   kelvra_code_supervise [--cgroup=FOLDER [--move-after-fork]] -- PROGRAM ARGV0 [ARGS...]
//
// Started by platform/process.cpp with the child's standard streams, working directory and
// environment already in place, as the leader of a session and process group of its own, with
// (the numbers and formats are platform/internal/supervise_protocol.hpp's, which both sides use)
//   fd 3  the read end of the engine's lifeline: a pipe whose write end only the engine holds,
//         so that it reads end of file once the engine's process is gone, however it ended;
//   fd 4  a close-on-exec status pipe: end of file once PROGRAM runs, or the errno of a failed
//         exec (4 bytes, native order);
//   fd 5  optional, the report pipe: when it is open, what PROGRAM leaves running in the
//         background lives on (see below), and as soon as PROGRAM ends two ints (native order)
//         are written here: its wait status, and 1 when processes it left live on (else 0);
//   fd 6, 7  with the report pipe, the read ends of PROGRAM's stdout and stderr pipes: once its
//         parent has let go of the command (SIGUSR1), this process reads and drops what the
//         processes left behind still write there, so that none of them blocks on a full pipe
//         or dies of a closed one while the engine holds no descriptor of the tree but a pidfd.
// It becomes a child subreaper, so every descendant that loses its parent (a double fork,
// setsid, nohup, disown) is re-parented to it rather than to init, runs PROGRAM, and ends the
// whole tree (SIGKILL to every child, again as orphans come to it, until it has none) when
// PROGRAM ends or the engine's process is gone. With the report pipe, the end of PROGRAM does
// not end the tree: this process stays while any descendant lives, and ends the tree when the
// engine's process is gone or its parent sends it SIGTERM. It then ends as PROGRAM did: with
// its exit code, or by the same signal. Signals sent to the group reach PROGRAM; this process
// ignores all but SIGKILL, which the engine uses to end the group at once, and a SIGTERM from its
// parent.
//
// The tree's own processes run as the same user and could otherwise hold the lifeline open (by
// opening /proc/<this pid>/fd/3) or stop this process through ptrace. So this process makes
// itself non-dumpable, which keeps a process of the same user (root excepted) from both, and
// learns of the engine's end from a pidfd of its parent as well as from the lifeline. With
// --cgroup, PROGRAM runs in that control group (made by the engine, empty), and the tree is
// ended through it (cgroup.kill), which finds even processes that left the tree; this process
// stays outside it. PROGRAM starts inside the group where the kernel allows (clone3), else it
// moves there after the fork (always with --move-after-fork, which the tests use). Removing the
// emptied group is the engine's work, off the path of the call that waits for this process; only
// when the engine is gone does this process remove it itself.
//
// This process gives its standard streams up once PROGRAM runs, so that they reach end of file
// when PROGRAM's tree is done with them, not when this process is. It is linked statically
// where the build allows, so that starting it is one exec with nothing for a loader to do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal/cgroup.hpp"
#include "platform/internal/supervise_protocol.hpp"

namespace {

using kelvra::platform::internal::supervise::kDrainErrFd;
using kelvra::platform::internal::supervise::kDrainOutFd;
using kelvra::platform::internal::supervise::kLifelineFd;
using kelvra::platform::internal::supervise::kReportFd;
using kelvra::platform::internal::supervise::kStatusFd;

// What this process's parent asked for through signals.
struct Asked {
  bool end = false;    // SIGTERM: end the tree
  bool drain = false;  // SIGUSR1: the command's output is this process's to drain from now on
};

// Reads the signals waiting on the signalfd, and notes what this process's parent (the engine)
// asked for; signals from anyone else are dropped.
void read_asked(int sfd, Asked& asked) {
  signalfd_siginfo info;
  while (::read(sfd, &info, sizeof info) == sizeof info) {
    if (static_cast<pid_t>(info.ssi_pid) != ::getppid()) continue;
    if (info.ssi_signo == SIGTERM) asked.end = true;
    if (info.ssi_signo == SIGUSR1) asked.drain = true;
  }
}

// Reads and drops what waits in a drained pipe, a bounded amount at a time so that a tree that
// writes without pause cannot keep the lifeline from being looked at; false once no writer is
// left.
bool drop_output(int fd) {
  char buf[16384];
  for (int chunk = 0; chunk < 64; ++chunk) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// Sends SIGKILL to every child listed by the kernel; false when none is listed.
bool kill_children() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(::getpid()));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  bool any = false;
  long pid = 0;
  bool in_number = false;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        any = true;
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    any = true;
  }
  ::close(fd);
  return any;
}

// Reaps every child that has ended; `program` gets its status when it is among them. False once
// there is no child left.
bool reap(pid_t program, int& program_status, bool& program_done) {
  while (true) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == program) {
        program_status = status;
        program_done = true;
      }
      continue;
    }
    if (pid < 0 && errno == EINTR) continue;
    return !(pid < 0 && errno == ECHILD);
  }
}

// Ends every descendant: the whole control group at once when there is one, then children are
// killed, their orphans come here and are killed in turn.
void end_tree(int sfd, const std::string& cgroup, pid_t program, int& program_status,
              bool& program_done) {
  if (!cgroup.empty()) kelvra::platform::internal::kill_cgroup(cgroup);
  while (true) {
    kill_children();
    if (!reap(program, program_status, program_done)) return;
    pollfd wait{sfd, POLLIN, 0};
    if (::poll(&wait, 1, 10) > 0) {
      signalfd_siginfo info;
      while (::read(sfd, &info, sizeof info) == sizeof info) {
      }
    }
  }
}

[[noreturn]] void end_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
  }
  ::_exit(128);
}

// Points this process's standard streams at /dev/null, closed when it cannot be opened.
void let_go_of_standard_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null < 0 || ::dup2(null, fd) < 0) ::close(fd);
  }
  if (null > 2) ::close(null);
}

// PROGRAM's side of the start, with every signal let through again. A process started by
// fork_into_cgroup is not known to the C library as a fork is (nor to a sanitizer's runtime), so
// from here to the exec nothing but system calls is made.
[[noreturn]] void exec_program(const char* path, char** program_argv) {
  const std::uint64_t none = 0;  // the kernel's signal set
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, path, program_argv, environ);
  const int err = errno;
  ::syscall(SYS_write, kStatusFd, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Starts PROGRAM's process: inside the group when the kernel can start it there, else by fork,
// moving it there after. Returns as fork does.
pid_t start_program(const std::string& cgroup, bool move_after_fork, bool& inside) {
  inside = false;
  if (!cgroup.empty() && !move_after_fork) {
    const int group = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (group >= 0) {
      const pid_t pid = kelvra::platform::internal::fork_into_cgroup(group);
      if (pid != 0) ::close(group);
      if (pid >= 0) {
        inside = true;
        return pid;
      }
    }
  }
  return ::fork();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kCgroupFlag = "--cgroup=";
  std::string cgroup;
  bool move_after_fork = false;
  int first = 1;
  for (; first < argc && std::strcmp(argv[first], "--") != 0; ++first) {
    if (std::strncmp(argv[first], kCgroupFlag, std::strlen(kCgroupFlag)) == 0) {
      cgroup = argv[first] + std::strlen(kCgroupFlag);
    } else if (std::strcmp(argv[first], "--move-after-fork") == 0) {
      move_after_fork = true;
    } else {
      first = argc;
    }
  }
  ++first;  // past "--"
  if (argc < first + 2) {
    std::fprintf(stderr,
                 "usage: %s [--cgroup=FOLDER [--move-after-fork]] -- PROGRAM ARGV0 [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  // Before anything of the tree runs: no process of the same user may reopen this one's
  // descriptors or attach to it. PROGRAM becomes dumpable again with its exec.
  ::prctl(PR_SET_DUMPABLE, 0);
  // A process of the tree may stop this one (SIGSTOP cannot be refused). This process leads a
  // session of its own, so the kernel's rule for a process group orphaned with a stopped member
  // (a SIGCONT when its last parent in the session goes) never applies to it; instead it asks to
  // be continued whenever the engine's thread that started it ends, which the engine's own end
  // includes, so that a stopped supervisor still learns of that end and ends its tree. A SIGCONT
  // while it runs does nothing.
  ::prctl(PR_SET_PDEATHSIG, SIGCONT);
  // Every signal but the two that cannot be caught is held back from this process: the
  // supervision must go on until the program and its tree have ended.
  sigset_t all;
  sigfillset(&all);
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &all, &before);
  // Before any descriptor of this process's own takes the lowest free number.
  const bool keep_background = ::fcntl(kReportFd, F_SETFD, FD_CLOEXEC) == 0;
  // The drained pipes are read without blocking, and PROGRAM gets none of them.
  int drained[2] = {-1, -1};
  if (keep_background) {
    for (int i = 0; i < 2; ++i) {
      const int fd = i == 0 ? kDrainOutFd : kDrainErrFd;
      if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) continue;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      drained[i] = fd;
    }
  }
  // -1 when the engine is already gone; the lifeline then reads end of file too.
  const int engine = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGUSR1);
  const int sfd = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::fcntl(kLifelineFd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  if (engine >= 0) ::fcntl(engine, F_SETFD, FD_CLOEXEC);

  bool inside = false;
  const pid_t program = start_program(cgroup, move_after_fork, inside);
  if (program < 0) {
    const int err = errno;
    (void)!::write(kStatusFd, &err, sizeof err);
    return 127;
  }
  if (program == 0) {
    // Without the group the tree is still ended through the child lists, as without one.
    if (!cgroup.empty() && !inside) kelvra::platform::internal::join_cgroup(cgroup);
    exec_program(argv[first], argv + first + 1);
  }
  ::close(kStatusFd);
  let_go_of_standard_streams();

  int program_status = 0;
  bool program_done = false;
  Asked asked;
  bool engine_gone = false;
  // The drained pipes are watched only once the parent has handed them over (a negative
  // descriptor is not polled).
  pollfd watch[5] = {{kLifelineFd, POLLIN, 0},
                     {sfd, POLLIN, 0},
                     {engine, POLLIN, 0},
                     {-1, POLLIN, 0},
                     {-1, POLLIN, 0}};
  auto gone = [&] {
    engine_gone = engine_gone || watch[0].revents != 0 || watch[2].revents != 0;
    return engine_gone;
  };
  while (!program_done && !asked.end) {
    const int ready = ::poll(watch, 3, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (gone()) break;  // the engine's process is gone
    read_asked(sfd, asked);
    reap(program, program_status, program_done);
  }
  if (keep_background && program_done && !asked.end && !engine_gone) {
    // PROGRAM's orphans are this process's children from the moment it ended.
    const int wait_status = program_status;
    const bool left_running = reap(program, program_status, program_done);
    const auto report =
        kelvra::platform::internal::supervise::encode_report({wait_status, left_running});
    (void)!::write(kReportFd, report.data(), sizeof report);
    ::close(kReportFd);
    // What PROGRAM left running lives on, its orphans coming here, until none is left or its
    // owner ends it.
    while (reap(program, program_status, program_done)) {
      if (asked.drain) {
        watch[3].fd = drained[0];
        watch[4].fd = drained[1];
      }
      const int ready = ::poll(watch, 5, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (gone()) break;
      read_asked(sfd, asked);
      if (asked.end) break;
      for (int i = 3; i < 5; ++i) {
        if (watch[i].fd >= 0 && watch[i].revents != 0 && !drop_output(watch[i].fd)) {
          ::close(watch[i].fd);
          drained[i - 3] = -1;
        }
      }
    }
  }
  end_tree(sfd, cgroup, program, program_status, program_done);
  if (!cgroup.empty()) {
    // The engine removes the group once it has learnt of this process's end, unless it is gone.
    pollfd now[2] = {{kLifelineFd, POLLIN, 0}, {engine, POLLIN, 0}};
    if (engine_gone || ::poll(now, 2, 0) > 0) kelvra::platform::internal::remove_cgroup(cgroup);
  }
  if (!program_done) ::_exit(128 + SIGKILL);
  end_as(program_status);
}
