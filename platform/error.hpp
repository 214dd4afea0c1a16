// Error values with a chain of human-readable contexts.
//
// An error is built from its cause and wrapped by each caller that adds what it was doing:
//
//   return Error("No such file or directory").context("Failed to read config file");
//
// display() shows the chain outermost first, joined by ": "
// ("Failed to read config file: No such file or directory").
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::platform {

class Error {
 public:
  explicit Error(std::string message);

  static Error from_exception(const std::exception& e);

  // Adds an outer context: the new message is shown before the existing ones.
  Error& context(std::string message) &;
  Error&& context(std::string message) &&;

  // The messages, outermost first. Never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The outermost message alone, which is what logs and events report.
  const std::string& message() const { return chain_.front(); }
  // The innermost message: the original cause.
  const std::string& root_cause() const { return chain_.back(); }
  // The whole chain joined by ": ".
  std::string display() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

}  // namespace kelvra::platform
