#include "core/tools/builtin/git_worktree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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
// Succeeds inside a repository, printing the folder its common files (configuration, objects,
// info/attributes) stand in.
const Args& kIsRepo = *new Args{"rev-parse", "--git-common-dir"};
// Each setting as "<name>\n<value>\0", or "<name>\0" without a value.
const Args& kListConfig = *new Args{"config", "--null", "--list"};
const Args& kList = *new Args{"worktree", "list", "--porcelain"};
// The index's entries, each "<mode> <object> <stage>\t<path>\0", the whole repository's from
// wherever the workspace stands in it (paths relative to the workspace).
const Args& kListIndex = *new Args{"ls-files", "-z", "-s", "--", ":/"};
// Objects by name on standard input, each answered "<object> <type> <size>\n<bytes>\n".
const Args& kCatObjects = *new Args{"cat-file", "--batch"};
const std::vector<Args>& kStatus =
    *new std::vector<Args>{{"rev-parse", "--abbrev-ref", "HEAD"},
                           {"rev-parse", "--git-dir"},
                           {"log", "--oneline", "-1", "--no-decorate"},
                           {"status", "--porcelain", "--short", "--ignore-submodules=all"}};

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

// Bounds on what the tool reads from git and from the tree to find the filters to turn off.
constexpr size_t kMaxGitOutputBytes = size_t{128} << 20;
constexpr size_t kMaxAttributesBytes = size_t{8} << 20;
constexpr size_t kMaxDrivers = 1024;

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
  // No transport at all, whatever the configuration allows: git reads `protocol.<name>.allow`
  // before `protocol.allow`, and a repository may allow its own. Set and empty, the variable
  // allows none, for this git and every git it starts.
  spec.env["GIT_ALLOW_PROTOCOL"] = "";
  // Nor does a missing object start a fetch from a promisor remote: the call fails instead.
  spec.env["GIT_NO_LAZY_FETCH"] = "1";
  // The other settings go by the environment, each key apart from its value: a name from the
  // configuration may hold "=" or any byte. The count replaces any the host set.
  spec.env["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (size_t i = 0; i < settings.size(); ++i) {
    spec.env["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    spec.env["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  return spec;
}

// What a git run wrote: whether it exited 0, its standard output as bytes, its standard error
// as text.
struct GitRun {
  bool ok = false;
  std::string out;
  std::string err;
};

// Runs git for what it prints, bounded: more than kMaxGitOutputBytes ends the run and fails.
platform::Result<GitRun> git_bytes(const fs::path& dir, const std::vector<Setting>& settings,
                                   const std::vector<std::string>& args,
                                   std::optional<std::string> input,
                                   const platform::CancellationToken& cancel) {
  platform::ProcessSpec spec = git_spec(dir, settings, args);
  spec.raw_stdout = true;  // names as git wrote them, bytes and all
  spec.raw_stderr = true;
  spec.stdin_data = std::move(input);
  const platform::CancellationToken stop = cancel.child_token();
  GitRun run;
  bool too_long = false;
  auto keep = [&](std::string& into, std::string chunk) {
    if (into.size() + chunk.size() > kMaxGitOutputBytes) {
      too_long = true;
      stop.cancel();
      return;
    }
    into += chunk;
  };
  platform::Result<platform::ProcessResult> ran = platform::run_process(
      spec, stop, [&](std::string chunk) { keep(run.out, std::move(chunk)); },
      [&](std::string chunk) { keep(run.err, std::move(chunk)); });
  if (!ran.ok()) return ran.error();
  if (too_long) {
    return platform::Error("git wrote more than " + std::to_string(kMaxGitOutputBytes >> 20) +
                           " MiB");
  }
  if (ran->cancelled) return platform::Error(platform::ErrorKind::kCancelled, "Cancelled");
  run.ok = ran->success();
  run.err = platform::utf8_lossy(run.err);
  return run;
}

// The field at the front of `text`, git's "-z" output, taken off it with the NUL ending it.
std::string_view next_field(std::string_view& text) {
  const size_t end = text.find('\0');
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return field;
}

// git's complaint about a run that failed.
std::string complaint(const GitRun& run) {
  const std::string_view err = platform::trim_ascii(run.err);
  if (!err.empty()) return std::string(err);
  return platform::utf8_lossy(platform::trim_ascii(run.out));
}

// Reads the attributes file `path`, through a link at its end only when `follow` (git follows
// none in a tree); nothing when there is none, or it is not a regular file.
platform::Result<std::optional<std::string>> read_attributes(const fs::path& path,
                                                             bool follow = false) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::optional<std::string>();
  struct stat st {};
  std::string text;
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > kMaxAttributesBytes) {
    ::close(fd);
    return platform::Error("the attributes file " + platform::utf8_lossy(path.string()) +
                           " is larger than " + std::to_string(kMaxAttributesBytes >> 20) + " MiB");
  }
  char buf[16384];
  while (regular) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxAttributesBytes) {
      ::close(fd);
      return platform::Error("the attributes file " + platform::utf8_lossy(path.string()) +
                             " is larger than " + std::to_string(kMaxAttributesBytes >> 20) +
                             " MiB");
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!regular) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// The attributes file git reads beside the tree's: the one core.attributesFile names (`~/`
// standing for the home folder, a relative path for one below `dir`), else the user's default.
// "/dev/null" when there is none.
platform::Result<fs::path> global_attributes(const fs::path& dir,
                                             const std::optional<std::string>& setting) {
  const char* home = std::getenv("HOME");
  if (setting) {
    if (setting->empty()) return fs::path("/dev/null");
    if (setting->starts_with("~/")) {
      if (home == nullptr || *home == '\0') return fs::path("/dev/null");
      return fs::path(home) / setting->substr(2);
    }
    if (setting->front() == '~') {
      return platform::Error("core.attributesFile names another user's folder: " +
                             platform::utf8_lossy(*setting));
    }
    return dir / *setting;
  }
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "git" / "attributes";
  if (home != nullptr && *home != '\0') return fs::path(home) / ".config" / "git" / "attributes";
  return fs::path("/dev/null");
}

