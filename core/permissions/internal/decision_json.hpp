// The permission decision as the policy record sees it.
//
// `PermissionDecision` and its JSON names belong to "core/permissions/types.hpp", with the checker
// interface. The policy only carries a decision, so where that header is not in the tree it sees
// the enumeration opaquely, by its values Allow 0, Deny 1 and Ask 2, with a codec of the same
// names ("allow", "deny", "ask"); where it is, it uses it and its codec, and this file is a plain
// include of it.
#pragma once

#if __has_include("core/permissions/types.hpp")

#include "core/permissions/types.hpp"

#else

#define KELVRA_PERMISSIONS_LOCAL_DECISION_JSON 1

#include "platform/json/declare.hpp"

namespace kelvra::core::permissions {
enum class PermissionDecision;
}  // namespace kelvra::core::permissions

namespace kelvra::platform::json {
template <typename T>
struct Codec;

template <>
struct Codec<core::permissions::PermissionDecision> {
  static void read(Reader& r, core::permissions::PermissionDecision& out);
  static void write(Writer& w, core::permissions::PermissionDecision v);
};
}  // namespace kelvra::platform::json

#endif
