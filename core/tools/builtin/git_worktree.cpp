#include "core/tools/builtin/git_worktree.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/tools/args.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lines as the file tools split them: "\n" ends a line, a "\r" before it is dropped, and text
// after the last "\n" is a last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// A value that git would read as an option.
std::optional<ToolOutput> refuse_option_like(const char* what, const std::string& value) {
  if (!value.empty() && value.front() == '-') {
    return ToolOutput::error(std::string(what) + " must not begin with '-': " + value);
  }
  return std::nullopt;
}

// The git runs of the tool. Leaked: the tool runs on the pool while the exit handlers run.
using Args = std::vector<std::string>;
const Args& kIsRepo = *new Args{"rev-parse", "--git-dir"};
const Args& kListConfig = *new Args{"config", "--null", "--name-only", "--list"};
const Args& kList = *new Args{"worktree", "list", "--porcelain"};
const std::vector<Args>& kStatus =
    *new std::vector<Args>{{"rev-parse", "--abbrev-ref", "HEAD"},
                           {"rev-parse", "--git-dir"},
                           {"log", "--oneline", "-1", "--no-decorate"},
                           {"status", "--porcelain", "--short"}};

// Settings given to every git run, over whatever the repository's own configuration says: a
// workspace may carry a .git/config (or include one) naming programs that git would start
// (a file-system monitor, hooks, a signature checker, a transport), and none of them runs.
constexpr const char* kFixedSettings[] = {
    "core.fsmonitor=false",
    "core.hooksPath=/dev/null",
    "log.showSignature=false",
    "submodule.recurse=false",
    "diff.ignoreSubmodules=all",
    "protocol.allow=never",
    "gc.auto=0",
    "maintenance.auto=false",
};

// A setting given to one git run, beside the fixed ones: a key and its value.
using Setting = std::pair<std::string, std::string>;

platform::ProcessSpec git_spec(const fs::path& dir, const std::vector<Setting>& settings,
                               const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = "git";
  for (const char* setting : kFixedSettings) {
    spec.args.emplace_back("-c");
    spec.args.emplace_back(setting);
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = dir.string();
  spec.stdin_mode = platform::StdinMode::kNull;
  // Nothing waits on a terminal, and no pager is started.
  spec.env["GIT_TERMINAL_PROMPT"] = "0";
  spec.env["GIT_PAGER"] = "cat";
  // The other settings go by the environment, each key apart from its value: a name from the
  // configuration may hold "=" or any byte. The count replaces any the host set.
  spec.env["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    spec.env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    spec.env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  return spec;
}

// The settings that turn off each content filter the configuration in `dir` defines (read with
// git's own reader, includes followed): a .gitattributes file names the filter, the
// configuration its commands, and an empty command is no filter. Fails when the configuration
// cannot be read: git is then not run at all.
platform::Result<std::vector<Setting>> filters_off(const fs::path& dir,
                                                   const platform::CancellationToken& cancel) {
  platform::ProcessSpec spec = git_spec(dir, {}, kListConfig);
  spec.raw_stdout = true;  // the names as git wrote them, bytes and all
  std::string names_text;
  platform::Result<platform::ProcessResult> listed = platform::run_process(
      spec, cancel, [&](std::string chunk) { names_text += chunk; }, [](std::string) {});
  if (!listed.ok()) return listed.error();
  if (listed->cancelled) return platform::Error(platform::ErrorKind::kCancelled, "Cancelled");
  if (!listed->success()) {
    return platform::Error("the repository's configuration could not be read");
  }
  std::vector<Setting> out;
  std::vector<std::string> seen;
  std::string_view names = names_text;
  while (!names.empty()) {
    const size_t end = names.find('\0');
    const std::string_view name = names.substr(0, end);
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    // "filter.<driver>.<key>", the driver's name possibly holding dots itself; git writes the
    // section and the key in lower case.
    constexpr std::string_view kSection = "filter.";
    if (!name.starts_with(kSection)) continue;
    const size_t last = name.rfind('.');
    if (last <= kSection.size()) continue;
    const std::string driver(name.substr(kSection.size(), last - kSection.size()));
    if (std::find(seen.begin(), seen.end(), driver) != seen.end()) continue;
    seen.push_back(driver);
    for (const char* key : {".clean", ".smudge", ".process"}) {
      out.emplace_back("filter." + driver + key, std::string());
    }
    out.emplace_back("filter." + driver + ".required", "false");
  }
  return out;
}

}  // namespace

namespace git_worktree {

platform::Result<ToolOutput> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                     const platform::CancellationToken& cancel) {
  platform::Result<std::vector<Setting>> settings = filters_off(dir, cancel);
  if (!settings.ok()) {
    if (settings.error().is(platform::ErrorKind::kCancelled)) {
      return platform::Error(platform::ErrorKind::kCancelled, "Failed to execute git: Cancelled");
    }
    return platform::Error(settings.error().kind(),
                           "Failed to execute git: " + settings.error().display());
  }
  platform::Result<platform::ProcessOutput> out =
      platform::run_process_collect(git_spec(dir, *settings, args), cancel);
  if (!out.ok()) {
    return platform::Error(out.error().kind(), "Failed to execute git: " + out.error().display());
  }
  if (out->result.cancelled) {
    return platform::Error(platform::ErrorKind::kCancelled, "Failed to execute git: Cancelled");
  }
  // The process layer already decoded both streams lossily.
  if (out->result.success()) {
    return ToolOutput::ok(out->stdout_text + out->stderr_text);
  }
  return ToolOutput::error(out->stderr_text.empty()
                               ? std::string(platform::trim_ascii(out->stdout_text))
                               : std::string(platform::trim_ascii(out->stderr_text)));
}

bool is_git_repo(const fs::path& dir, const platform::CancellationToken& cancel) {
  platform::Result<platform::ProcessResult> ran =
      platform::run_process(git_spec(dir, {}, kIsRepo), cancel, [](std::string) {}, nullptr);
  return ran.ok() && ran->success();
}

}  // namespace git_worktree

