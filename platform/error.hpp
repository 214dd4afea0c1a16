// Error values with a chain of human-readable contexts.
//
// An error is built from its cause and wrapped by each caller that adds what it was doing:
//
//   return Error("No such file or directory").context("Failed to read config file");
//
// display() shows the chain outermost first, joined by ": "
// ("Failed to read config file: No such file or directory").
//
// Beside its messages an error carries a kind, set where the error is made and kept through
// every context, so that callers act on what happened without reading the text meant for people.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::platform {

// What went wrong, as far as a caller may act on it. kOther is every failure no caller tells apart.
enum class ErrorKind {
  kOther,
  kCancelled,         // the caller's cancellation token ended the work
  kTimedOut,          // a deadline or time-out passed first
  kNotFound,          // a file, directory or named thing does not exist
  kPermissionDenied,  // the system refused access
  kAlreadyExists,     // something to be created is there already
  kInvalidArgument,   // the request itself is malformed
  kIo,                // reading or writing failed otherwise
  kParse,             // text that should hold a format does not
};

// The kind's name in lower case with spaces ("timed out"), for logs and test reports.
std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  explicit Error(std::string message);
  Error(ErrorKind kind, std::string message);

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
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::kOther;
};

}  // namespace kelvra::platform
