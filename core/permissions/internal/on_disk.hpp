// Where a path given to a tool leads on disk, found the way the tool itself opens it: below an
// open handle of the workspace, links followed, ".." taken where it stands. Path rules are
// matched against this place as well as against the text, so that a link or a second name of
// a file cannot carry a call past a rule on the file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/time.hpp"

namespace kelvra::core::permissions::internal {

struct FileOnDisk {
  std::string relative;  // the canonical place, relative to the workspace ("." for itself)
  bool exists = false;   // something is there now
  bool regular = false;  // an existing regular file (then its identity is known)
  platform::FileIdentity identity{};
};

class WorkspaceOnDisk : public std::enable_shared_from_this<WorkspaceOnDisk> {
 public:
  // How long the folder opened is taken to be the one the workspace's path names before that is
  // looked at again.
  static constexpr std::chrono::milliseconds kRecheckAfter{50};

  // Opens `workspace` (absolute; canonicalised when it is not already). Without a workspace, or
  // one that cannot be opened, nothing is located. `clock` times the looks of still_there().
  explicit WorkspaceOnDisk(
      std::string_view workspace,
      std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());
  // The workspace as `root` (its handle, already open) holds it: nothing is opened, and `root`
  // must outlive this.
  WorkspaceOnDisk(std::string_view workspace, const platform::BeneathRoot& root,
                  std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // A shared handle of this workspace for work that outlives the question (itself when it is
  // held so, else one made on the same handle when that is); null when there is none.
  std::shared_ptr<const WorkspaceOnDisk> kept() const;

  // Where `path` (relative to the workspace or absolute) leads; a final entry that does not exist
  // yet is placed in its resolved folder. Nothing when the path cannot be resolved inside the
  // workspace (the tool then refuses it itself).
  std::optional<FileOnDisk> locate(std::string_view path) const;
  // The same read from a lookup made below root() already (common::tools::look_up_path).
  std::optional<FileOnDisk> place(const platform::Resolution& lookup) const;

  // The links `path` passes through on its way below the workspace, each at its own place
  // (relative to the workspace; its folder canonical), in the order they are met: a link named
  // on the way, a link in a link's target, and so on. Stops where the path leaves the workspace
  // or names nothing; at most 40 links are followed.
  std::vector<std::string> links_on_the_way(std::string_view path) const;

  // Whether the workspace's path still names the folder opened: false once it was removed and
  // made again, or moved away, or when it could not be opened. Looked at once every
  // kRecheckAfter; in between, true.
  bool still_there() const;

  const std::string& workspace() const { return workspace_; }
  const platform::BeneathRoot& root() const { return *root_; }
  // The same handle, for a call that goes on to open what was located below it; null for one
  // made on a borrowed handle.
  const std::shared_ptr<const platform::BeneathRoot>& shared_root() const { return owned_; }
  // The folder opened.
  dev_t device() const { return root_->device(); }
  ino_t inode() const { return root_->inode(); }

 private:
  std::string workspace_;  // as given
  std::shared_ptr<const platform::BeneathRoot> owned_;
  const platform::BeneathRoot* root_;
  std::shared_ptr<const platform::Clock> clock_;
  mutable std::atomic<int64_t> checked_ns_{0};  // on clock_
};

// The regular files (device and inode) that a rule covers at or below its base folder, surveyed
// once and then kept up to date folder by folder, so that asking about a file with several names
// costs a lookup rather than a walk. Shared between threads.
//
// The walk starts at the root of the folder asked about and enters only the folders that can hold
// a name the rule covers: those on the way to the base and below it, and, as a backslash of a name
// reads as "/" to a rule, those whose names read so lead there too (a top-level "secret\x" is
// "secret/x" to "Read(secret/**)").
//
// No question waits for a survey but the first: once a survey is older than kRecheckAfter, the
// next question starts one refresh off the caller's thread (at most one runs per rule), which
// compares each folder's stamps and lists again only the folders that changed, and questions
// meanwhile are answered from the last survey. A file missing from it whose change time is not
// older than the survey may have been given its covered name since: it is looked for at once in
// the folders that changed.
//
// A survey keeps a small record per folder walked and per covered file, up to kMaxSurveyBytes. A
// base whose records would not fit is not kept: that is said once in the log, and a regular file
// with more than one name is then taken to be covered there (a file with one name is judged by
// that name), until a survey made again fits.
class CoveredFiles {
 public:
  // The most the records of one survey take.
  static constexpr size_t kMaxSurveyBytes = size_t{32} << 20;
  // The most entries one question lists itself when looking for a name given since a survey; past
  // it, a file with more than one name is taken to be covered.
  static constexpr size_t kMaxLookupEntries = 200'000;
  // How long a base found too large to survey is judged by link counts before it is tried again.
  static constexpr std::chrono::seconds kRetryTooLarge{30};
  // How long a survey is trusted before its folders' change times are compared again.
  static constexpr std::chrono::milliseconds kRecheckAfter{50};

  // Whether a relative path (from the folder surveyed: the workspace, or the file system's root
  // for a rule on files outside it) is one the rule covers.
  using Covered = std::function<bool(std::string_view relative)>;

  // `clock` times the surveys' re-checks.
  explicit CoveredFiles(std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // Whether `file` is one of the regular files at or below `base` (relative to the folder `disk`
  // holds; links on its way and a final link followed), or beside it under a name that reads as
  // lying below it, whose relative path the rule covers. `key` names the rule and its use; entries
  // are kept per key and folder, by its identity (device and inode): a folder made again under
  // the workspace's path is surveyed before anything is answered from it. `covered` makes the test
  // of a path, kept for the refreshes made off the caller's thread.
  //
  // A thread answers from the survey it last took for a few milliseconds without taking the
  // shared lock, so that a walk asking about every file it holds does not contend on it.
  bool holds(const WorkspaceOnDisk& disk, const std::string& key, std::string_view base,
             const platform::FileIdentity& file, const std::function<Covered()>& covered);

  // Waits until no refresh runs (tests).
  void wait_for_refreshes();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvra::core::permissions::internal
