/*
 * Stores counters, gauges and histograms in memory and defines their JSON form. Recording under a
 * name creates its entry on first use; reading an unknown name gives nullopt and creates nothing.
 * Each of the three maps has its own mutex, so recording a gauge does not hold up a counter, while
 * reset() and snapshot() hold all three. Percentiles are left to stats_of(), which runs on reads.
 */
#include "lane/metrics.hpp"

#include <algorithm>
#include <cmath>

#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"

namespace kelvra::lane {

namespace json = platform::json;

// The quoted names are the JSON keys; changing one changes the form that readers see.
KELVRA_JSON_DEFINE(HistogramStats,
                   json::record<HistogramStats>("HistogramStats",
                                                json::field("count", &HistogramStats::count),
                                                json::field("sum", &HistogramStats::sum),
                                                json::field("min", &HistogramStats::min),
                                                json::field("max", &HistogramStats::max),
                                                json::field("mean", &HistogramStats::mean),
                                                json::field("p50", &HistogramStats::p50),
                                                json::field("p90", &HistogramStats::p90),
                                                json::field("p95", &HistogramStats::p95),
                                                json::field("p99", &HistogramStats::p99)))

KELVRA_JSON_DEFINE(MetricsSnapshot,
                   json::record<MetricsSnapshot>(
                       "MetricsSnapshot", json::field("counters", &MetricsSnapshot::counters),
                       json::field("gauges", &MetricsSnapshot::gauges),
                       json::field("histograms", &MetricsSnapshot::histograms)))

void LocalMetrics::increment_counter(const std::string& name, std::uint64_t amount) {
  std::lock_guard<std::mutex> lock(counters_mu_);
  counters_[name] += amount;
}

void LocalMetrics::set_gauge(const std::string& name, double value) {
  std::lock_guard<std::mutex> lock(gauges_mu_);
  gauges_[name] = value;
}

void LocalMetrics::record_histogram(const std::string& name, double value) {
  std::lock_guard<std::mutex> lock(histograms_mu_);
  Histogram& h = histograms_[name];
  h.samples.push_back(value);
  HistogramStats& s = h.stats;
  ++s.count;
  s.sum += value;
  s.min = std::isnan(s.min) ? value : std::min(s.min, value);
  s.max = std::isnan(s.max) ? value : std::max(s.max, value);
  // Count and sum are updated first, since the mean is taken from them.
  s.mean = s.sum / static_cast<double>(s.count);
}

// The caller must hold histograms_mu_ for as long as this reads the samples.
HistogramStats LocalMetrics::stats_of(const Histogram& h) {
  HistogramStats s = h.stats;
  if (h.samples.empty()) return s;
  // Sorts a copy, so the stored samples stay in recording order. Each read therefore costs a copy
  // and a sort with the lock held.
  std::vector<double> sorted = h.samples;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  const auto at = [&](double fraction) {
    // With samples 10, 20, 30 and 40, 0.5 gives index 2, so p50 is 30; 0.9, 0.95 and 0.99 all
    // round down to index 3, which is 40. The std::min below would keep even a fraction of 1
    // inside the vector.
    auto index = static_cast<std::size_t>(static_cast<double>(n) * fraction);
    return sorted[std::min(index, n - 1)];
  };
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p95 = at(0.95);
  s.p99 = at(0.99);
  return s;
}

std::optional<std::uint64_t> LocalMetrics::get_counter(const std::string& name) const {
  std::lock_guard<std::mutex> lock(counters_mu_);
  auto it = counters_.find(name);
  // Tells a counter that was never recorded from one that stands at 0.
  if (it == counters_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> LocalMetrics::get_gauge(const std::string& name) const {
  std::lock_guard<std::mutex> lock(gauges_mu_);
  auto it = gauges_.find(name);
  if (it == gauges_.end()) return std::nullopt;
  return it->second;
}

std::optional<HistogramStats> LocalMetrics::get_histogram_stats(const std::string& name) const {
  std::lock_guard<std::mutex> lock(histograms_mu_);
  auto it = histograms_.find(name);
  if (it == histograms_.end()) return std::nullopt;
  return stats_of(it->second);
}

void LocalMetrics::reset() {
  // std::scoped_lock takes the three without deadlock, and no recording can fall between the
  // clears.
  std::scoped_lock lock(counters_mu_, gauges_mu_, histograms_mu_);
  counters_.clear();
  gauges_.clear();
  histograms_.clear();
}

MetricsSnapshot LocalMetrics::snapshot() const {
  MetricsSnapshot out;
  std::scoped_lock lock(counters_mu_, gauges_mu_, histograms_mu_);
  out.counters = counters_;
  out.gauges = gauges_;
  // Percentiles are worked out for every histogram while all locks are held, so the three maps
  // match in time but recorders wait meanwhile.
  for (const auto& [name, h] : histograms_) out.histograms.emplace(name, stats_of(h));
  return out;
}

std::string pending_gauge_name(const std::string& lane_id) {
  // Lane "query" gives "queue.lane.query.pending".
  return "queue.lane." + lane_id + ".pending";
}

// Each call makes a separate store; only copies of the returned object share it.
QueueMetrics QueueMetrics::local() { return QueueMetrics(std::make_shared<LocalMetrics>()); }

}  // namespace kelvra::lane
