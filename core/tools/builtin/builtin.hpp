// The built-in tool set every tool registry starts with, and its registration.
//
// The set and its order are fixed: read, write, edit, patch, bash, grep, glob, ls, web_fetch,
// git_worktree, then batch (which holds a handle to the registry it runs tools of). Every one is
// recorded as built-in, so no later tool can take its name. ToolExecutor's constructor calls both
// functions on its fresh registry. The built-in web_search reads the search settings of the
// configuration, a module above this one, so session assembly registers it beside these.
#pragma once

#include <memory>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

// One new instance of each built-in tool other than batch, in registration order.
std::vector<std::shared_ptr<Tool>> builtin_tools();

// Registers builtin_tools() into `registry`, in their order.
void register_builtins(ToolRegistry& registry);

// Registers the batch tool, which keeps `registry` to run its inner calls.
void register_batch(const std::shared_ptr<ToolRegistry>& registry);

}  // namespace kelvra::core::tools::builtin
