// What a host that is gone left in the engine's cgroup folder: the groups of its command trees
// (kCommandGroupPrefix, then the owner's identity), with the processes still in them,
// and the supervisors that kept them, which stay outside their groups and were re-parented when
// the host ended (a host killed together with its supervisors leaves nobody to remove them).
//
//   internal::note_command_group();   // with each group made for a command
//
// The first command given a group sweeps the folder at once, on a thread of the pool; later ones
// keep a sweep due every kCgroupSweepEvery while commands run. A sweep touches only groups of
// this name whose owner is provably gone (named in this process's PID namespace, and no process
// of that pid, or one with another start time; never a group of another namespace), and
// the supervisors naming them: it kills those, stopped or not, ends what the groups and the
// groups below them hold, and removes them, deepest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace kelvra::platform::internal {

inline constexpr std::chrono::seconds kCgroupSweepEvery{60};

// Sweeps `base` now, on the calling thread; how many groups it removed.
std::size_t sweep_groups_of_gone_hosts(const std::string& base);

// Notes that a command was given a group: sweeps command_cgroup_base() once at the first call
// and then every kCgroupSweepEvery while calls go on coming.
void note_command_group();

// Sweeps that have ended (for tests).
std::size_t cgroup_sweeps();

}  // namespace kelvra::platform::internal
