#include "core/tools/builtin/builtin.hpp"

#include "core/tools/builtin/bash.hpp"
#include "core/tools/builtin/batch.hpp"
#include "core/tools/builtin/edit.hpp"
#include "core/tools/builtin/git_worktree.hpp"
#include "core/tools/builtin/glob_tool.hpp"
#include "core/tools/builtin/grep.hpp"
#include "core/tools/builtin/ls.hpp"
#include "core/tools/builtin/patch.hpp"
#include "core/tools/builtin/read.hpp"
#include "core/tools/builtin/write.hpp"

namespace kelvra::core::tools::builtin {

std::vector<std::shared_ptr<Tool>> builtin_tools() {
  // The one ordered list of the built-in set. Each tool still to come is added at its place as
  // one line by the module that implements it: bash after patch, grep after bash, web_fetch and
  // web_search after ls, git_worktree last.
  return {
      std::make_shared<ReadTool>(),
      std::make_shared<WriteTool>(),
      std::make_shared<EditTool>(),
      std::make_shared<PatchTool>(),
      std::make_shared<BashTool>(),
      std::make_shared<GrepTool>(),
      std::make_shared<GlobTool>(),
      std::make_shared<LsTool>(),
      // web_fetch
      // web_search
      std::make_shared<GitWorktreeTool>(),
  };
}

void register_builtins(ToolRegistry& registry) {
  for (auto& tool : builtin_tools()) registry.register_builtin(std::move(tool));
}

void register_batch(const std::shared_ptr<ToolRegistry>& registry) {
  registry->register_builtin(std::make_shared<BatchTool>(registry));
}

}  // namespace kelvra::core::tools::builtin
