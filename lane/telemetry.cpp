#include "lane/telemetry.hpp"

#include <atomic>
#include <mutex>

namespace kelvra::lane::telemetry {

namespace {

// Set once and never cleared, so a sink read through the pointer stays alive.
std::atomic<TelemetrySink*> g_sink{nullptr};

}  // namespace

bool install(std::shared_ptr<TelemetrySink> sink) {
  // Leaked, so that the sink read through the pointer outlives the exit handlers too.
  static std::mutex& mu = *new std::mutex;
  static auto& kept = *new std::shared_ptr<TelemetrySink>;
  std::lock_guard<std::mutex> lock(mu);
  if (kept || !sink) return false;
  kept = std::move(sink);
  g_sink.store(kept.get(), std::memory_order_release);
  return true;
}

void record_submit(const std::string& lane) {
  if (auto* sink = g_sink.load(std::memory_order_acquire)) sink->submitted(lane);
}

void record_complete(const std::string& lane, double seconds) {
  if (auto* sink = g_sink.load(std::memory_order_acquire)) sink->completed(lane, seconds);
}

void record_failure(const std::string& lane) {
  if (auto* sink = g_sink.load(std::memory_order_acquire)) sink->failed(lane);
}

}  // namespace kelvra::lane::telemetry
