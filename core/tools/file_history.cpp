/*
 * Stores text snapshots in one map from path to list, guarded by a single reader-writer lock. A
 * save appends and evicts under the same exclusive hold, so a listing never sees more than the
 * limit. Listings copy out summaries, which later evictions cannot invalidate.
 */
#include "core/tools/file_history.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <tuple>

namespace kelvra::core::tools {

size_t FileHistory::save_snapshot(std::string_view path, std::string content,
                                  std::string_view tool_name) {
  std::unique_lock lock(mu_);
  auto it = snapshots_.find(path);
  if (it == snapshots_.end())
    it = snapshots_.emplace(std::string(path), std::vector<FileSnapshot>{}).first;
  const size_t version = it->second.size();
  it->second.push_back({version, std::string(path), std::move(content), std::string(tool_name),
                        clock_->utc_current()});

  size_t count = 0;
  for (const auto& [p, list] : snapshots_) count += list.size();
  // The limit held before this save, so the excess is one: with a limit of 3, the fourth snapshot
  // makes count 4 and one goes. With a limit of 0 the snapshot just added goes, yet its version is
  // still returned.
  if (count > max_snapshots_) {
    // Every snapshot held, oldest first; the excess at the front goes.
    struct Entry {
      const std::string* path;
      size_t version;
      std::chrono::system_clock::time_point timestamp;
    };
    std::vector<Entry> all;
    all.reserve(count);
    for (const auto& [p, list] : snapshots_) {
      for (const auto& s : list) all.push_back({&p, s.version, s.timestamp});
    }
    // Equal timestamps keep the order of collection: by path, then by position in the list.
    std::stable_sort(all.begin(), all.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
    // Paths are copied because erasing a map entry destroys the key that Entry::path points to.
    std::vector<std::pair<std::string, size_t>> doomed;
    for (size_t i = 0; i < count - max_snapshots_; ++i) {
      doomed.emplace_back(*all[i].path, all[i].version);
    }
    for (const auto& [p, v] : doomed) {
      auto entry = snapshots_.find(p);
      if (entry == snapshots_.end()) continue;
      auto& list = entry->second;
      // Versions may repeat within a path after an eviction; drop the oldest holder of it.
      auto s = std::find_if(list.begin(), list.end(),
                            [v = v](const FileSnapshot& f) { return f.version == v; });
      if (s != list.end()) list.erase(s);
      // Must come last, since it ends the life of `list`.
      if (list.empty()) snapshots_.erase(entry);
    }
  }
  return version;
}

std::vector<VersionSummary> FileHistory::list_versions(std::string_view path) const {
  std::shared_lock lock(mu_);
  std::vector<VersionSummary> out;
  auto it = snapshots_.find(path);
  if (it == snapshots_.end()) return out;
  for (const auto& s : it->second) {
    out.push_back({s.version, s.path, s.tool_name, s.content.size(), s.timestamp});
  }
  return out;
}

}  // namespace kelvra::core::tools
