// Process-wide telemetry of every queue: submissions, completions with their durations, and final
// failures, each with the attribute "lane". Recording does nothing until a sink is installed.
#pragma once

#include <memory>
#include <string>

namespace kelvra::lane {

class TelemetrySink {
 public:
  virtual ~TelemetrySink() = default;
  virtual void submitted(const std::string& lane) = 0;
  virtual void completed(const std::string& lane, double seconds) = 0;
  virtual void failed(const std::string& lane) = 0;
};

namespace telemetry {

// Installs the process's sink; only the first call takes effect. Returns whether it did.
bool install(std::shared_ptr<TelemetrySink> sink);

void record_submit(const std::string& lane);
void record_complete(const std::string& lane, double seconds);
void record_failure(const std::string& lane);

}  // namespace telemetry
}  // namespace kelvra::lane
