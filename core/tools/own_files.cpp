#include "core/tools/own_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "common/tools/paths.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/args.hpp"
#include "core/tools/types.hpp"
#include "platform/fd.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTool = "read";

platform::Error failure(const fs::path& path, std::string_view cause,
                        platform::ErrorKind kind = platform::ErrorKind::kInvalidArgument) {
  return platform::Error(kind, std::string(cause))
      .context(fmt::format("Failed to read {}", path.string()));
}

}  // namespace

OwnFiles::OwnFiles(fs::path workspace, std::shared_ptr<permissions::PermissionChecker> checker) {
  std::error_code ec;
  if (!workspace.empty()) workspace_ = fs::canonical(workspace, ec);
  if (ec) workspace_.clear();
  checker_ = permissions::place_in_workspace(std::move(checker), workspace_);
}

const platform::BeneathRoot& OwnFiles::root() const {
  std::call_once(opened_,
                 [this] { root_ = std::make_shared<const platform::BeneathRoot>(workspace_); });
  return *root_;
}

platform::Result<std::optional<OwnFile>> OwnFiles::read(std::string_view name,
                                                        const platform::FileBound& bound,
                                                        bool cut) const {
  const fs::path shown = workspace_ / fs::path(std::string(name));
  // By its name first, as the call `read` of it would be asked about.
  if (checker_) {
    const platform::json::Value args(nlohmann::json{{"file_path", std::string(name)}});
    if (auto restricted = checker_->restriction(kTool, args)) {
      return failure(shown,
                     *restricted == permissions::PermissionDecision::Deny
                         ? "a permission rule denies reading it"
                         : "a permission rule asks before reading it",
                     platform::ErrorKind::kPermissionDenied);
    }
  }
  // A workspace that is not there holds no file.
  if (workspace_.empty() || root().error() == ENOENT || root().error() == ENOTDIR) {
    return std::optional<OwnFile>();
  }
  auto resolved = common::tools::resolve_in_workspace(root(), name, PathAccess::kRead);
  if (!resolved.ok()) {
    if (resolved.error().is(platform::ErrorKind::kNotFound)) return std::optional<OwnFile>();
    return std::move(resolved).error().context(fmt::format("Failed to read {}", shown.string()));
  }
  platform::UniqueFd fd;
  struct stat st {};
  if (int err = args::open_text_file(resolved->target, fd, &st); err != 0) {
    if (err == EISDIR) return std::optional<OwnFile>();  // a folder of that name holds no file
    return failure(shown, args::open_failure_text(err));
  }
  // Judged on the file now open, through the handle it is read by, as `read` judges it: where a
  // link led and every other name of the file count, and an ask rule keeps it out as a deny rule
  // does, since nobody is there to be asked.
  if (checker_) {
    ToolContext ctx = ToolContext::make(workspace_);
    ctx.workspace_root = root_;
    ctx.read_guards.push_back(checker_);
    auto approval = std::make_shared<CallApproval>();
    approval->checker = checker_;
    approval->refusal = "a permission rule asks before reading it";
    ctx.approval = std::move(approval);
    const permissions::HeldPath held =
        args::held_path(ctx, PathAccess::kRead, name, resolved->target.path, &st);
    if (auto refused = ctx.held_refusal(kTool, held)) {
      const bool asked = *refused == ctx.approval->refusal;
      return failure(shown, asked ? *refused : "a permission rule denies reading it",
                     platform::ErrorKind::kPermissionDenied);
    }
  }
  OwnFile out;
  bool whole = false;
  // A few bytes past the bound show whether the character at the bound ends within it.
  if (int err = platform::read_file_head(fd.get(), out.text, bound.max_bytes + 4, whole);
      err != 0) {
    return failure(shown, args::open_failure_text(err));
  }
  if (!whole || out.text.size() > bound.max_bytes) {
    if (!cut) return platform::file_bound_error(shown, bound);
    out.cut = true;
    out.text.resize(platform::prefix_on_char_boundary(out.text, bound.max_bytes).size());
  }
  if (!platform::is_valid_utf8(out.text)) return failure(shown, "not UTF-8 text");
  return std::optional<OwnFile>(std::move(out));
}

platform::Result<std::string> OwnFiles::read_path(const fs::path& path,
                                                  const platform::FileBound& bound) const {
  const fs::path absolute = path.is_absolute() ? path : fs::absolute(path);
  const fs::path place = absolute.lexically_normal();
  if (workspace_.empty() || !common::tools::path_lies_inside(place, workspace_)) {
    return platform::read_file(path, bound);
  }
  auto file = read(place.lexically_relative(workspace_).native(), bound, false);
  if (!file.ok()) return std::move(file).error();
  if (!*file) return failure(place, "No such file or directory", platform::ErrorKind::kNotFound);
  return std::move((*file)->text);
}

platform::FileReader OwnFiles::reader() const {
  return [this](const fs::path& path, const platform::FileBound& bound) {
    return read_path(path, bound);
  };
}

}  // namespace kelvra::core::tools