namespace {

// A word as a shell reads it back: quoted when it holds anything but plain characters.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-_./=:@+,%").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string git_line(const std::vector<std::string>& args) {
  std::string line = "git";
  for (const std::string& a : args) {
    line.push_back(' ');
    line.append(shell_word(a));
  }
  return line;
}

// create's git arguments, with `path_text` for the worktree's path.
std::vector<std::string> create_args(const platform::json::Value& args, const std::string& branch,
                                     const std::string& path_text) {
  const std::string* base_arg = internal::string_member(*args, "base");
  const std::string base = base_arg != nullptr ? *base_arg : "HEAD";
  const json* new_branch_arg = internal::arg_member(*args, "new_branch");
  const bool new_branch = !(new_branch_arg != nullptr && *new_branch_arg == false);
  if (new_branch) return {"worktree", "add", "-b", branch, "--", path_text, base};
  return {"worktree", "add", "--", path_text, branch};
}

std::vector<std::string> remove_args(const platform::json::Value& args, const std::string& path) {
  const json* force_arg = internal::arg_member(*args, "force");
  const bool force = force_arg != nullptr && *force_arg == true;
  std::vector<std::string> git_args = {"worktree", "remove"};
  if (force) git_args.push_back("--force");
  git_args.push_back("--");
  git_args.push_back(path);
  return git_args;
}

// Where create puts the worktree: the path given, in the workspace, or beside the workspace,
// named after it and the branch.
fs::path worktree_path(const fs::path& workspace, const std::string& branch,
                       const std::string* path) {
  if (path != nullptr) return workspace / fs::path(*path);
  std::string last = platform::utf8_lossy(workspace.filename().string());
  if (last.empty()) last = "repo";
  const fs::path parent = workspace.has_parent_path() && workspace.parent_path() != workspace
                              ? workspace.parent_path()
                              : workspace;
  return parent / (last + "-" + branch);
}

}  // namespace

std::vector<std::string> GitWorktreeTool::commands_started(
    const platform::json::Value& args) const {
  std::vector<std::string> lines = {git_line(kIsRepo)};
  const std::string* command = internal::string_member(*args, "command");
  if (command == nullptr) return lines;
  std::vector<std::vector<std::string>> runs;
  if (*command == "create") {
    const std::string* branch = internal::string_member(*args, "branch");
    if (branch == nullptr) return lines;
    const std::string* path = internal::string_member(*args, "path");
    // Without a path the worktree goes beside the workspace, named after it and the branch.
    runs.push_back(create_args(args, *branch, path != nullptr ? *path : "../*-" + *branch));
  } else if (*command == "list") {
    runs.push_back(kList);
  } else if (*command == "remove") {
    const std::string* path = internal::string_member(*args, "path");
    if (path == nullptr) return lines;
    runs.push_back(remove_args(args, *path));
  } else if (*command == "status") {
    runs = kStatus;
  }
  for (const auto& run : runs) {
    lines.push_back(git_line(kListConfig));
    lines.push_back(git_line(run));
  }
  return lines;
}

