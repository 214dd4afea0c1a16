// Assembling a queue from its lanes and services, and the manager through which clients submit.
//
//   auto emitter = EventEmitter::create(100).value();
//   auto manager = QueueManagerBuilder(emitter)
//                      .with_lane("query", query_config, 2)
//                      .with_dlq(1000)
//                      .build();              // refuses a lane of zero concurrency
//   manager->start();
//   auto rx = manager->submit("query", command);   // the outcome arrives on rx
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lane/alerts.hpp"
#include "lane/clock.hpp"
#include "lane/config.hpp"
#include "lane/dlq.hpp"
#include "lane/error.hpp"
#include "lane/event.hpp"
#include "lane/metrics.hpp"
#include "lane/queue.hpp"
#include "lane/storage.hpp"

namespace kelvra::lane {

class QueueManager {
 public:
  QueueManager(std::shared_ptr<CommandQueue> queue, std::optional<QueueMetrics> metrics,
               std::shared_ptr<AlertManager> alerts);
  QueueManager(QueueManager&&) noexcept = default;
  QueueManager& operator=(QueueManager&&) noexcept = default;
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;
  // Begins the shutdown of the queue without waiting: the scheduler ends, waiting commands are
  // answered with ShutdownInProgress, running ones are cancelled.
  ~QueueManager();

  LaneResult<platform::OneshotReceiver<Outcome>> submit(const std::string& lane_id,
                                                        std::shared_ptr<Command> command) {
    return queue_->submit(lane_id, std::move(command));
  }
  // Starts the scheduler; a second call does nothing.
  LaneResult<void> start() {
    queue_->start_scheduler();
    return {};
  }
  LaneResult<void> shutdown(platform::Deadline deadline = platform::kNoDeadline) {
    return queue_->shutdown(deadline);
  }

  QueueStats stats() const { return queue_->status(); }
  std::vector<DeadLetter> dead_letters() const;
  LaneEventReceiver subscribe() const { return queue_->event_emitter()->subscribe(); }
  const std::optional<QueueMetrics>& metrics() const { return metrics_; }
  const std::shared_ptr<AlertManager>& alerts() const { return alerts_; }
  const std::shared_ptr<CommandQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<CommandQueue> queue_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
};

class QueueManagerBuilder {
 public:
  explicit QueueManagerBuilder(std::shared_ptr<EventEmitter> emitter)
      : emitter_(std::move(emitter)) {}

  // The same id given twice keeps the last.
  QueueManagerBuilder& with_lane(std::string id, LaneConfig config, std::uint8_t priority);
  QueueManagerBuilder& with_dlq(std::size_t max_size);
  QueueManagerBuilder& with_storage(std::shared_ptr<Storage> storage);
  QueueManagerBuilder& with_metrics(QueueMetrics metrics);
  QueueManagerBuilder& with_alerts(std::shared_ptr<AlertManager> alerts);
  // The clock the queue times everything with; the real clocks by default.
  QueueManagerBuilder& with_clock(std::shared_ptr<const Clock> clock);

  // Every lane shares the builder's storage. Refused with a ConfigError: a lane of zero
  // concurrency, a rate limit of zero operations or of a zero period (each would leave commands
  // waiting for ever), a dead-letter queue of size 0, no emitter.
  LaneResult<std::unique_ptr<QueueManager>> build();

 private:
  std::shared_ptr<EventEmitter> emitter_;
  std::map<std::string, std::pair<LaneConfig, std::uint8_t>> lanes_;
  std::optional<std::size_t> dlq_size_;
  std::shared_ptr<Storage> storage_;
  std::optional<QueueMetrics> metrics_;
  std::shared_ptr<AlertManager> alerts_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace kelvra::lane
