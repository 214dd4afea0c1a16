// The session lanes as the queue and confirmation records see them.
//
// `SessionLane` and its JSON names belong to "core/queue/lane.hpp". These records only carry
// lanes, so where that header is not in the tree they see the enumeration opaquely, by its values
// Control 0, Query 1, Execute 2 and Generate 3, with a codec of the same names; where it is, they
// use it and its codec, and this file is a plain include of it.
#pragma once

#if __has_include("core/queue/lane.hpp")

#include "core/queue/lane.hpp"

#else

#define KELVRA_QUEUE_LOCAL_LANE_JSON 1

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

#endif
