/*
 * Assembles a command queue from lanes and services and ties its life to a manager. The builder's
 * with_ methods only store settings; build() checks them, makes the lanes and hands everything to
 * the queue. Metrics and alerts go to both the queue and the manager, which gives callers access
 * to them. Scheduling begins separately, with the manager's start().
 */
#include "lane/manager.hpp"

#include <fmt/format.h>

namespace kelvra::lane {

QueueManager::QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
                           std::shared_ptr<AlertManager> alerts)
    : queue_(std::move(queue)), metrics_(std::move(metrics)), alerts_(std::move(alerts)) {}

QueueManager::~QueueManager() {
  // A moved-from manager has no queue left to shut down.
  if (queue_) queue_->begin_shutdown();
}

std::vector<DeadLetter> QueueManager::dead_letters() const {
  // Without a dead-letter queue the list is empty.
  return queue_->dlq() ? queue_->dlq()->letters() : std::vector<DeadLetter>{};
}

QueueManagerBuilder& QueueManagerBuilder::with_lane(std::string id, LaneConfig config,
                                                    std::uint8_t priority) {
  // A repeated id replaces both the config and the priority; nothing of the earlier entry is
  // merged.
  lanes_.insert_or_assign(std::move(id), std::make_pair(std::move(config), priority));
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_dlq(std::size_t max_size) {
  dlq_size_ = max_size;
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_storage(std::shared_ptr<Storage> storage) {
  storage_ = std::move(storage);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_metrics(QueueMetrics metrics) {
  metrics_ = std::move(metrics);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_alerts(std::shared_ptr<AlertManager> alerts) {
  alerts_ = std::move(alerts);
  return *this;
}

QueueManagerBuilder& QueueManagerBuilder::with_clock(std::shared_ptr<const Clock> clock) {
  // A null clock makes build() fall back to the default.
  clock_ = std::move(clock);
  return *this;
}

LaneResult<std::unique_ptr<QueueManager>> QueueManagerBuilder::build() {
  if (!emitter_) return LaneError::config_error("the queue needs an event emitter");
  // An unset size passes; only an explicit 0 is refused.
  if (dlq_size_ && *dlq_size_ == 0) {
    return LaneError::config_error("the dead-letter queue must hold at least 1 letter, not 0");
  }
  // Lanes are checked in id order, and the first bad setting ends the build before any lane is
  // made.
  for (const auto& [id, entry] : lanes_) {
    const LaneConfig& config = entry.first;
    if (config.max_concurrency == 0) {
      return LaneError::config_error(
          fmt::format("lane \"{}\": max_concurrency must be at least 1, not 0", id));
    }
    if (config.rate_limit && config.rate_limit->max_operations == 0) {
      return LaneError::config_error(
          fmt::format("lane \"{}\": a rate limit must allow at least 1 operation, not 0", id));
    }
    // Negative periods are refused too.
    if (config.rate_limit && config.rate_limit->period <= Duration::zero()) {
      return LaneError::config_error(
          fmt::format("lane \"{}\": a rate limit needs a period longer than 0", id));
    }
  }
  std::shared_ptr<const Clock> clock = clock_ ? clock_ : Clock::steady();
  const Instant now = clock->current();
  std::vector<std::shared_ptr<Lane>> lanes;
  lanes.reserve(lanes_.size());
  for (auto& [id, entry] : lanes_) {
    lanes.push_back(std::make_shared<Lane>(id, entry.first, entry.second, now, storage_));
  }
  // Copies of the metrics share one back-end, so the manager's snapshot covers what the queue
  // records there.
  QueueServices services{emitter_, clock, dlq_size_, storage_, metrics_, alerts_};
  auto queue = CommandQueue::create(std::move(services), std::move(lanes));
  return std::make_unique<QueueManager>(std::move(queue), metrics_, alerts_);
}

}  // namespace kelvra::lane