// The content filters to turn off for a call's runs: every driver the configuration defines
// and every driver an attributes file of the tree a run looks at names. A run that checks out
// or compares files picks its filters from the attributes and their commands from the
// configuration as it reads them then; a filter turned off on the command line stays off
// whatever the configuration says by then, so the drivers are found from what names them.
class FilterDrivers {
 public:
  // The drivers the configuration in `dir` defines (read with git's own reader, includes
  // followed), and those named by the attributes files that are not in a tree: the
  // repository's own info/attributes in `common` (its common folder), the one
  // core.attributesFile names (pinned on the command line, so that a configuration written
  // later does not point git at another) and the system's. Fails when the configuration cannot
  // be read: git is then not run at all.
  platform::Status add_configured(const fs::path& dir, const fs::path& common,
                                  const platform::CancellationToken& cancel) {
    KELVRA_ASSIGN_OR_RETURN(GitRun listed, git_bytes(dir, {}, kListConfig, std::nullopt, cancel));
    if (!listed.ok) return platform::Error("the repository's configuration could not be read");
    std::optional<std::string> attributes_file;
    std::string_view entries = listed.out;
    while (!entries.empty()) {
      const std::string_view entry = next_field(entries);
      const size_t nl = entry.find('\n');
      const std::string_view name = entry.substr(0, nl);
      // git writes the section and the key in lower case; the last setting wins.
      if (name == "core.attributesfile") {
        attributes_file =
            nl == std::string_view::npos ? std::string() : std::string(entry.substr(nl + 1));
        continue;
      }
      // "filter.<driver>.<key>", the driver's name possibly holding dots itself.
      constexpr std::string_view kSection = "filter.";
      if (!name.starts_with(kSection)) continue;
      const size_t last = name.rfind('.');
      if (last <= kSection.size()) continue;
      KELVRA_RETURN_IF_ERROR(add(name.substr(kSection.size(), last - kSection.size())));
    }
    KELVRA_ASSIGN_OR_RETURN(const fs::path global, global_attributes(dir, attributes_file));
    settings_.emplace_back("core.attributesFile", global.string());
    for (const fs::path& file :
         {common / "info" / "attributes", global, fs::path("/etc/gitattributes")}) {
      KELVRA_ASSIGN_OR_RETURN(std::optional<std::string> text, read_attributes(file, true));
      if (text) KELVRA_RETURN_IF_ERROR(add_named(*text));
    }
    return platform::ok_status();
  }

