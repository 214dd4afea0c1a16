// The process layer's one keeper thread: it keeps what commands of a ProcessScope left running
// in the background once their handles are gone, and removes the control groups of command
// trees that have ended (see process.hpp and the keeper in kept_trees.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/process.hpp"

namespace kelvra::platform::internal {

// A supervisor kept, and the scope it belongs to (null once that has ended).
struct KeptTree {
  pid_t supervisor = -1;
  std::string cgroup;
  const ProcessScope* scope = nullptr;
  std::size_t max_processes = ProcessScope::kDefaultMaxProcesses;
  // The processes each count found in the tree, with their start times: those that moved out
  // of its group, or whose parent chain no longer reaches the supervisor, are ended with the
  // tree all the same, and so is what they started.
  std::map<pid_t, uint64_t> seen;
};

// Hands the tree to the keeper, which takes the supervisor's pidfd; false (pidfd untouched) when
// there is no keeper or it cannot watch the pidfd.
bool keep_tree(KeptTree tree, int pidfd);

// Kills every kept tree of `scope`; with `forget`, the scope is going away and nothing of it
// stays. Nothing to do when no tree was ever kept.
void end_kept_trees(const ProcessScope* scope, bool forget);

// Why the kept trees of `scope` were ended without being asked, once; "" when they were not.
std::string take_kept_trees_notice(const ProcessScope* scope);

// The control group of a command tree that has ended (its supervisor reaped) goes to the keeper,
// which kills what is left in it and removes it; here when there is no keeper. "" is ignored.
void retire_cgroup(std::string cgroup);

}  // namespace kelvra::platform::internal
