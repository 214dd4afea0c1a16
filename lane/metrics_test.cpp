/*
 * Feeds known values to the local metrics store and to the threshold alerts of a lane, and
 * compares the exact results. The metrics cases write through the recording calls, then read back
 * by name and through a snapshot, which must agree. The alert case sends its depths through one
 * manager, which remembers the level already raised, so the order of the calls matters.
 */
#include "lane/metrics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lane/alerts.hpp"

namespace kelvra::lane {
namespace {

TEST(LocalMetrics, HistogramStatisticsAndPercentiles) {
  struct Case {
    std::vector<double> samples;
    // Count, sum, minimum, maximum and mean come first, then four percentiles. The first
    // percentile takes the upper of two middle samples: 6, not 5.5, for the ten values, and 3 for
    // {3, 1}.
    HistogramStats want;
  } cases[] = {
      {{3, 7, 1, 10, 5, 2, 9, 4, 8, 6}, {10, 55, 1, 10, 5.5, 6, 10, 10, 10}},
      {{3, 1}, {2, 4, 1, 3, 2, 3, 3, 3, 3}},
      {{42}, {1, 42, 42, 42, 42, 42, 42, 42, 42}},
  };
  for (const auto& c : cases) {
    LocalMetrics m;
    for (double s : c.samples) m.record_histogram("h", s);
    EXPECT_EQ(m.get_histogram_stats("h"), c.want);
    EXPECT_EQ(m.snapshot().histograms.at("h"), c.want);
  }
}

TEST(LocalMetrics, CountersGaugesAndReset) {
  LocalMetrics m;
  EXPECT_EQ(m.get_counter("c"), std::nullopt);  // unknown, not 0
  EXPECT_EQ(m.get_gauge("g"), std::nullopt);
  EXPECT_EQ(m.get_histogram_stats("h"), std::nullopt);
  m.increment_counter("c", 5);
  m.increment_counter("c", 5);
  m.set_gauge("g", 1.5);
  m.set_gauge("g", 2.5);
  m.record_histogram("h", 1);
  EXPECT_EQ(m.get_counter("c"), 10u);
  EXPECT_EQ(m.get_gauge("g"), 2.5);
  MetricsSnapshot s = m.snapshot();
  EXPECT_EQ(s.counters.at("c"), 10u);
  EXPECT_EQ(s.gauges.at("g"), 2.5);
  EXPECT_EQ(s.histograms.at("h").count, 1u);
  m.reset();
  s = m.snapshot();
  EXPECT_TRUE(s.counters.empty() && s.gauges.empty() && s.histograms.empty());
  EXPECT_TRUE(QueueMetrics::local().snapshot().counters.empty());
}

TEST(AlertManager, RaisesEachLevelOncePerEpisode) {
  auto alerts = AlertManager::with_queue_depth_alerts(50, 100);
  std::vector<std::string> heard;
  alerts->add_callback([&](const Alert& a) { heard.push_back(a.lane_id + ":" + a.message); });
  std::vector<std::optional<AlertLevel>> raised;
  // 50 raises the warning, 60 stays silent within the same episode and 100 raises critical; 20 is
  // below both thresholds and ends the episode, so 70 warns again.
  for (std::size_t depth : {10, 50, 60, 100, 150, 20, 70}) {
    auto a = alerts->check_queue_depth("q", depth);
    raised.push_back(a ? std::optional(a->level) : std::nullopt);
  }
  const std::vector<std::optional<AlertLevel>> want = {
      std::nullopt, AlertLevel::kWarning, std::nullopt,        AlertLevel::kCritical,
      std::nullopt, std::nullopt,         AlertLevel::kWarning};
  EXPECT_EQ(raised, want);
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0], "q:warning queue_depth of lane q reached 50");
  // Latency alerts stay off until thresholds are set.
  EXPECT_EQ(alerts->check_latency("q", 1e9), std::nullopt);
  alerts->set_latency_thresholds(100, 1000);
  // 2000 is past both limits, so critical comes at once, with no warning before it.
  auto latency = alerts->check_latency("q", 2000);
  ASSERT_TRUE(latency);
  EXPECT_EQ(latency->level, AlertLevel::kCritical);
}

}  // namespace
}  // namespace kelvra::lane