  // Every driver an attributes file's text names, macros' included: each "filter=<name>",
  // <name> running to the next blank. Read wider than git reads it (the text may sit inside a
  // pattern), which only turns off a filter more.
  platform::Status add_named(std::string_view text) {
    constexpr std::string_view kKey = "filter=";
    for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at)) {
      at += kKey.size();
      const size_t end = text.find_first_of(std::string_view(" \t\r\n\0", 5), at);
      const std::string_view name =
          text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (!name.empty()) KELVRA_RETURN_IF_ERROR(add(name));
    }
    return platform::ok_status();
  }

  // The settings that turn each driver off: an empty command is no filter.
  const std::vector<Setting>& settings() const { return settings_; }

 private:
  platform::Status add(std::string_view driver) {
    if (std::find(seen_.begin(), seen_.end(), driver) != seen_.end()) return platform::ok_status();
    if (seen_.size() >= kMaxDrivers) {
      return platform::Error("the repository names more than " + std::to_string(kMaxDrivers) +
                             " content filters");
    }
    seen_.emplace_back(driver);
    const std::string d(driver);
    for (const char* key : {".clean", ".smudge", ".process"}) {
      settings_.emplace_back("filter." + d + key, std::string());
    }
    settings_.emplace_back("filter." + d + ".required", "false");
    return platform::ok_status();
  }

  std::vector<std::string> seen_;
  std::vector<Setting> settings_;
};

// Whether `path` ends in the name of an attributes file.
bool names_attributes(std::string_view path) {
  constexpr std::string_view kName = ".gitattributes";
  return path == kName || (path.ends_with(kName) && path[path.size() - kName.size() - 1] == '/');
}

// Adds the drivers named by the objects `ids` (attributes files as committed or staged), read
// in one run of git.
platform::Status add_named_objects(FilterDrivers& drivers, const fs::path& dir,
                                   const std::vector<std::string>& ids,
                                   const platform::CancellationToken& cancel) {
  if (ids.empty()) return platform::ok_status();
  std::string input;
  for (const std::string& id : ids) input.append(id).push_back('\n');
  KELVRA_ASSIGN_OR_RETURN(GitRun read,
                          git_bytes(dir, drivers.settings(), kCatObjects, input, cancel));
  if (!read.ok) return platform::Error("an attributes file could not be read: " + complaint(read));
  std::string_view out = read.out;
  for (size_t i = 0; i < ids.size(); ++i) {
    // "<object> <type> <size>\n<bytes>\n", or "<name> missing\n".
    const size_t eol = out.find('\n');
    if (eol == std::string_view::npos) break;
    const std::string_view head = out.substr(0, eol);
    out.remove_prefix(eol + 1);
    const size_t space = head.rfind(' ');
    size_t size = 0;
    const std::string_view digits = head.substr(space + 1);
    if (space == std::string_view::npos || head.ends_with(" missing") ||
        std::from_chars(digits.data(), digits.data() + digits.size(), size).ec != std::errc() ||
        size > out.size()) {
      return platform::Error("an attributes file could not be read: " + platform::utf8_lossy(head));
    }
    if (size > kMaxAttributesBytes) {
      return platform::Error("an attributes file is larger than " +
                             std::to_string(kMaxAttributesBytes >> 20) + " MiB");
    }
    KELVRA_RETURN_IF_ERROR(drivers.add_named(out.substr(0, size)));
    out.remove_prefix(std::min(out.size(), size + 1));
  }
  return platform::ok_status();
}

