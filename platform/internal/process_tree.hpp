// A command's process tree, as the kernel shows it: found through the child lists under /proc
// and through the tree's control group, signalled, counted and killed. The tree is recorded as
// pids with their start times (process_start_time), so that a reused pid is never taken for a
// process of the tree.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kelvra::platform::internal {

// Adds the descendants of `root` to `out`, however deep: a chain of processes, each the parent
// of the next, is followed to its end (65,536 processes at most: a tree deeper or wider than
// any limit it is held to is still found past that limit, and the walk still ends).
void collect_descendants(pid_t root, std::map<pid_t, uint64_t>& out);

// Signals every process of `tree` that is still the one recorded.
void signal_tree(const std::map<pid_t, uint64_t>& tree, int sig);

// Kills the tree below `leader` (a group leader not yet reaped, or 0 for a tree whose leader is
// gone): every process of its control group when it has one, and every descendant found through
// the child lists, from the leader, from every one of `known` (whose own parent may have gone)
// and from every process of the group, wherever its group. The group is frozen first and killed
// last, so that none of it dies before what it started outside the group was found; each other
// group a process of the tree moved to is killed too when it holds nothing but the tree's
// processes. Stopping them all first keeps any from forking while the tree is looked at a second
// time. The leader's process group is left stopped.
void kill_tree(pid_t leader, std::map<pid_t, uint64_t> known, const std::string& cgroup);

// How many processes live in the tree below `leader`: its control group's, when it has one, and
// every other process whose parent chain reaches the leader, a process of the group or one of
// `seen`, wherever its group. Each such process is added to `seen`, with its start time (and
// the dead are dropped from it): one that leaves the tree's reach later is still known to be
// the tree's.
std::size_t tree_size(pid_t leader, const std::string& cgroup, std::map<pid_t, uint64_t>& seen);

int pidfd_signal(int pidfd, int sig);

}  // namespace kelvra::platform::internal
