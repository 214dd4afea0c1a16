#include "core/tools/builtin/glob_tool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "common/tools/paths.hpp"
#include "core/tools/args.hpp"
#include "platform/glob.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/utf8.hpp"
#include "platform/walk.hpp"

namespace kelvra::core::tools::builtin {

namespace fs = std::filesystem;
namespace in = internal;

namespace {

constexpr const char* kTarget = "kelvra_code_core::tools::builtin::glob_tool";

std::string slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool has_wildcard(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

std::string GlobTool::name() const { return "glob"; }

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Returns a list of file paths.";
}

platform::json::Value GlobTool::parameters() const {
  return in::make_schema(
      {{"pattern", "string",
        "Required. Glob pattern to match, for example '**/*.rs' or 'src/**/*.ts'. Always provide "
        "this exact field name: 'pattern'."},
       {"path", "string", "Optional. Base directory for the search. Default: workspace root."}},
      {"pattern"}, {R"({"pattern": "**/*.rs"})", R"({"pattern": "*.md", "path": "docs"})"});
}

platform::Result<ToolOutput> GlobTool::execute(const platform::json::Value& args,
                                               const ToolContext& ctx,
                                               const platform::CancellationToken& cancel) {
  std::optional<std::string> pattern_arg = in::string_arg(args, "pattern");
  if (!pattern_arg) return ToolOutput::error(in::required_message("pattern"));
  std::optional<std::string> path = in::string_arg(args, "path");
  fs::path base = ctx.workspace;
  if (path) base = fs::path(*path).is_absolute() ? fs::path(*path) : ctx.workspace / *path;
  if (path) {
    auto inside = ctx.resolve(*path, PathAccess::kRead);
    if (!inside.ok() && !inside.error().is(platform::ErrorKind::kNotFound)) {
      return in::resolve_failure(inside.error());
    }
  }

  const std::string pattern = slashes(platform::utf8_lossy(*pattern_arg));
  const std::string base_text = slashes(in::display(base));
  // Syntax first, with positions as in the base joined with the pattern.
  platform::GlobOptions options;
  options.error_position_base = base_text.size() + (base_text.ends_with('/') ? 0 : 1);
  if (auto compiled = platform::GlobPattern::compile(pattern, options); !compiled.ok()) {
    return ToolOutput::error(fmt::format("Invalid glob pattern '{}': {}",
                                         platform::echo_excerpt(*pattern_arg),
                                         platform::echo_excerpt(compiled.error().display())));
  }
  const std::string refused = fmt::format(
      "Invalid glob pattern '{}': the pattern must stay inside the workspace (no absolute "
      "pattern, no '..' above it)",
      platform::echo_excerpt(*pattern_arg));
  if (!pattern.empty() && pattern.front() == '/') return ToolOutput::error(refused);

  // The leading components without wildcards name where the walk starts; ".." is applied there
  // and must not climb out. A ".." after a wildcard could never match an entry anyway.
  std::vector<std::string_view> comps = platform::split_path_components(pattern);
  size_t literal = 0;
  // Joined as text and normalised once: a path object built a component at a time costs the
  // path's length at each of them.
  std::string joined = base.native();
  while (literal + 1 < comps.size() && !has_wildcard(comps[literal])) {
    joined.push_back('/');
    joined.append(comps[literal]);
    ++literal;
  }
  const fs::path start = fs::path(std::move(joined)).lexically_normal();
  for (size_t i = literal; i < comps.size(); ++i) {
    if (comps[i] == "..") return ToolOutput::error(refused);
  }
  bool climbs =
      std::find(comps.begin(), comps.begin() + static_cast<ptrdiff_t>(literal),
                std::string_view("..")) != comps.begin() + static_cast<ptrdiff_t>(literal);
  if (climbs && !common::tools::path_lies_inside(start, ctx.workspace)) {
    return ToolOutput::error(refused);
  }

  std::string rest;
  for (size_t i = literal; i < comps.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest.append(comps[i]);
  }
  std::vector<std::string> found;
  std::vector<std::string> folders;     // what the walk could not list
  std::atomic<bool> listed_any{false};  // some entry below the start was seen
  std::mutex mu;
  const std::string start_text = start.string();
  // Set once the start is resolved: where the walk really is, which a name is judged by.
  const platform::BeneathPath* walked = nullptr;
  auto collect = [&](const platform::WalkEntry& entry) {
    const std::string& relative = entry.relative;
    std::string full = relative.empty()    ? start_text
                       : start_text == "/" ? "/" + relative
                                           : start_text + "/" + relative;
    fs::path p(full);
    std::string named = common::tools::path_lies_inside(p, ctx.workspace)
                            ? p.lexically_relative(ctx.workspace).string()
                            : full;
    if (named == ".") named.clear();
    // A file the policy keeps from being read stays unnamed. It is judged on the entry the walk
    // holds (the walk follows no link) and by its name's bytes; it is shown as it is (a
    // backslash is a byte of a name), escaped where it is not UTF-8.
    if (!ctx.read_guards.empty() &&
        ctx.denies_held(in::held_entry(ctx, PathAccess::kRead, named,
                                       relative.empty() ? walked->path : walked->path / relative,
                                       entry.dir->get(), entry.name))) {
      return;
    }
    std::string shown = platform::utf8_lossy(named);
    std::lock_guard<std::mutex> lock(mu);
    found.push_back(std::move(shown));
  };

  // The folder the walk starts in is resolved below the workspace's handle, and walked through
  // the handle found: a link among the leading components is followed (the user named it), never
  // out of the workspace.
  // The leading components have their ".." applied as written, as the pattern reads.
  auto resolved = ctx.resolve(start.native(), PathAccess::kRead);
  if (!resolved.ok() && resolved.error().is(platform::ErrorKind::kPermissionDenied)) {
    return ToolOutput::error(refused);
  }
  if (resolved.ok() && !rest.empty() && S_ISDIR(resolved->target.mode)) {
    auto compiled = platform::GlobPattern::compile(rest);
    if (compiled.ok()) {
      const platform::GlobPattern& glob = *compiled;
      walked = &resolved->target;
      platform::walk(
          platform::WalkStart{start, resolved->target.dir, resolved->target.name},
          platform::WalkOptions::no_ignore(),
          [&](const platform::WalkEntry& e) {
            if (e.depth == 0) return platform::WalkAction::kContinue;
            listed_any.store(true, std::memory_order_relaxed);
            std::vector<std::string_view> rel = platform::split_path_components(e.relative);
            if (glob.matches_components(rel)) collect(e);
            if (e.kind == platform::EntryKind::kDirectory && !glob.may_match_below(rel)) {
              return platform::WalkAction::kSkip;
            }
            return platform::WalkAction::kContinue;
          },
          [&](const platform::Error& e) {
            KLOG_WARN(kTarget) << "Glob entry error: " << e.display();
            std::lock_guard<std::mutex> lock(mu);
            folders.push_back(e.display());
          },
          cancel);
    }
  }

  std::sort(found.begin(), found.end());
  // A folder that could not be listed is named, so that what it may hold is not taken for
  // nothing, as grep does; when not even the start could be listed, that is the answer.
  std::sort(folders.begin(), folders.end());
  const std::string unlisted = folders.empty() ? std::string() : in::folders_not_read(folders);
  if (found.empty()) {
    if (!unlisted.empty() && !listed_any.load()) return ToolOutput::error(unlisted);
    std::string out =
        fmt::format("No files found matching pattern: {}", platform::echo_excerpt(*pattern_arg));
    if (!unlisted.empty()) out += "\n\n" + unlisted;
    return ToolOutput::ok(std::move(out));
  }
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0) out += '\n';
    out += found[i];
  }
  fmt::format_to(std::back_inserter(out), "\n\n{} file(s) found", found.size());
  if (!unlisted.empty()) out += "\n\n" + unlisted;
  return ToolOutput::ok(std::move(out));
}

}  // namespace kelvra::core::tools::builtin