// The drivers the working tree in `dir` names for the files git compares there: the
// attributes file of every folder that holds a tracked file, as the tree has it, or as staged
// where the tree has none (git's own order when it reads the tree's files).
platform::Status add_named_in_worktree(FilterDrivers& drivers, const fs::path& dir,
                                       const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(GitRun listed,
                          git_bytes(dir, drivers.settings(), kListIndex, std::nullopt, cancel));
  if (!listed.ok) return platform::Error("the index could not be read: " + complaint(listed));
  // The folders of tracked files and every folder above them, the top of the tree ("") too.
  std::set<std::string, std::less<>> folders = {""};
  std::string_view last_folder;
  std::vector<std::pair<std::string, std::string>> staged;  // path, object
  std::string_view entries = listed.out;
  while (!entries.empty()) {
    const std::string_view entry = next_field(entries);
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view path = entry.substr(tab + 1);
    const size_t slash = path.rfind('/');
    std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    // git lists by path, so a folder's entries mostly come together.
    if (folder != last_folder) {
      last_folder = folder;
      while (!folder.empty() && folders.emplace(folder).second) {
        const size_t up = folder.substr(0, folder.size() - 1).rfind('/');
        folder = up == std::string_view::npos ? std::string_view() : folder.substr(0, up + 1);
      }
    }
    if (names_attributes(path)) {
      const std::string_view head = entry.substr(0, tab);
      const size_t first = head.find(' ');
      const size_t second = head.find(' ', first + 1);
      if (first != std::string_view::npos && second != std::string_view::npos) {
        staged.emplace_back(path, head.substr(first + 1, second - first - 1));
      }
    }
  }
  for (const std::string& folder : folders) {
    KELVRA_ASSIGN_OR_RETURN(std::optional<std::string> text,
                            read_attributes(dir / (folder + ".gitattributes")));
    if (text) KELVRA_RETURN_IF_ERROR(drivers.add_named(*text));
  }
  std::vector<std::string> missing;
  for (const auto& [path, id] : staged) {
    struct stat st {};
    if (::lstat((dir / path).c_str(), &st) != 0) missing.push_back(id);
  }
  return add_named_objects(drivers, dir, missing, cancel);
}

// Runs git with `settings` beside the fixed ones, as run_git tells.
platform::Result<ToolOutput> run_git_with(const fs::path& dir, const std::vector<Setting>& settings,
                                          const std::vector<std::string>& args,
                                          const platform::CancellationToken& cancel) {
  platform::Result<platform::ProcessOutput> out =
      platform::run_process_collect(git_spec(dir, settings, args), cancel);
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

// A failure to find the filters to turn off, as the call's error: git is then not run.
platform::Error not_run(const platform::Error& why) {
  if (why.is(platform::ErrorKind::kCancelled)) {
    return platform::Error(platform::ErrorKind::kCancelled, "Failed to execute git: Cancelled");
  }
  return platform::Error(why.kind(), "Failed to execute git: " + why.display());
}

// The common folder of the repository `dir` is in; nothing when it is in none.
std::optional<fs::path> common_dir(const fs::path& dir, const platform::CancellationToken& cancel) {
  platform::Result<GitRun> ran = git_bytes(dir, {}, kIsRepo, std::nullopt, cancel);
  if (!ran.ok() || !ran->ok) return std::nullopt;
  const std::string_view out = ran->out;
  const std::string_view line = out.substr(0, out.find('\n'));
  if (line.empty()) return std::nullopt;
  return (dir / fs::path(std::string(line))).lexically_normal();
}

}  // namespace

