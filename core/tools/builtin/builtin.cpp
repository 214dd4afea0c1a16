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
#include "core/tools/builtin/web_fetch.hpp"
#include "core/tools/builtin/write.hpp"

namespace kelvra::core::tools::builtin {

std::vector<std::shared_ptr<Tool>> builtin_tools() {
  // The one ordered list of the built-in set. Each tool still to come is added at its place, as
  // one line, by the module that implements it.
  std::vector<std::shared_ptr<Tool>> tools;
  tools.push_back(std::make_shared<ReadTool>());
  tools.push_back(std::make_shared<WriteTool>());
  tools.push_back(std::make_shared<EditTool>());
  tools.push_back(std::make_shared<PatchTool>());
  tools.push_back(std::make_shared<BashTool>());
  tools.push_back(std::make_shared<GrepTool>());
  tools.push_back(std::make_shared<GlobTool>());
  tools.push_back(std::make_shared<LsTool>());
  tools.push_back(std::make_shared<WebFetchTool>());
  // web_search comes from session assembly: it reads the search settings, which stand above.
  tools.push_back(std::make_shared<GitWorktreeTool>());
  return tools;
}

void register_builtins(ToolRegistry& registry) {
  for (auto& tool : builtin_tools()) registry.register_builtin(std::move(tool));
}

void register_batch(const std::shared_ptr<ToolRegistry>& registry) {
  registry->register_builtin(std::make_shared<BatchTool>(registry));
}

}  // namespace kelvra::core::tools::builtin
