/*
 * Maps a permission decision to and from its JSON name, in builds where the header has to declare
 * the enumeration itself.
 */
#include "core/permissions/internal/decision_json.hpp"

#ifdef KELVRA_PERMISSIONS_LOCAL_DECISION_JSON

#include "platform/json/record.hpp"

namespace kelvra::platform::json {
namespace {

using core::permissions::PermissionDecision;

// Built on first use and shared by read and write; the casts are needed because the enumeration is
// declared without enumerators.
const auto& decision_names() {
  static const auto names = string_enum<PermissionDecision>(
      "PermissionDecision", {{"allow", static_cast<PermissionDecision>(0)},
                             {"deny", static_cast<PermissionDecision>(1)},
                             {"ask", static_cast<PermissionDecision>(2)}});
  return names;
}

}  // namespace

void Codec<PermissionDecision>::read(Reader& r, PermissionDecision& out) {
  decision_names().read(r, out);
}
void Codec<PermissionDecision>::write(Writer& w, PermissionDecision v) {
  decision_names().write(w, v);
}

}  // namespace kelvra::platform::json

#endif
