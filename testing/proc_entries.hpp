// Reading the kernel's process table from tests, where the processes looked at come and go.
//
// A process can end between the listing of /proc and the read of one of its files: the entry is
// then gone (ENOENT), or a file already open refuses the read (ESRCH). Both mean "gone", never an
// error; std::ifstream would throw from its buffer on the second. Header-only and built on the
// standard library and POSIX alone, so that the tests of every library can use it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kelvra::testing {

// The whole content of a file under /proc; nullopt when the process (or thread) it belongs to
// is gone or the file cannot be read.
inline std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The number a field of this process's own status file gives ("Threads", "VmRSS" in KiB); -1 when
// it has none.
inline long self_status_value(const std::string& field) {
  const std::optional<std::string> status = read_proc_file("/proc/self/status");
  if (!status) return -1;
  const std::string key = "\n" + field + ":";
  const std::size_t at = ("\n" + *status).find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(status->c_str() + at + key.size() - 1, nullptr, 10);
}

// The state letter of process `pid` from its stat line ('Z' for a zombie); nullopt once gone.
inline std::optional<char> proc_state(pid_t pid) {
  const std::optional<std::string> stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name before the state is in parentheses and may hold spaces and parentheses itself.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// Whether a process in `state` still runs. An ended process reads 'Z' until its parent reaps
// it, and then 'X' for the moment between the reap and its entry going (long enough to be seen
// on a loaded machine); both count as ended.
inline bool running_state(char state) { return state != 'Z' && state != 'X' && state != 'x'; }

// True while `pid` runs: gone, a zombie waiting to be reaped, or one being reaped counts as ended.
inline bool proc_running(pid_t pid) {
  const std::optional<char> state = proc_state(pid);
  return state.has_value() && running_state(*state);
}

// The pids listed in /proc now. Any of them may be gone by the time it is looked at.
inline std::vector<pid_t> proc_pids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): own stream
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace kelvra::testing
