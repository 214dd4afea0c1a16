// Metrics: counters, gauges and histograms with percentiles, behind a pluggable back-end.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/declare.hpp"

namespace kelvra::lane {

struct HistogramStats {
  std::uint64_t count = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::max();
  double max = -std::numeric_limits<double>::max();
  double mean = 0;
  double p50 = 0;
  double p90 = 0;
  double p95 = 0;
  double p99 = 0;

  friend bool operator==(const HistogramStats&, const HistogramStats&) = default;
};

struct MetricsSnapshot {
  std::map<std::string, std::uint64_t> counters;
  std::map<std::string, double> gauges;
  std::map<std::string, HistogramStats> histograms;

  friend bool operator==(const MetricsSnapshot&, const MetricsSnapshot&) = default;
};

// {"count", "sum", "min", "max", "mean", "p50", "p90", "p95", "p99"}.
KELVRA_JSON_DECLARE(HistogramStats);
// {"counters", "gauges", "histograms"}, each an object keyed by metric name.
KELVRA_JSON_DECLARE(MetricsSnapshot);

class MetricsBackend {
 public:
  virtual ~MetricsBackend() = default;
  virtual void increment_counter(const std::string& name, std::uint64_t amount) = 0;
  virtual void set_gauge(const std::string& name, double value) = 0;
  virtual void record_histogram(const std::string& name, double value) = 0;
  virtual std::optional<std::uint64_t> get_counter(const std::string& name) const = 0;
  virtual std::optional<double> get_gauge(const std::string& name) const = 0;
  virtual std::optional<HistogramStats> get_histogram_stats(const std::string& name) const = 0;
  virtual void reset() = 0;
  virtual MetricsSnapshot snapshot() const = 0;
};

// The in-process back-end. A histogram keeps every sample; its percentiles are the sorted sample
// at index floor(n * fraction) (at most n - 1), worked out when they are read.
class LocalMetrics final : public MetricsBackend {
 public:
  void increment_counter(const std::string& name, std::uint64_t amount) override;
  void set_gauge(const std::string& name, double value) override;
  void record_histogram(const std::string& name, double value) override;
  std::optional<std::uint64_t> get_counter(const std::string& name) const override;
  std::optional<double> get_gauge(const std::string& name) const override;
  std::optional<HistogramStats> get_histogram_stats(const std::string& name) const override;
  void reset() override;
  MetricsSnapshot snapshot() const override;

 private:
  struct Histogram {
    std::vector<double> samples;  // in recording order
    HistogramStats stats;         // percentiles filled in when read
  };
  static HistogramStats stats_of(const Histogram& h);

  // Locks are taken in this order wherever more than one is held.
  mutable std::mutex counters_mu_;
  std::map<std::string, std::uint64_t> counters_;
  mutable std::mutex gauges_mu_;
  std::map<std::string, double> gauges_;
  mutable std::mutex histograms_mu_;
  std::map<std::string, Histogram> histograms_;
};

// Names of what a queue records when it has metrics.
inline constexpr const char* kMetricSubmitted = "queue.commands.submitted";
inline constexpr const char* kMetricStarted = "queue.commands.started";
inline constexpr const char* kMetricCompleted = "queue.commands.completed";
inline constexpr const char* kMetricRetried = "queue.commands.retried";
inline constexpr const char* kMetricFailed = "queue.commands.failed";
inline constexpr const char* kMetricTimedOut = "queue.commands.timed_out";
inline constexpr const char* kMetricDeadLettered = "queue.commands.dead_lettered";
inline constexpr const char* kMetricWaitMs = "queue.command.wait_ms";  // submission to start
inline constexpr const char* kMetricDurationMs = "queue.command.duration_ms";  // one execution
// "queue.lane.<lane id>.pending", set at each submission and start.
std::string pending_gauge_name(const std::string& lane_id);

// A cheap copyable facade over a shared back-end.
class QueueMetrics {
 public:
  explicit QueueMetrics(std::shared_ptr<MetricsBackend> backend) : backend_(std::move(backend)) {}
  // Over a new, empty LocalMetrics.
  static QueueMetrics local();

  MetricsBackend& backend() const { return *backend_; }
  MetricsSnapshot snapshot() const { return backend_->snapshot(); }

 private:
  std::shared_ptr<MetricsBackend> backend_;
};

}  // namespace kelvra::lane
