// The JSON names of the session lanes, for the queue and confirmation records.
//
// `SessionLane` itself (with the lane of a tool) is defined in "core/queue/lane.hpp"; these records
// only carry lanes, so they see the enumeration opaquely, by its values Control 0, Query 1,
// Execute 2 and Generate 3. Once that header is in the tree, this codec is to give way to the
// one it declares.
#pragma once

#include "platform/json/declare.hpp"

namespace kelvra::core::queue {
enum class SessionLane;
}  // namespace kelvra::core::queue

namespace kelvra::platform::json {
template <typename T>
struct Codec;

template <>
struct Codec<core::queue::SessionLane> {
  static void read(Reader& r, core::queue::SessionLane& out);
  static void write(Writer& w, core::queue::SessionLane v);
};
}  // namespace kelvra::platform::json
