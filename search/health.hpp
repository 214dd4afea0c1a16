// Counts each engine's consecutive failures and suspends an engine that keeps failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/time.hpp"

namespace kelvra::search {

class HealthMonitor {
 public:
  // Suspensions are timed by `clock`, the steady one unless a test hands in its own.
  explicit HealthMonitor(uint32_t max_failures = 3,
                         std::chrono::seconds suspend_duration = std::chrono::seconds(60),
                         std::shared_ptr<const platform::Clock> clock = platform::Clock::steady());

  // True while a suspension of `engine` lasts. An expired one stays recorded: the engine is
  // selectable again, and its next failure suspends it at once.
  bool is_suspended(const std::string& engine) const;
  // One more failure; from max_failures on, each failure (re)starts a suspension from now.
  void record_failure(const std::string& engine);
  // Back to no failures and no suspension.
  void record_success(const std::string& engine);

 private:
  struct Record {
    uint32_t consecutive_failures = 0;
    std::optional<platform::Clock::time_point> suspended_until;
  };
  uint32_t max_failures_;
  std::chrono::seconds suspend_duration_;
  std::shared_ptr<const platform::Clock> clock_;
  std::map<std::string, Record> records_;
};

}  // namespace kelvra::search