std::vector<permissions::CallPath> GitWorktreeTool::other_paths(
    const platform::json::Value& args) const {
  const std::string* command = internal::string_member(*args, "command");
  if (command == nullptr || (*command != "create" && *command != "remove")) return {};
  const std::string* path = internal::string_member(*args, "path");
  if (path == nullptr) return {};
  return {permissions::CallPath{PathAccess::kWrite, *path}};
}

std::string GitWorktreeTool::name() const { return "git_worktree"; }

std::string GitWorktreeTool::description() const {
  return "Manage git worktrees for isolated parallel work. Subcommands: create (new worktree on a "
         "branch), list (show all worktrees), remove (delete a worktree), status (show current "
         "worktree info).";
}

platform::json::Value GitWorktreeTool::parameters() const {
  auto prop = [](const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
  };
  json command = prop("string",
                      "Required. Subcommand to execute. Use exactly one of: create, list, remove, "
                      "status.");
  command["enum"] = json::array({"create", "list", "remove", "status"});
  return json{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"command", command},
        {"branch", prop("string", "Branch name. Required only when command='create'.")},
        {"path", prop("string", "Worktree path. Used for create and remove.")},
        {"new_branch",
         prop("boolean", "Optional. Create a new branch when command='create'. Default: true.")},
        {"base", prop("string",
                      "Optional. Base ref for a new branch when command='create'. Default: HEAD.")},
        {"force", prop("boolean", "Optional. Force remove even if dirty when command='remove'.")}}},
      {"required", json::array({"command"})},
      {"examples",
       json::array(
           {json{{"command", "list"}},
            json{{"command", "create"},
                 {"branch", "feature/test"},
                 {"path", "../repo-feature-test"},
                 {"new_branch", true},
                 {"base", "HEAD"}},
            json{{"command", "remove"}, {"path", "../repo-feature-test"}, {"force", true}}})},
  };
}

platform::Result<ToolOutput> GitWorktreeTool::execute(const platform::json::Value& args,
                                                      const ToolContext& ctx,
                                                      const platform::CancellationToken& cancel) {
  const std::string* command = internal::string_member(*args, "command");
  if (command == nullptr) return ToolOutput::error("command parameter is required");
  if (!git_worktree::is_git_repo(ctx.workspace, cancel)) {
    return ToolOutput::error("Not a git repository: " + ctx.workspace.string());
  }
  if (*command == "create") {
    // The folder made beside the workspace when no path is given is judged at its place too
    // (a given path was judged with the call).
    const std::string* branch = internal::string_member(*args, "branch");
    if (branch != nullptr && internal::string_member(*args, "path") == nullptr) {
      permissions::HeldPath made;
      made.access = PathAccess::kWrite;
      made.place = worktree_path(ctx.workspace, *branch, nullptr).string();
      made.named = made.place;
      if (auto refusal = ctx.held_refusal(name(), made)) return ToolOutput::error(*refusal);
    }
    return create(ctx.workspace, args, cancel);
  }
  if (*command == "list") return list(ctx.workspace, cancel);
  if (*command == "remove") return remove(ctx.workspace, args, cancel);
  if (*command == "status") return status(ctx.workspace, cancel);
  return ToolOutput::error("Unknown subcommand: " + *command +
                           ". Use: create, list, remove, status");
}

