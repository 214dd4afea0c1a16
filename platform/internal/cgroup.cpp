#include "platform/internal/cgroup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvra::platform::internal {
namespace {

bool write_small(const std::string& path, const char* text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t size = std::strlen(text);
  ssize_t n;
  while ((n = ::write(fd, text, size)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  return n == static_cast<ssize_t>(size);
}

// The path of this process's group in the unified hierarchy, from its "0::" line.
std::string own_group() {
  const std::string lines = read_small_file("/proc/self/cgroup");
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(at, 3, "0::") == 0) return lines.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  return {};
}

// Where the unified hierarchy's folder of `group` is mounted, or "".
std::string group_folder(const std::string& group) {
  const std::string lines = read_small_file("/proc/self/mountinfo");
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(at, end - at);
    at = end + 1;
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    // Fields: id, parent, major:minor, root, mount point, ...
    std::size_t field = 0;
    std::size_t pos = 0;
    std::string root;
    std::string mount;
    while (field < 5 && pos < dash) {
      std::size_t next = line.find(' ', pos);
      if (next == std::string::npos || next > dash) next = dash;
      if (field == 3) root = line.substr(pos, next - pos);
      if (field == 4) mount = line.substr(pos, next - pos);
      pos = next + 1;
      ++field;
    }
    if (root.empty() || mount.empty() || group.compare(0, root.size(), root) != 0) continue;
    std::string rest = group.substr(root == "/" ? 0 : root.size());
    std::string folder = mount + rest;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
  }
  return {};
}

// The arguments of clone3, in the kernel's layout (the first eleven fields, as of Linux 5.7).
struct CloneArgs {
  std::uint64_t flags = 0;
  std::uint64_t pidfd = 0;
  std::uint64_t child_tid = 0;
  std::uint64_t parent_tid = 0;
  std::uint64_t exit_signal = 0;
  std::uint64_t stack = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t tls = 0;
  std::uint64_t set_tid = 0;
  std::uint64_t set_tid_size = 0;
  std::uint64_t cgroup = 0;
};
static_assert(sizeof(CloneArgs) == 88);
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;

// How deep end_cgroup looks below a group: the groups a tree could nest deeper stay (empty, their
// processes killed) and the group with them.
constexpr int kMaxSubGroupDepth = 64;

// The worse of two ends: failed over busy over removed.
CgroupEnd worse(CgroupEnd a, CgroupEnd b) { return std::max(a, b); }

CgroupEnd end_of_rmdir(int result) {
  if (result == 0 || errno == ENOENT) return CgroupEnd::kRemoved;
  return errno == EBUSY ? CgroupEnd::kBusy : CgroupEnd::kFailed;
}

// Removes every sub-group below the folder `dir` holds, deepest first.
CgroupEnd remove_sub_groups(int dir, int depth) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return CgroupEnd::kFailed;
  DIR* entries = ::fdopendir(listed);
  if (entries == nullptr) {
    ::close(listed);
    return CgroupEnd::kFailed;
  }
  CgroupEnd all = CgroupEnd::kRemoved;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
  while (const dirent* e = ::readdir(entries)) {
    if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 ||
        std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    if (depth >= kMaxSubGroupDepth) {
      all = CgroupEnd::kFailed;
      continue;
    }
    const int sub = ::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno != ENOENT) all = CgroupEnd::kFailed;
      continue;
    }
    CgroupEnd below = remove_sub_groups(sub, depth + 1);
    ::close(sub);
    if (below == CgroupEnd::kRemoved)
      below = end_of_rmdir(::unlinkat(dir, e->d_name, AT_REMOVEDIR));
    all = worse(all, below);
  }
  ::closedir(entries);
  return all;
}

}  // namespace

