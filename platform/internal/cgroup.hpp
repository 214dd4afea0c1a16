// Control groups for command trees: where the kernel lets this process make control groups (its
// own cgroup v2 folder is writable, as in a folder delegated to the user), each command tree runs
// in a group of its own, which can be ended whole (cgroup.kill) and counted even after the
// tree's supervisor was killed and its orphans went to init. Shared by the process layer and the
// supervisor program (platform/bin/), so it needs nothing but the C library.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvra::platform::internal {

// A small file of /proc or of a group, or "" when it cannot be read.
std::string read_small_file(const std::string& path);

// The folder of this process's own cgroup v2 group when new groups can be made in it and
// processes moved into them; "" when the kernel offers no such folder (no cgroup v2 mount, a
// folder this user may not write). Looked at once.
const std::string& command_cgroup_base();

// When the process started (clock ticks since boot, field 22 of its stat line); 0 once it is gone.
std::uint64_t process_start_time(pid_t pid);

// Who this process is to another engine that reads its groups' names: its pid and start time as
// its /proc tells them, and the inode of its PID namespace (/proc/self/ns/pid). `pid_namespace` is
// 0 when this process's /proc shows another namespace's pids than its own (a PID namespace
// entered without a /proc of its own): its view of another's pids proves nothing then.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::uint64_t pid_namespace = 0;
};
const ProcessIdentity& own_identity();

// Makes a new, empty group for one command tree below command_cgroup_base(); "" when none can
// be made (the tree then runs without one). Its name is kCommandGroupPrefix, then this process's
// identity and a number: "kelvra-code-<pid>-<start time>-<PID namespace>-<n>".
inline constexpr const char* kCommandGroupPrefix = "kelvra-code-";
std::string make_command_cgroup();

// Moves the calling process into the group at `path`; false when the kernel refuses.
bool join_cgroup(const std::string& path);

// Like fork(), but the child is a member of the group whose folder `group` holds (a descriptor
// opened with O_DIRECTORY) from its first instruction, so that nothing has to move it there
// after the fork: moving a running process between groups waits for every thread of the machine
// that forks or exits, which under load takes tens of milliseconds. -1 with errno set when the
// kernel cannot start the child there (ENOSYS, E2BIG or EINVAL on kernels without clone3 or its
// CLONE_INTO_CGROUP, EBADF on a descriptor that is no group's); the caller then forks and moves
// the child. As with vfork, the child must call only async-signal-safe functions until it execs
// or exits: the C library runs no fork handlers for it.
pid_t fork_into_cgroup(int group);

// Ends every process of the group at once, those of its sub-groups and new forks included; false
// when it cannot be asked.
bool kill_cgroup(const std::string& path);

// Whether processes live in the group (false once it is empty or gone).
bool cgroup_populated(const std::string& path);

// How many processes live in the group and in every group a process of it made below it: the
// pids controller's count where it is enabled for the group, else the sum of their cgroup.procs.
// kUncountable when the tree holds more than kMostSubgroups groups, or a group of it cannot be
// read: a tree that cannot be counted whole is past any bound.
inline constexpr std::size_t kMostSubgroups = 4096;
inline constexpr std::size_t kUncountable = static_cast<std::size_t>(-1);
// With `members`, the pids listed in the groups are added to it (and the count is theirs where
// the pids controller gives none).
std::size_t cgroup_process_count(const std::string& path, std::vector<pid_t>* members = nullptr);

// Lists in `members` the pids of the processes of the group at `path` and of every group below
// it; false when that is not all of them (a tree of more than kMostSubgroups groups, or a group
// that cannot be read).
bool cgroup_members(const std::string& path, std::vector<pid_t>& members);

// The folder of the group of the cgroup v2 hierarchy that process `pid` is in; "" when it cannot
// be told (the process is gone, or the hierarchy is not mounted here).
std::string cgroup_of(pid_t pid);

// Whether the folder `group` is the folder `path` or lies below it.
bool cgroup_within(const std::string& group, const std::string& path);

// Stops every process of the group and of the groups below it where it is, new forks included
// (cgroup.freeze), until the group is killed or thawed (`frozen` false); false when it cannot be
// asked. The kernel freezes them in a moment, not at once; a frozen process still dies of SIGKILL.
bool freeze_cgroup(const std::string& path, bool frozen = true);

// The group at `path` and the groups below it (every folder but "." and ".."), each after its
// parent, breadth first; kMostSubgroups at most. `complete`, when given, tells whether that is
// the whole tree: no group past the count, and none that could not be listed.
std::vector<std::string> cgroup_subtree(const std::string& path, bool* complete = nullptr);

enum class CgroupEnd {
  kRemoved,  // the folder is gone (or was already)
  kBusy,     // killed processes are still leaving it: ask again in a moment
  kFailed,   // the kernel refuses to remove it
};

// Ends the group at `path` without waiting: kills every process in it and below it, then removes
// its sub-groups (which a tree's processes of the same user may make), deepest first, and the
// group itself. One call removes kMostSubgroups groups at most, however deep they nest; a tree
// with more is kBusy until the calls that follow have removed the rest. The one way a group is
// ended, whoever ends it and however often it is asked.
CgroupEnd end_cgroup(const std::string& path);

// end_cgroup, waiting (a second at most) for the killed processes to leave; false when the group
// could not be removed in that time.
bool remove_cgroup(const std::string& path);

}  // namespace kelvra::platform::internal
