// Side-by-side timing for benchmarks whose closing ratio compares sides measured in one run: the
// sides are run in turn, round after round (the order rotated each round, so that none always
// follows the same neighbour), at least kMinRounds times each, until every side's median moved
// by less than kStable between two rounds, or kMaxRounds passed. A single timing per side is at
// the mercy of whatever else the machine did at that moment; a median of interleaved runs is not.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kelvra::bench {

struct Side {
  std::string name;
  std::function<void()> run;             // one timed run
  std::function<void()> before = [] {};  // before each run, untimed
  std::function<void()> after = [] {};   // after each run, untimed
};

struct SideTimes {
  std::vector<std::vector<double>> seconds;  // per side, each run
  std::vector<double> medians;               // per side
  std::size_t rounds = 0;
};

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline constexpr std::size_t kMinRounds = 5;
inline constexpr std::size_t kMaxRounds = 25;
inline constexpr double kStable = 0.02;

// Runs each side once untimed first (what a first run builds is not what is compared).
inline SideTimes interleaved(const std::vector<Side>& sides, std::size_t min_rounds = kMinRounds,
                             std::size_t max_rounds = kMaxRounds) {
  SideTimes out;
  out.seconds.resize(sides.size());
  out.medians.assign(sides.size(), 0);
  for (const Side& s : sides) {
    s.before();
    s.run();
    s.after();
  }
  std::vector<double> last(sides.size(), -1);
  for (std::size_t round = 0; round < max_rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (k + round) % sides.size();
      sides[i].before();
      const auto start = std::chrono::steady_clock::now();
      sides[i].run();
      out.seconds[i].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      sides[i].after();
    }
    out.rounds = round + 1;
    bool stable = out.rounds >= min_rounds;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      out.medians[i] = median_of(out.seconds[i]);
      if (last[i] <= 0 || std::abs(out.medians[i] - last[i]) > kStable * last[i]) stable = false;
      last[i] = out.medians[i];
    }
    if (stable) break;
  }
  return out;
}

}  // namespace kelvra::bench
