// The paths one tool call names, looked up once: the record the permission policy judges, the
// executor's boundary check reads and the tool opens through, so that all three speak of the
// same file whatever names are swapped around them.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/tools/access.hpp"
#include "platform/beneath.hpp"

namespace kelvra::common::tools {

// A path a call names and how it uses it.
struct NamedPath {
  std::string given;  // as the call gives it (relative to the workspace or absolute)
  PathAccess access = PathAccess::kRead;
  // A read made only when the file already exists (a tool reading what it replaces).
  bool if_exists = false;
  // A path argument the tool declares, which the executor confines to the workspace; false for
  // a path the call touches beyond them (judged, not confined).
  bool declared = true;
};

// One path of the call and where it led: resolved below the call's workspace handle, a final
// link followed and folders not there yet presumed (a write makes them). `resolution.path`
// carries the identity the lookup's own lstat read.
struct PathLookup {
  NamedPath named;
  platform::Resolution resolution;
};

// The lookups of one call below one open handle of its workspace. Made once by whoever first
// needs it (the gate deciding a model's call, the executor for a call decided on nothing) and
// shared, read-only, by the decision, the boundary check and the tool's open.
class CallPaths {
 public:
  // Looks up each of `paths` below `root` now.
  CallPaths(std::shared_ptr<const platform::BeneathRoot> root, std::vector<NamedPath> paths);

  // The handle everything was looked up below (never null).
  const std::shared_ptr<const platform::BeneathRoot>& root() const { return root_; }
  const std::vector<PathLookup>& paths() const { return paths_; }

  // Whether the lookups were made below the open workspace `workspace` names: only then do
  // they stand for what a call in that workspace opens.
  bool below(const std::filesystem::path& workspace) const;
  // The same for a workspace held as text: the same answer, without parsing it into a path when
  // it is the root's own text (as it is where a session gives both).
  bool below(const std::string& workspace) const;
  // The lookup of `given`, when the call names it.
  const PathLookup* find(std::string_view given) const;
  // The lookup of the declared path argument `given` for the tool's first open of it: the folder
  // handle found is the one the tool opens through. Null once taken (a later resolution of the
  // same path, after the tool made folders, say, looks again) or when there is none.
  const platform::Resolution* take(std::string_view given) const;

 private:
  std::shared_ptr<const platform::BeneathRoot> root_;
  std::vector<PathLookup> paths_;
  mutable std::mutex mu_;
  mutable std::vector<bool> taken_;  // per path, under mu_
};

// How a path argument is looked up for the record: below the root, a final link followed,
// folders not there yet presumed.
platform::Resolution look_up_path(const platform::BeneathRoot& root, std::string_view path);

}  // namespace kelvra::common::tools
