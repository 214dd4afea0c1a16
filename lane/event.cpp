/*
 * Broadcasts lane events and counts who is listening. subscribe() hands each receiver the
 * emitter's shared counter, which the receiver raises on construction and lowers when it is
 * destroyed or overwritten. emit() reads that counter and drops the event at once when it is zero.
 */
#include "lane/event.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace kelvra::lane {

LaneEvent LaneEvent::with_map(std::string key, std::map<std::string, platform::json::Value> payload,
                              UtcTime now) {
  return LaneEvent{std::move(key), std::move(payload), now};
}

std::string LaneEvent::text(const std::string& name) const {
  auto it = payload.find(name);
  if (it == payload.end() || !it->second->is_string()) return "";
  return it->second->get<std::string>();
}

LaneEventReceiver::LaneEventReceiver(platform::BroadcastReceiver<LaneEvent> rx,
                                     std::shared_ptr<std::atomic<std::size_t>> count)
    : rx_(std::move(rx)), count_(std::move(count)) {
  if (count_) count_->fetch_add(1);
}

LaneEventReceiver& LaneEventReceiver::operator=(LaneEventReceiver&& other) noexcept {
  if (this != &other) {
    // Gives up the old subscription's count before taking over the other's, whose pointer is left
    // null so that it is not counted down twice.
    release();
    rx_ = std::move(other.rx_);
    count_ = std::move(other.count_);
  }
  return *this;
}

LaneEventReceiver::~LaneEventReceiver() { release(); }

void LaneEventReceiver::release() {
  // Moving the pointer out makes a second call do nothing, as does a call on a moved-from
  // receiver.
  if (auto count = std::move(count_)) count->fetch_sub(1);
}

LaneResult<std::shared_ptr<EventEmitter>> EventEmitter::create(std::size_t capacity) {
  if (capacity == 0) {
    return LaneError::config_error("the event buffer must hold at least 1 event, not 0");
  }
  auto [tx, rx] = platform::broadcast<LaneEvent>(capacity);
  // The emitter keeps no receiver of its own: only subscribers see events.
  { auto dropped = std::move(rx); }
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<EventEmitter>(new EventEmitter(std::move(tx), capacity));
}

void EventEmitter::emit(LaneEvent event) {
  if (!has_subscribers()) return;
  (void)tx_.send(std::move(event));
}

LaneEventReceiver EventEmitter::subscribe() const {
  return LaneEventReceiver(tx_.subscribe(), subscribers_);
}

}  // namespace kelvra::lane
