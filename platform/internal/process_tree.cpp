#include "platform/internal/process_tree.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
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

}  // namespace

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

void signal_tree(const std::map<pid_t, uint64_t>& tree, int sig) {
  for (const auto& [pid, started] : tree) {
    if (start_time(pid) == started) ::kill(pid, sig);
  }
}

void kill_tree(pid_t leader, std::map<pid_t, uint64_t> known, const std::string& cgroup) {
  if (!cgroup.empty()) kill_cgroup(cgroup);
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

std::size_t tree_size(pid_t leader, const std::string& cgroup, std::map<pid_t, uint64_t>& seen) {
  if (!cgroup.empty()) {
    std::vector<pid_t> members;
    const std::size_t count = cgroup_process_count(cgroup, &members);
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

}  // namespace kelvra::platform::internal
