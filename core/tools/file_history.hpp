// In-memory snapshots of files taken just before a tool changes them.
//
// The history is bounded by a total number of snapshots over all files; beyond it the oldest
// snapshots of any file are dropped. Snapshots are keyed by the path exactly as the tool call
// wrote it, so "a.txt", "./a.txt" and the absolute form are three separate histories. Nothing
// is persisted. Thread-safe: saves and listings take a reader-writer lock briefly.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/time.hpp"

namespace kelvra::core::tools {

struct FileSnapshot {
  // How many snapshots the path held when this one was added: the first is version 0.
  size_t version = 0;
  std::string path;
  std::string content;  // the text before the tool ran; empty when the file did not exist
  std::string tool_name;
  std::chrono::system_clock::time_point timestamp;

  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};

// One snapshot without its content.
struct VersionSummary {
  size_t version = 0;
  std::string path;
  std::string tool_name;
  size_t size = 0;  // of the content, in bytes
  std::chrono::system_clock::time_point timestamp;

  friend bool operator==(const VersionSummary&, const VersionSummary&) = default;
};

class FileHistory {
 public:
  // Snapshots are stamped with the UTC time `clock` gives.
  explicit FileHistory(size_t max_snapshots,
                       std::shared_ptr<const platform::Clock> clock = platform::Clock::steady())
      : max_snapshots_(max_snapshots), clock_(std::move(clock)) {}

  // Adds a snapshot and returns its version; then drops the oldest snapshots over all paths
  // until at most max_snapshots remain (a path left without snapshots disappears).
  size_t save_snapshot(std::string_view path, std::string content, std::string_view tool_name);

  // The snapshots held for `path`, oldest first; empty for a path never saved.
  std::vector<VersionSummary> list_versions(std::string_view path) const;

  size_t max_snapshots() const { return max_snapshots_; }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<FileSnapshot>, std::less<>> snapshots_;
  size_t max_snapshots_;
  const std::shared_ptr<const platform::Clock> clock_;
};

}  // namespace kelvra::core::tools