namespace git_worktree {

platform::Result<ToolOutput> run_git(const fs::path& dir, const std::vector<std::string>& args,
                                     const platform::CancellationToken& cancel) {
  const std::optional<fs::path> common = common_dir(dir, cancel);
  if (!common) return not_run(platform::Error("Not a git repository: " + dir.string()));
  FilterDrivers drivers;
  if (platform::Status found = drivers.add_configured(dir, *common, cancel); !found.ok()) {
    return not_run(found.error());
  }
  return run_git_with(dir, drivers.settings(), args, cancel);
}

bool is_git_repo(const fs::path& dir, const platform::CancellationToken& cancel) {
  return common_dir(dir, cancel).has_value();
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

// What create checks out and how: the tree is found first, judged, then written.
struct CreateRuns {
  bool new_branch = true;
  std::string rev;  // the base, or the branch checked out
  // The tree's names, one run each until one resolves: the first of them that git has.
  std::vector<std::string> trees;
  std::vector<std::string> add;  // the worktree, its HEAD and branch, without its files
};

CreateRuns create_runs(const platform::json::Value& args, const std::string& branch,
                       const std::string& path_text) {
  const std::string* base_arg = internal::string_member(*args, "base");
  const json* new_branch_arg = internal::arg_member(*args, "new_branch");
  CreateRuns runs;
  runs.new_branch = !(new_branch_arg != nullptr && *new_branch_arg == false);
  if (runs.new_branch) {
    runs.rev = base_arg != nullptr ? *base_arg : "HEAD";
    runs.trees = {runs.rev + "^{tree}"};
    runs.add = {"worktree", "add", "--no-checkout", "-b", branch, "--", path_text, runs.rev};
  } else {
    // git checks out the branch of that name when there is one, else what the name names.
    runs.rev = branch;
    runs.trees = {"refs/heads/" + branch + "^{tree}", branch + "^{tree}"};
    runs.add = {"worktree", "add", "--no-checkout", "--", path_text, branch};
  }
  return runs;
}

// Prints the repository's common folder (the first run only: it stands for the check that the
// workspace is in a repository), the way up to the top of its checkout, then the tree's object.
std::vector<std::string> resolve_args(const std::string& tree, bool first) {
  if (first) return {"rev-parse", "--git-common-dir", "--show-cdup", "--verify", "-q", tree};
  return {"rev-parse", "--show-cdup", "--verify", "-q", tree};
}
std::vector<std::string> tree_args(const std::string& tree) {
  return {"ls-tree", "-r", "-t", "-z", "--full-tree", tree};
}
std::vector<std::string> checkout_args(const std::string& tree) {
  return {"read-tree", "--reset", "-u", tree};
}
std::vector<std::string> discard_args(const std::string& path_text) {
  return {"worktree", "remove", "--force", "--", path_text};
}

bool forced(const platform::json::Value& args) {
  const json* force_arg = internal::arg_member(*args, "force");
  return force_arg != nullptr && *force_arg == true;
}

std::vector<std::string> remove_args(const platform::json::Value& args, const std::string& path) {
  std::vector<std::string> git_args = {"worktree", "remove"};
  if (forced(args)) git_args.push_back("--force");
  git_args.push_back("--");
  git_args.push_back(path);
  return git_args;
}

// `path` (absolute, normal) as a rule places it: relative to `workspace` when below it ("."
// for the workspace itself), else absolute.
std::string place_of(const fs::path& workspace, const fs::path& path) {
  const std::string& w = workspace.native();
  std::string p = path.native();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == w) return ".";
  if (p.size() > w.size() && p.starts_with(w) && (w == "/" || p[w.size()] == '/')) {
    return p.substr(w == "/" ? 1 : w.size() + 1);
  }
  return p;
}

// `name` below the place `folder`.
std::string below(const std::string& folder, std::string_view name) {
  if (folder == ".") return std::string(name);
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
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
  // The runs that find the filters a run looking at the tree picks.
  auto find_filters = [&] {
    for (const auto& run : {kListConfig, kListIndex, kCatObjects}) lines.push_back(git_line(run));
  };
  if (*command == "create") {
    const std::string* branch = internal::string_member(*args, "branch");
    if (branch == nullptr) return lines;
    const std::string* path = internal::string_member(*args, "path");
    // Without a path the worktree goes beside the workspace, named after it and the branch.
    const std::string path_text = path != nullptr ? *path : "../*-" + *branch;
    const CreateRuns runs = create_runs(args, *branch, path_text);
    // The tree's object stands where its name does here.
    // The first run finds the repository too.
    lines.clear();
    for (const std::string& tree : runs.trees) {
      lines.push_back(git_line(resolve_args(tree, lines.empty())));
    }
    lines.push_back(git_line(kListConfig));
    lines.push_back(git_line(tree_args(runs.trees.back())));
    lines.push_back(git_line(kCatObjects));
    lines.push_back(git_line(runs.add));
    lines.push_back(git_line(checkout_args(runs.trees.back())));
    lines.push_back(git_line(discard_args(path_text)));
  } else if (*command == "list") {
    lines.push_back(git_line(kList));
  } else if (*command == "remove") {
    const std::string* path = internal::string_member(*args, "path");
    if (path == nullptr) return lines;
    if (!forced(args)) find_filters();
    lines.push_back(git_line(remove_args(args, *path)));
  } else if (*command == "status") {
    find_filters();
    for (const auto& run : kStatus) lines.push_back(git_line(run));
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
    return create(ctx, args, cancel);
  }
  const std::optional<fs::path> common = common_dir(ctx.workspace, cancel);
  if (!common) return ToolOutput::error("Not a git repository: " + ctx.workspace.string());
  if (*command == "list") return list(ctx.workspace, cancel);
  if (*command == "remove") return remove(ctx.workspace, *common, args, cancel);
  if (*command == "status") return status(ctx.workspace, *common, cancel);
  return ToolOutput::error("Unknown subcommand: " + *command +
                           ". Use: create, list, remove, status");
}

platform::Result<ToolOutput> GitWorktreeTool::create(const ToolContext& ctx,
                                                     const platform::json::Value& args,
                                                     const platform::CancellationToken& cancel) {
  const fs::path& workspace = ctx.workspace;
  const std::string* branch = internal::string_member(*args, "branch");
  if (branch == nullptr) return ToolOutput::error("branch parameter is required for create");
  const std::string* path_arg = internal::string_member(*args, "path");
  if (auto refused = refuse_option_like("branch", *branch)) return *refused;
  if (path_arg != nullptr) {
    if (auto refused = refuse_option_like("path", *path_arg)) return *refused;
  }
  const std::string path_text = worktree_path(workspace, *branch, path_arg).string();
  const CreateRuns runs = create_runs(args, *branch, path_text);
  if (runs.new_branch) {
    if (auto refused = refuse_option_like("base", runs.rev)) return *refused;
  }

  // The tree to check out, by its object: what is judged is what is written, wherever the
  // name points by the time git writes it. Printed before it: the way from the workspace up to
  // the top of the repository's own checkout.
  std::optional<fs::path> common;
  std::string cdup;
  std::string tree;
  for (const std::string& name : runs.trees) {
    const bool first = !common.has_value();
    platform::Result<GitRun> resolved =
        git_bytes(workspace, {}, resolve_args(name, first), std::nullopt, cancel);
    if (!resolved.ok()) return not_run(resolved.error());
    std::string_view out = resolved->out;
    auto line = [&out] {
      const size_t nl = out.find('\n');
      const std::string_view text = out.substr(0, nl);
      out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
      return std::string(text);
    };
    if (first) {
      // Outside a repository git prints nothing and fails; with a name it does not know, it
      // fails after the folders.
      const std::string folder = line();
      if (folder.empty()) return ToolOutput::error("Not a git repository: " + workspace.string());
      common = (workspace / fs::path(folder)).lexically_normal();
    }
    cdup = line();
    tree = line();
    if (resolved->ok && !tree.empty()) break;
    tree.clear();
  }
  FilterDrivers drivers;
  if (platform::Status found = drivers.add_configured(workspace, *common, cancel); !found.ok()) {
    return not_run(found.error());
  }
  if (tree.empty()) return ToolOutput::error("fatal: invalid reference: " + runs.rev);
  platform::Result<GitRun> listed =
      git_bytes(workspace, drivers.settings(), tree_args(tree), std::nullopt, cancel);
  if (!listed.ok()) return not_run(listed.error());
  if (!listed->ok) return ToolOutput::error(complaint(*listed));

  // Every name of the tree is judged where the worktree writes it, for writing and reading,
  // and where it stands in the repository's own checkout, for reading: the checkout is a
  // copy of that file. A name a rule keeps refuses the whole call: a checkout that left files
  // out would be a worktree whose next commit deletes them.
  const bool judged = !ctx.read_guards.empty() || ctx.approval != nullptr;
  std::error_code ec;
  fs::path made = fs::weakly_canonical(fs::path(path_text), ec);
  if (ec) made = fs::path(path_text).lexically_normal();
  const std::string made_place = place_of(workspace, made);
  const std::string top_place =
      place_of(workspace, (workspace / (cdup.empty() ? "." : cdup)).lexically_normal());
  std::vector<std::string> attributes;
  std::string_view entries = listed->out;
  while (!entries.empty()) {
    const std::string_view entry = next_field(entries);
    // "<mode> <type> <object>\t<path>"
    const size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::string_view name = entry.substr(tab + 1);
    const std::string_view head = entry.substr(0, tab);
    if (names_attributes(name) && head.find(" blob ") != std::string_view::npos) {
      attributes.emplace_back(head.substr(head.rfind(' ') + 1));
    }
    if (!judged) continue;
    permissions::HeldPath held;
    held.place = below(made_place, name);
    held.named = held.place;
    for (const PathAccess access : {PathAccess::kWrite, PathAccess::kRead}) {
      held.access = access;
      if (auto refusal = ctx.held_refusal(this->name(), held)) {
        return ToolOutput::error(
            *refusal + " The tree of " + runs.rev + " holds " + platform::utf8_lossy(name) +
            ", which the worktree would write at " + platform::utf8_lossy(held.place) + ".");
      }
    }
    held.place = below(top_place, name);
    held.named = held.place;
    if (auto refusal = ctx.held_refusal(this->name(), held)) {
      return ToolOutput::error(*refusal + " The tree of " + runs.rev + " holds " +
                               platform::utf8_lossy(name) + ", a copy of " +
                               platform::utf8_lossy(held.place) + ".");
    }
  }
  if (platform::Status found = add_named_objects(drivers, workspace, attributes, cancel);
      !found.ok()) {
    return not_run(found.error());
  }

  KELVRA_ASSIGN_OR_RETURN(ToolOutput out,
                          run_git_with(workspace, drivers.settings(), runs.add, cancel));
  if (!out.success) return out;
  KELVRA_ASSIGN_OR_RETURN(ToolOutput checked_out,
                          run_git_with(path_text, drivers.settings(), checkout_args(tree), cancel));
  if (!checked_out.success) {
    // A worktree without its files is taken away again, as git does when its checkout fails.
    platform::Result<ToolOutput> discarded =
        run_git_with(workspace, drivers.settings(), discard_args(path_text), cancel);
    const bool gone = discarded.ok() && discarded->success;
    return ToolOutput::error(checked_out.content +
                             (gone ? "\nThe worktree was removed again."
                                   : "\nThe worktree at " + path_text + " has no files."));
  }
  return ToolOutput::ok("Created worktree at: " + path_text + "\nBranch: " + *branch + "\n" +
                        out.content + checked_out.content)
      .with_metadata(json{{"branch", *branch}, {"path", path_text}});
}

platform::Result<ToolOutput> GitWorktreeTool::list(const fs::path& workspace,
                                                   const platform::CancellationToken& cancel) {
  // Nothing is compared or checked out: no filter to find.
  KELVRA_ASSIGN_OR_RETURN(ToolOutput out, run_git_with(workspace, {}, kList, cancel));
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
                                                     const fs::path& common,
                                                     const platform::json::Value& args,
                                                     const platform::CancellationToken& cancel) {
  const std::string* path = internal::string_member(*args, "path");
  if (path == nullptr) return ToolOutput::error("path parameter is required for remove");
  if (auto refused = refuse_option_like("path", *path)) return *refused;
  FilterDrivers drivers;
  if (!forced(args)) {
    // Unforced, git compares the worktree's files with its index first.
    platform::Status found = drivers.add_configured(workspace, common, cancel);
    std::error_code ec;
    const fs::path tree = workspace / fs::path(*path);
    if (found.ok() && fs::is_directory(tree, ec)) {
      found = add_named_in_worktree(drivers, tree, cancel);
    }
    if (!found.ok()) return not_run(found.error());
  }
  return run_git_with(workspace, drivers.settings(), remove_args(args, *path), cancel);
}

platform::Result<ToolOutput> GitWorktreeTool::status(const fs::path& workspace,
                                                     const fs::path& common,
                                                     const platform::CancellationToken& cancel) {
  FilterDrivers drivers;
  platform::Status found = drivers.add_configured(workspace, common, cancel);
  if (found.ok()) found = add_named_in_worktree(drivers, workspace, cancel);
  if (!found.ok()) return not_run(found.error());
  const std::vector<Setting>& settings = drivers.settings();
  KELVRA_ASSIGN_OR_RETURN(ToolOutput branch_out,
                          run_git_with(workspace, settings, kStatus[0], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput git_dir_out,
                          run_git_with(workspace, settings, kStatus[1], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput log_out,
                          run_git_with(workspace, settings, kStatus[2], cancel));
  KELVRA_ASSIGN_OR_RETURN(ToolOutput status_out,
                          run_git_with(workspace, settings, kStatus[3], cancel));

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
