/*
 * Keeps whole session records in a map keyed by id, behind one lock. Lookups share the lock and
 * changes hold it alone; records are copied in and out, so callers never hold a reference into the
 * map.
 */
#include <mutex>

#include "core/store/session_store.hpp"

namespace kelvra::core::store {

platform::Status MemorySessionStore::save(const SessionData& data) {
  SessionData copy = data;  // copied outside the lock
  std::unique_lock lock(mu_);
  // Saving an id again replaces its whole record.
  sessions_.insert_or_assign(copy.id, std::move(copy));
  return {};
}

platform::Result<std::optional<SessionData>> MemorySessionStore::load(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(std::string(id));
  // An unknown id is a success with no value, not an error.
  if (it == sessions_.end()) return std::optional<SessionData>();
  return std::optional<SessionData>(it->second);
}

platform::Status MemorySessionStore::remove(std::string_view id) {
  std::unique_lock lock(mu_);
  sessions_.erase(std::string(id));
  return {};
}

platform::Result<std::vector<std::string>> MemorySessionStore::list() {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& entry : sessions_) ids.push_back(entry.first);
  return ids;
}

bool MemorySessionStore::exists(std::string_view id) {
  std::shared_lock lock(mu_);
  return sessions_.count(std::string(id)) != 0;
}

}  // namespace kelvra::core::store
