/*
 * Reads and writes a lane by its name through one table shared by both directions, so a written
 * name reads back as the same lane. It compiles to nothing when the lane header is in the tree.
 */
#include "core/queue/internal/lane_json.hpp"

#ifdef KELVRA_QUEUE_LOCAL_LANE_JSON

#include "platform/json/record.hpp"

namespace kelvra::platform::json {
namespace {

using core::queue::SessionLane;

// Built on first use and then kept. The casts are needed because the opaque enumeration shows no
// enumerators here.
const auto& lane_names() {
  static const auto names =
      string_enum<SessionLane>("SessionLane", {{"Control", static_cast<SessionLane>(0)},
                                               {"Query", static_cast<SessionLane>(1)},
                                               {"Execute", static_cast<SessionLane>(2)},
                                               {"Generate", static_cast<SessionLane>(3)}});
  return names;
}

}  // namespace

void Codec<SessionLane>::read(Reader& r, SessionLane& out) { lane_names().read(r, out); }
void Codec<SessionLane>::write(Writer& w, SessionLane v) { lane_names().write(w, v); }

}  // namespace kelvra::platform::json

#endif
