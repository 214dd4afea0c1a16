// Control groups for command trees: where the kernel lets this process make control groups (its
// own cgroup v2 folder is writable, as in a folder delegated to the user), each command tree runs
// in a group of its own, which can be ended whole (cgroup.kill) and counted even after the
// tree's supervisor was killed and its orphans went to init. Shared by the process layer and the
// supervisor program (platform/bin/), so it needs nothing but the C library.
#pragma once

#include <cstddef>
#include <string>

namespace kelvra::platform::internal {

// A small file of /proc or of a group, or "" when it cannot be read.
std::string read_small_file(const std::string& path);

// The folder of this process's own cgroup v2 group when new groups can be made in it and
// processes moved into them; "" when the kernel offers no such folder (no cgroup v2 mount, a
// folder this user may not write). Looked at once.
const std::string& command_cgroup_base();

// Makes a new, empty group for one command tree below command_cgroup_base(); "" when none can
// be made (the tree then runs without one).
std::string make_command_cgroup();

// Moves the calling process into the group at `path`; false when the kernel refuses.
bool join_cgroup(const std::string& path);

// Ends every process of the group at once, new forks included; false when it cannot be asked.
bool kill_cgroup(const std::string& path);

// Whether processes live in the group (false once it is empty or gone).
bool cgroup_populated(const std::string& path);

// How many processes live in the group.
std::size_t cgroup_process_count(const std::string& path);

// Ends what is left in the group, waits (a second at most) for it to empty and removes it;
// false when it could not be removed.
bool remove_cgroup(const std::string& path);

}  // namespace kelvra::platform::internal
