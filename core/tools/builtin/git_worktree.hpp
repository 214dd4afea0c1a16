// The "git_worktree" tool: creates, lists and removes the git worktrees of the workspace's
// repository and reports the state of the current one, by running the real `git` in the
// workspace directory.
//
// Model text never becomes a git option: a branch, base or path that begins with "-" is refused,
// and "--" separates options from operands in every command line that carries such a value.
// git's standard input is /dev/null, so a git that wants to prompt sees end of file.
//
// git starts no program the repository or its submodules name: every run is given settings
// that turn off the file-system monitor, hooks, signature checks and submodule recursion; no
// transport is allowed (GIT_ALLOW_PROTOCOL set and empty, which no configuration overrides)
// and a missing object fails the run instead of being fetched; `status` ignores submodules on
// its command line, over any `.gitmodules`; and a run that checks out or compares files is
// given, on its command line, every content filter turned off that the configuration defines
// or an attributes file of that tree names (an attributes file picks the filter, the
// configuration its command), so that a configuration written while the call runs starts none.
//
// create checks out the tree it judged: it resolves the tree first, judges every name of it
// where the worktree writes it (for writing and reading) and where it stands in the
// repository's own checkout (for reading), refuses the whole call when a rule keeps one, then
// makes the worktree without files and writes that very tree into it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/tools/types.hpp"

namespace kelvra::core::tools::builtin {

namespace git_worktree {

// Runs `git` with exactly `args` in `dir` and waits for it, every filter the configuration
// defines turned off. Exit status 0 is a success whose
// content is stdout followed by stderr; any other status is a failure whose content is stderr
// trimmed (stdout trimmed when stderr is empty). An error value "Failed to execute git: ..." when
// git cannot be started or the wait was cancelled.
platform::Result<ToolOutput> run_git(const std::filesystem::path& dir,
                                     const std::vector<std::string>& args,
                                     const platform::CancellationToken& cancel);

// True when git runs in `dir` and finds a repository there (`git rev-parse --git-common-dir`).
bool is_git_repo(const std::filesystem::path& dir, const platform::CancellationToken& cancel);

}  // namespace git_worktree

class GitWorktreeTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  platform::json::Value parameters() const override;
  platform::Result<ToolOutput> execute(const platform::json::Value& args, const ToolContext& ctx,
                                       const platform::CancellationToken& cancel) override;
  // Every git command line a call may run, as "git <arguments>" (without the settings every
  // run is given), a tree's object written as the name it was resolved from: a call is judged
  // as a bash call of each.
  std::vector<std::string> commands_started(const platform::json::Value& args) const override;
  // create's and remove's path: the folder made or removed, judged as written.
  std::vector<permissions::CallPath> other_paths(const platform::json::Value& args) const override;

  // The subcommands, given the workspace directory (create: the call's context, whose rules
  // judge what it writes), the repository's common folder (which create finds itself) and the
  // call's arguments.
  platform::Result<ToolOutput> create(const ToolContext& ctx, const platform::json::Value& args,
                                      const platform::CancellationToken& cancel);
  platform::Result<ToolOutput> list(const std::filesystem::path& workspace,
                                    const platform::CancellationToken& cancel);
  platform::Result<ToolOutput> remove(const std::filesystem::path& workspace,
                                      const std::filesystem::path& common,
                                      const platform::json::Value& args,
                                      const platform::CancellationToken& cancel);
  platform::Result<ToolOutput> status(const std::filesystem::path& workspace,
                                      const std::filesystem::path& common,
                                      const platform::CancellationToken& cancel);
};

}  // namespace kelvra::core::tools::builtin
