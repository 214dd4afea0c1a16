/*
 * Resolves each path of a call once, in the constructor, and then answers from that record. The
 * list of lookups is fixed afterwards, so the pointers find and take return stay valid as long as
 * the object; only the taken flags change, under the mutex.
 */
#include "common/tools/call_paths.hpp"

#include <utility>

namespace kelvra::common::tools {

platform::Resolution look_up_path(const platform::BeneathRoot& root, std::string_view path) {
  return platform::resolve_beneath(
      root, path, {.follow_final = true, .missing_dirs = platform::MissingDirs::kPresume});
}

CallPaths::CallPaths(std::shared_ptr<const platform::BeneathRoot> root,
                     std::vector<NamedPath> paths)
    : root_(std::move(root)) {
  paths_.reserve(paths.size());
  for (NamedPath& p : paths) {
    PathLookup& lookup = paths_.emplace_back();
    // A root that failed to open is not searched; every path then carries the root's own error.
    if (root_->error() == 0) {
      lookup.resolution = look_up_path(*root_, p.given);
    } else {
      lookup.resolution.error = root_->error();
    }
    lookup.named = std::move(p);
  }
  taken_.assign(paths_.size(), false);
}

bool CallPaths::below(const std::filesystem::path& workspace) const {
  return root_->error() == 0 && root_->path() == workspace;
}

bool CallPaths::below(const std::string& workspace) const {
  if (root_->error() != 0) return false;
  // Equal text settles it cheaply; otherwise paths compare by component, so "/w//p" still matches
  // "/w/p".
  return root_->path().native() == workspace || root_->path() == std::filesystem::path(workspace);
}

const PathLookup* CallPaths::find(std::string_view given) const {
  for (const PathLookup& p : paths_) {
    if (p.named.given == given) return &p;
  }
  return nullptr;
}

const platform::Resolution* CallPaths::take(std::string_view given) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < paths_.size(); ++i) {
    // A path declared twice has two entries and can be taken twice.
    if (!paths_[i].named.declared || paths_[i].named.given != given || taken_[i]) continue;
    taken_[i] = true;
    return &paths_[i].resolution;
  }
  return nullptr;
}

}  // namespace kelvra::common::tools
