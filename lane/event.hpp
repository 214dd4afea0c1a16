// Lane events: a broadcast of each step of a command's life and of each change of a lane's
// pressure.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "lane/clock.hpp"
#include "lane/error.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"

namespace kelvra::lane {

// Event keys.
inline constexpr const char* kCommandSubmitted = "queue.command.submitted";
inline constexpr const char* kCommandStarted = "queue.command.started";
inline constexpr const char* kCommandCompleted = "queue.command.completed";
inline constexpr const char* kCommandRetry = "queue.command.retry";
inline constexpr const char* kCommandDeadLettered = "queue.command.dead_lettered";
inline constexpr const char* kCommandFailed = "queue.command.failed";
inline constexpr const char* kCommandTimeout = "queue.command.timeout";
inline constexpr const char* kLanePressure = "queue.lane.pressure";
inline constexpr const char* kLaneIdle = "queue.lane.idle";

struct LaneEvent {
  std::string key;
  // Texts, except "attempt", a number.
  std::map<std::string, platform::json::Value> payload;
  UtcTime timestamp;

  static LaneEvent with_map(std::string key, std::map<std::string, platform::json::Value> payload,
                            UtcTime now);
  // The payload value under `name` as text ("" when absent or not a text).
  std::string text(const std::string& name) const;
};

// A subscription; see EventEmitter::subscribe.
class LaneEventReceiver {
 public:
  LaneEventReceiver(platform::BroadcastReceiver<LaneEvent> rx,
                    std::shared_ptr<std::atomic<std::size_t>> count);
  LaneEventReceiver(LaneEventReceiver&&) noexcept = default;
  LaneEventReceiver& operator=(LaneEventReceiver&&) noexcept;
  ~LaneEventReceiver();

  platform::RecvResult<LaneEvent> recv(
      const platform::CancellationToken& token = platform::CancellationToken::none(),
      platform::Deadline deadline = platform::kNoDeadline) {
    return rx_.recv(token, deadline);
  }
  platform::RecvResult<LaneEvent> try_recv() { return rx_.try_recv(); }

 private:
  void release();
  platform::BroadcastReceiver<LaneEvent> rx_;
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

class EventEmitter {
 public:
  // A broadcast keeping `capacity` events for each subscriber; a capacity of 0 is refused.
  static LaneResult<std::shared_ptr<EventEmitter>> create(std::size_t capacity);

  // Hands the event to every subscriber; never waits, never fails; without subscribers it is
  // dropped. A subscriber more than `capacity` events behind loses the oldest.
  void emit(LaneEvent event);
  // Whether anyone listens: callers skip building events nobody would see.
  bool has_subscribers() const { return subscribers_->load(std::memory_order_relaxed) > 0; }

  // A receiver of every event emitted from now on.
  LaneEventReceiver subscribe() const;

  std::size_t capacity() const { return capacity_; }

 private:
  EventEmitter(platform::BroadcastSender<LaneEvent> tx, std::size_t capacity)
      : tx_(std::move(tx)), capacity_(capacity) {}

  platform::BroadcastSender<LaneEvent> tx_;
  std::size_t capacity_;
  std::shared_ptr<std::atomic<std::size_t>> subscribers_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace kelvra::lane
