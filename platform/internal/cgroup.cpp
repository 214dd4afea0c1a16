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
#include <optional>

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

// The path of the group in the unified hierarchy that a /proc/<pid>/cgroup file names, from its
// "0::" line.
std::string group_in(const std::string& cgroup_file) {
  const std::string lines = read_small_file(cgroup_file);
  std::size_t at = 0;
  while (at < lines.size()) {
    std::size_t end = lines.find('\n', at);
    if (end == std::string::npos) end = lines.size();
    if (lines.compare(at, 3, "0::") == 0) return lines.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  return {};
}

// The unified hierarchy's mounts, as the root of the hierarchy each shows and where it is.
struct Mount {
  std::string root;
  std::string point;
};

std::vector<Mount> read_mounts() {
  std::vector<Mount> mounts;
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
    Mount mount;
    while (field < 5 && pos < dash) {
      std::size_t next = line.find(' ', pos);
      if (next == std::string::npos || next > dash) next = dash;
      if (field == 3) mount.root = line.substr(pos, next - pos);
      if (field == 4) mount.point = line.substr(pos, next - pos);
      pos = next + 1;
      ++field;
    }
    if (!mount.root.empty() && !mount.point.empty()) mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Where the unified hierarchy's folder of `group` is mounted, or "".
std::string group_folder(const std::string& group) {
  // Read once, and leaked: the keeper's thread may look a process's group up while this process
  // runs its exit handlers.
  static const std::vector<Mount>& mounts = *new std::vector<Mount>(read_mounts());
  if (group.empty() || group.front() != '/') return {};
  for (const Mount& mount : mounts) {
    if (group.compare(0, mount.root.size(), mount.root) != 0) continue;
    std::string folder = mount.point + group.substr(mount.root == "/" ? 0 : mount.root.size());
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

// The worse of two ends: failed over busy over removed.
CgroupEnd worse(CgroupEnd a, CgroupEnd b) { return std::max(a, b); }

CgroupEnd end_of_rmdir(int result) {
  if (result == 0 || errno == ENOENT) return CgroupEnd::kRemoved;
  return errno == EBUSY ? CgroupEnd::kBusy : CgroupEnd::kFailed;
}

// Opens the folder at `path` (flags as for open), however long the path: a tree's groups may nest
// deeper than a path the kernel takes in one call, so a long one is opened a stretch at a time.
int open_long(const std::string& path, int flags) {
  constexpr std::size_t kStretch = 2048;  // well below PATH_MAX
  if (path.size() < kStretch) return ::open(path.c_str(), flags | O_CLOEXEC);
  int dir = AT_FDCWD;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.size();
    if (end - at >= kStretch) {
      end = path.rfind('/', at + kStretch - 1);
      if (end == std::string::npos || end <= at) {
        if (dir != AT_FDCWD) ::close(dir);
        errno = ENAMETOOLONG;
        return -1;
      }
    }
    const bool last = end == path.size();
    const std::string stretch = path.substr(at, end - at);
    const int next = ::openat(dir, stretch.empty() ? "/" : stretch.c_str(),
                              last ? flags | O_CLOEXEC : O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int saved = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dir = next;
    at = last ? end : end + 1;
  }
  return dir;
}

// rmdir, for a path of any length.
int rmdir_long(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (path.size() < 2048 || slash == std::string::npos) return ::rmdir(path.c_str());
  const int parent = open_long(path.substr(0, slash), O_RDONLY | O_DIRECTORY);
  if (parent < 0) return -1;
  const int result = ::unlinkat(parent, path.c_str() + slash + 1, AT_REMOVEDIR);
  const int saved = errno;
  ::close(parent);
  errno = saved;
  return result;
}

// Removes every sub-group below `path`, deepest first: the groups of one walk, last first, so
// that each goes before its parent.
CgroupEnd remove_sub_groups(const std::string& path) {
  bool complete = false;
  const std::vector<std::string> groups = cgroup_subtree(path, &complete);
  CgroupEnd all = CgroupEnd::kRemoved;
  for (std::size_t i = groups.size(); i-- > 1;) {
    all = worse(all, end_of_rmdir(rmdir_long(groups[i])));
  }
  // Groups past the walk's count are left for the next call.
  if (!complete && all == CgroupEnd::kRemoved) all = CgroupEnd::kBusy;
  return all;
}

}  // namespace

std::string read_small_file(const std::string& path) {
  std::string out;
  const int fd = open_long(path, O_RDONLY);  // a group's files may lie deeper than PATH_MAX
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
  // Leaked, never destroyed: a sweep or a count on a detached thread may read it while this
  // process runs its exit handlers.
  static const std::string& base = *new std::string([] {
    std::string folder = group_folder(group_in("/proc/self/cgroup"));
    if (folder.empty()) return folder;
    if (::access(folder.c_str(), W_OK | X_OK) != 0 ||
        ::access((folder + "/cgroup.procs").c_str(), W_OK) != 0) {
      return std::string();
    }
    return folder;
  }());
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

const ProcessIdentity& own_identity() {
  // Leaked, as the base is.
  static const ProcessIdentity& identity = *new ProcessIdentity([] {
    ProcessIdentity made;
    char link[32] = {};
    const ssize_t n = ::readlink("/proc/self", link, sizeof link - 1);
    made.pid = n > 0 ? static_cast<pid_t>(std::strtol(link, nullptr, 10)) : ::getpid();
    made.start = process_start_time(made.pid);
    struct stat ns;
    if (made.pid == ::getpid() && ::stat("/proc/self/ns/pid", &ns) == 0) {
      made.pid_namespace = static_cast<std::uint64_t>(ns.st_ino);
    }
    return made;
  }());
  return identity;
}

std::string make_command_cgroup() {
  const std::string& base = command_cgroup_base();
  if (base.empty()) return {};
  static std::atomic<unsigned long> next{0};
  // The owner's identity names it, so that a later engine can tell that its owner is gone even
  // once the pid has been given to another process, and leaves alone the groups of a host whose
  // pids it cannot see. Leaked as the base is: a command may be started on a thread of the pool
  // while this process exits.
  static const std::string& owner = *new std::string([] {
    const ProcessIdentity& self = own_identity();
    return std::string(kCommandGroupPrefix) + std::to_string(self.pid) + "-" +
           std::to_string(self.start) + "-" + std::to_string(self.pid_namespace) + "-";
  }());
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

std::size_t cgroup_process_count(const std::string& path, std::vector<pid_t>* members) {
  // The pids controller counts the whole subtree itself, where it is enabled for the group; the
  // walk then only lists the members.
  const std::string current = read_small_file(path + "/pids.current");
  std::optional<std::size_t> kernel_count;
  if (!current.empty() && current[0] >= '0' && current[0] <= '9') {
    kernel_count = static_cast<std::size_t>(std::strtoull(current.c_str(), nullptr, 10));
    if (members == nullptr) return *kernel_count;
  }
  std::vector<pid_t> listed;
  if (!cgroup_members(path, listed)) return kernel_count.value_or(kUncountable);
  const std::size_t count = listed.size();
  if (members != nullptr) members->insert(members->end(), listed.begin(), listed.end());
  return kernel_count.value_or(count);
}

bool cgroup_members(const std::string& path, std::vector<pid_t>& members) {
  // The kernel's count of the groups below tells a tree too large to walk before the walk.
  const std::string stat = read_small_file(path + "/cgroup.stat");
  const std::size_t at = stat.find("nr_descendants ");
  if (at != std::string::npos &&
      std::strtoull(stat.c_str() + at + 15, nullptr, 10) >= kMostSubgroups) {
    return false;
  }
  bool complete = false;
  const std::vector<std::string> groups = cgroup_subtree(path, &complete);
  if (!complete) return false;
  for (const std::string& group : groups) {
    const std::string procs = read_small_file(group + "/cgroup.procs");
    const char* p = procs.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(p, &end, 10); end != p; pid = std::strtol(p, &end, 10)) {
      members.push_back(static_cast<pid_t>(pid));
      p = end;
    }
  }
  return true;
}

std::string cgroup_of(pid_t pid) {
  return group_folder(group_in("/proc/" + std::to_string(pid) + "/cgroup"));
}

bool cgroup_within(const std::string& group, const std::string& path) {
  return !path.empty() && group.compare(0, path.size(), path) == 0 &&
         (group.size() == path.size() || group[path.size()] == '/');
}

bool freeze_cgroup(const std::string& path, bool frozen) {
  return write_small(path + "/cgroup.freeze", frozen ? "1" : "0");
}

std::vector<std::string> cgroup_subtree(const std::string& path, bool* complete) {
  std::vector<std::string> groups{path};
  bool whole = true;
  // Breadth first, each group after its parent; a tree cannot make the walk endless.
  for (std::size_t at = 0; at < groups.size(); ++at) {
    const int fd = open_long(groups[at], O_RDONLY | O_DIRECTORY);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      // Removed meanwhile, with what was below it; anything else hides what is below it.
      if (errno != ENOENT) whole = false;
      if (fd >= 0) ::close(fd);
      continue;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): this directory stream is read by this thread only
    while (dirent* e = ::readdir(dir)) {
      if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 ||
          std::strcmp(e->d_name, "..") == 0) {
        continue;
      }
      if (groups.size() >= kMostSubgroups) {
        whole = false;
        break;
      }
      groups.push_back(groups[at] + "/" + e->d_name);
    }
    ::closedir(dir);
    if (!whole && groups.size() >= kMostSubgroups) break;
  }
  if (complete != nullptr) *complete = whole;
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
  const CgroupEnd below = remove_sub_groups(path);
  if (below != CgroupEnd::kRemoved) return below;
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