platform::Result<ToolOutput> GitWorktreeTool::create(const fs::path& workspace,
                                                     const platform::json::Value& args,
                                                     const platform::CancellationToken& cancel) {
  const std::string* branch = internal::string_member(*args, "branch");
  if (branch == nullptr) return ToolOutput::error("branch parameter is required for create");
  const std::string* path_arg = internal::string_member(*args, "path");
  const std::string* base_arg = internal::string_member(*args, "base");
  const std::string base = base_arg != nullptr ? *base_arg : "HEAD";
  const json* new_branch_arg = internal::arg_member(*args, "new_branch");
  const bool new_branch = !(new_branch_arg != nullptr && *new_branch_arg == false);

  if (auto refused = refuse_option_like("branch", *branch)) return *refused;
  if (path_arg != nullptr) {
    if (auto refused = refuse_option_like("path", *path_arg)) return *refused;
  }
  if (new_branch) {
    if (auto refused = refuse_option_like("base", base)) return *refused;
  }

  const std::string path_text = worktree_path(workspace, *branch, path_arg).string();

  KELVRA_ASSIGN_OR_RETURN(
      ToolOutput out,
      git_worktree::run_git(workspace, create_args(args, *branch, path_text), cancel));
  if (!out.success) return out;
  return ToolOutput::ok("Created worktree at: " + path_text + "\nBranch: " + *branch + "\n" +
                        out.content)
      .with_metadata(json{{"branch", *branch}, {"path", path_text}});
}

platform::Result<ToolOutput> GitWorktreeTool::list(const fs::path& workspace,
                                                   const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(ToolOutput out, git_worktree::run_git(workspace, kList, cancel));
  if (!out.success) return out;

  std::vector<std::string> rows;
  std::string path;
  std::string branch;
  bool bare = false;
  auto finish = [&] {
    if (path.empty()) return;
    if (bare) {
      rows.push_back("  " + path + "  (bare)");
    } else if (!branch.empty()) {
      rows.push_back("  " + path + "  [" + branch + "]");
    } else {
      rows.push_back("  " + path);
    }
  };
  constexpr std::string_view kWorktree = "worktree ";
  constexpr std::string_view kBranch = "branch refs/heads/";
  for (std::string_view line : split_lines(out.content)) {
    if (line.starts_with(kWorktree)) {
      finish();
      path = std::string(line.substr(kWorktree.size()));
      branch.clear();
      bare = false;
    } else if (line.starts_with(kBranch)) {
      branch = std::string(line.substr(kBranch.size()));
    } else if (line == "bare") {
      bare = true;
    } else if (line == "detached") {
      branch = "(detached HEAD)";
    }
  }
  finish();

  if (rows.empty()) return ToolOutput::ok("No worktrees found.");
  std::string text = "Worktrees (" + std::to_string(rows.size()) + "):\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += rows[i];
  }
  const auto count = rows.size();
  return ToolOutput::ok(std::move(text)).with_metadata(json{{"count", count}});
}

platform::Result<ToolOutput> GitWorktreeTool::remove(const fs::path& workspace,
                                                     const platform::json::Value& args,
                                                     const platform::CancellationToken& cancel) {
  const std::string* path = internal::string_member(*args, "path");
  if (path == nullptr) return ToolOutput::error("path parameter is required for remove");
  if (auto refused = refuse_option_like("path", *path)) return *refused;
  return git_worktree::run_git(workspace, remove_args(args, *path), cancel);
}

platform::Result<ToolOutput> GitWorktreeTool::status(const fs::path& workspace,
                                                     const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(ToolOutput branch_out,
                          git_worktree::run_git(workspace, kStatus[0], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput git_dir_out,
                          git_worktree::run_git(workspace, kStatus[1], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput log_out, git_worktree::run_git(workspace, kStatus[2], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput status_out,
                          git_worktree::run_git(workspace, kStatus[3], cancel));

  const std::string branch(platform::trim_ascii(branch_out.content));
  const bool linked =
      platform::trim_ascii(git_dir_out.content).find(".git/worktrees") != std::string_view::npos;
  const std::string commit(platform::trim_ascii(log_out.content));
  int64_t dirty = 0;
  for (std::string_view line : split_lines(status_out.content)) {
    if (!line.empty()) ++dirty;
  }
  const std::string state =
      dirty > 0 ? std::to_string(dirty) + " uncommitted change(s)" : std::string("clean");
  std::string text = "Workspace: " + workspace.string() + "\nBranch:    " + branch +
                     "\nCommit:    " + commit + "\nStatus:    " + state +
                     "\nWorktree:  " + (linked ? "yes (linked)" : "no (main)");
  return ToolOutput::ok(std::move(text))
      .with_metadata(json{{"branch", branch}, {"is_worktree", linked}, {"dirty_count", dirty}});
}

}  // namespace kelvra::core::tools::builtin