std::string read_small_file(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

const std::string& command_cgroup_base() {
  static const std::string base = [] {
    const std::string group = own_group();
    if (group.empty() || group.front() != '/') return std::string();
    std::string folder = group_folder(group);
    if (folder.empty()) return folder;
    if (::access(folder.c_str(), W_OK | X_OK) != 0 ||
        ::access((folder + "/cgroup.procs").c_str(), W_OK) != 0) {
      return std::string();
    }
    return folder;
  }();
  return base;
}

std::uint64_t process_start_time(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const std::string stat = read_small_file(path);
  std::size_t at = stat.rfind(')');  // the name before it may hold spaces and parentheses
  if (at == std::string::npos) return 0;
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  return std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

std::string make_command_cgroup() {
  const std::string& base = command_cgroup_base();
  if (base.empty()) return {};
  static std::atomic<unsigned long> next{0};
  // The owner's pid and start time name it, so that a later engine can tell that its owner is
  // gone even once the pid has been given to another process.
  static const std::string owner = std::string(kCommandGroupPrefix) + std::to_string(::getpid()) +
                                   "-" + std::to_string(process_start_time(::getpid())) + "-";
  for (int tries = 0; tries < 4; ++tries) {
    std::string path =
        base + "/" + owner + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
    if (::mkdir(path.c_str(), 0755) == 0) return path;
    if (errno != EEXIST) return {};
  }
  return {};
}

bool join_cgroup(const std::string& path) { return write_small(path + "/cgroup.procs", "0"); }

bool kill_cgroup(const std::string& path) { return write_small(path + "/cgroup.kill", "1"); }

bool cgroup_populated(const std::string& path) {
  return read_small_file(path + "/cgroup.events").find("populated 1") != std::string::npos;
}

std::size_t cgroup_process_count(const std::string& path) {
  // The pids controller counts the whole subtree itself, where it is enabled for the group.
  const std::string current = read_small_file(path + "/pids.current");
  if (!current.empty() && current[0] >= '0' && current[0] <= '9') {
    return static_cast<std::size_t>(std::strtoull(current.c_str(), nullptr, 10));
  }
  std::size_t count = 0;
  for (const std::string& group : cgroup_subtree(path)) {
    for (char c : read_small_file(group + "/cgroup.procs")) count += c == '\n' ? 1 : 0;
  }
  return count;
}

std::vector<std::string> cgroup_subtree(const std::string& path) {
  std::vector<std::string> groups{path};
  // Breadth first, each group after its parent; a tree cannot make the walk endless.
  for (std::size_t at = 0; at < groups.size() && groups.size() < kMostSubgroups; ++at) {
    DIR* dir = ::opendir(groups[at].c_str());
    if (dir == nullptr) continue;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
    while (dirent* e = ::readdir(dir)) {
      if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
      groups.push_back(groups[at] + "/" + e->d_name);
      if (groups.size() >= kMostSubgroups) break;
    }
    ::closedir(dir);
  }
  return groups;
}

pid_t fork_into_cgroup(int group) {
#ifdef SYS_clone3
  CloneArgs args;
  args.flags = kCloneIntoCgroup;
  args.exit_signal = SIGCHLD;
  args.cgroup = static_cast<std::uint64_t>(group);
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof args));
#else
  (void)group;
  errno = ENOSYS;
  return -1;
#endif
}

CgroupEnd end_cgroup(const std::string& path) {
  CgroupEnd end = end_of_rmdir(::rmdir(path.c_str()));
  if (end != CgroupEnd::kBusy) return end;
  // Busy: processes live in it, or sub-groups are left in it.
  kill_cgroup(path);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT ? CgroupEnd::kRemoved : CgroupEnd::kFailed;
  const CgroupEnd below = remove_sub_groups(dir, 0);
  ::close(dir);
  if (below == CgroupEnd::kFailed) return below;
  return end_of_rmdir(::rmdir(path.c_str()));
}

bool remove_cgroup(const std::string& path) {
  CgroupEnd end = end_cgroup(path);
  if (end != CgroupEnd::kBusy) return end == CgroupEnd::kRemoved;
  // The killed processes leave the group as they die; cgroup.events tells each change.
  const int events = ::open((path + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (end == CgroupEnd::kBusy) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    if (events >= 0) {
      pollfd wait{events, POLLPRI, 0};
      ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 20)));
    } else {
      ::usleep(5000);
    }
    end = end_cgroup(path);
  }
  if (events >= 0) ::close(events);
  return end == CgroupEnd::kRemoved;
}

}  // namespace kelvra::platform::internal
