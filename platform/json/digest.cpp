/*
 * Feeds a digest the items too large to inline: long strings, as their hash, and whole JSON values
 * through the shared walk.
 */
#include "platform/json/digest.hpp"

#include "platform/json/internal/walk.hpp"
#include "platform/json/value.hpp"

namespace kelvra::platform::json {

void Digest::long_text(char t, std::string_view s) {
  const uint64_t n = s.size();
  // Asks for all 17 bytes at once, so a flush cannot fall inside the item.
  unsigned char* at = room(1 + sizeof n + sizeof(uint64_t));
  at[0] = static_cast<unsigned char>(t);
  std::memcpy(at + 1, &n, sizeof n);
  const uint64_t hash = hash_text(s);
  std::memcpy(at + 1 + sizeof n, &hash, sizeof hash);
  used_ += 1 + sizeof n + sizeof hash;
}

void Digest::value(const Value& v) { json(v.get()); }

void Digest::json(const nlohmann::json& v) { internal::walk_json(*this, v); }

}  // namespace kelvra::platform::json
