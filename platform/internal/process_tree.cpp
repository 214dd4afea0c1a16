#include "platform/internal/process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <vector>

#include "platform/internal/cgroup.hpp"

namespace kelvra::platform::internal {
namespace {

uint64_t start_time(pid_t pid) { return process_start_time(pid); }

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
    const std::string list = read_small_file(tasks + "/" + e->d_name + "/children");
    const char* p = list.c_str();
    char* end = nullptr;
    for (long child = std::strtol(p, &end, 10); end != p; child = std::strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(child));
      p = end;
    }
  }
  ::closedir(dir);
}

// Adds the descendants of `root` to `out`, unless `out` holds it already: then they were
// listed when it was found.
void walk_below(pid_t root, std::map<pid_t, uint64_t>& out) {
  if (out.count(root) != 0) return;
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

// Adds the descendants of `leader` (none when it is not above 0) and of every process of `known`
// that is still the one recorded to `out`: a process of the tree whose parent chain no longer
// reaches the leader (its supervisor was killed) still leads to what it started.
void walk_tree(pid_t leader, const std::map<pid_t, uint64_t>& known,
               std::map<pid_t, uint64_t>& out) {
  if (leader > 0) walk_below(leader, out);
  for (const auto& [pid, started] : known) {
    if (out.size() >= kMostTreeProcesses) break;
    if (out.count(pid) == 0 && start_time(pid) == started) walk_below(pid, out);
  }
}

// Adds the processes of the group at `path` and below it to `known`.
void add_members(const std::string& path, std::map<pid_t, uint64_t>& known) {
  std::vector<pid_t> members;
  (void)cgroup_members(path, members);
  for (pid_t pid : members) {
    if (known.size() >= kMostTreeProcesses) break;
    if (known.count(pid) != 0) continue;
    if (const uint64_t started = start_time(pid); started != 0) known.emplace(pid, started);
  }
}

// The process's group when a process of the tree moved out of `cgroup` into another.
std::string group_moved_to(pid_t pid, const std::string& cgroup) {
  // Leaked: the keeper's thread may end a tree while this process runs its exit handlers.
  static const std::string& own = *new std::string(cgroup_of(::getpid()));
  std::string group = cgroup_of(pid);
  if (group.empty() || group == own || cgroup_within(group, cgroup)) return {};
  return group;
}

// Kills each group outside `cgroup` that a process of `known` (stopped) moved to and that holds
// nothing else: neither this process nor any process but those of `known`.
void end_groups_moved_to(const std::map<pid_t, uint64_t>& known, const std::string& cgroup) {
  std::set<std::string> groups;
  for (const auto& [pid, started] : known) {
    std::string group = group_moved_to(pid, cgroup);
    if (!group.empty() && start_time(pid) == started) groups.insert(std::move(group));
  }
  for (const std::string& group : groups) {
    std::vector<pid_t> members;
    if (!cgroup_members(group, members)) continue;
    const bool only_ours = std::all_of(members.begin(), members.end(), [&](pid_t pid) {
      const auto it = known.find(pid);
      return it != known.end() && start_time(pid) == it->second;
    });
    if (only_ours) kill_cgroup(group);
  }
}

}  // namespace

void collect_descendants(pid_t root, std::map<pid_t, uint64_t>& out) {
  std::map<pid_t, uint64_t> found;
  walk_below(root, found);
  out.merge(found);
}

void signal_tree(const std::map<pid_t, uint64_t>& tree, int sig) {
  for (const auto& [pid, started] : tree) {
    if (start_time(pid) == started) ::kill(pid, sig);
  }
}

void kill_tree(pid_t leader, std::map<pid_t, uint64_t> known, const std::string& cgroup) {
  if (!cgroup.empty()) {
    // Frozen rather than killed first: a process of the group that dies before it is looked at
    // hands its children outside the group to init, out of reach once the leader is gone.
    freeze_cgroup(cgroup);
    add_members(cgroup, known);
  }
  for (int pass = 0; pass < 2; ++pass) {
    std::map<pid_t, uint64_t> found;
    walk_tree(leader, known, found);
    known.merge(found);
    if (leader > 0) ::kill(-leader, SIGSTOP);
    signal_tree(known, SIGSTOP);
  }
  end_groups_moved_to(known, cgroup);
  // Where the kernel cannot kill the group whole, what it holds and nothing knows of is let go
  // on, to be ended as its parents die (their orphans go to the leader).
  if (!cgroup.empty() && !kill_cgroup(cgroup)) freeze_cgroup(cgroup, false);
  signal_tree(known, SIGKILL);
}

std::size_t tree_size(pid_t leader, const std::string& cgroup, std::map<pid_t, uint64_t>& seen) {
  // The dead are forgotten, so that a tree that starts short processes all along does not grow
  // the record.
  std::erase_if(seen, [](const auto& p) { return start_time(p.first) != p.second; });
  std::vector<pid_t> members;
  const std::size_t in_group = cgroup.empty() ? 0 : cgroup_process_count(cgroup, &members);
  std::sort(members.begin(), members.end());
  for (pid_t pid : members) {
    if (seen.size() >= kMostTreeProcesses) break;
    if (seen.count(pid) != 0) continue;
    if (const uint64_t started = start_time(pid); started != 0) seen.emplace(pid, started);
  }
  // Every process whose parent chain reaches the leader or a process recorded, wherever its
  // group: one that leaves the group at its first instruction is still the child of one in it.
  std::map<pid_t, uint64_t> found;
  walk_tree(leader, seen, found);
  std::size_t outside = 0;
  for (const auto& [pid, started] : found) {
    if (seen.size() < kMostTreeProcesses) seen.emplace(pid, started);
    if (cgroup.empty()) continue;
    // Those of the group are counted with it (one forked since it was listed is in it still).
    if (std::binary_search(members.begin(), members.end(), pid)) continue;
    const std::string group = cgroup_of(pid);
    if (!group.empty() && !cgroup_within(group, cgroup)) ++outside;
  }
  if (cgroup.empty()) return found.size();
  return in_group == kUncountable || kUncountable - in_group <= outside ? kUncountable
                                                                        : in_group + outside;
}

int pidfd_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

}  // namespace kelvra::platform::internal
