// The JSON names of the permission decisions, for the policy record.
//
// `PermissionDecision` itself is defined in "core/permissions/types.hpp" with the checker
// interface; the policy only carries a decision, so it sees the enumeration opaquely, by its
// values Allow 0, Deny 1 and Ask 2. Once that header is in the tree, this codec is to give way
// to the one it declares.
#pragma once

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
