#include "platform/json/digest.hpp"

#include "platform/json/internal/walk.hpp"
#include "platform/json/value.hpp"

namespace kelvra::platform::json {

void Digest::value(const Value& v) { json(v.get()); }

void Digest::json(const nlohmann::json& v) { internal::walk_json(*this, v); }

}  // namespace kelvra::platform::json
