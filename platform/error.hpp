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
// Where one kind covers cases a caller must tell apart, the maker of one case also marks it.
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

// One case of a kind that some caller tells from the others (a wait that gave up, say, from the
// awaited work's own time-out), defined once by the code that makes such errors, with static
// storage: an error is marked with it by address, and the mark, like the kind, is kept through
// every context. The name is for test reports.
struct ErrorMark {
  std::string_view name;
};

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

  // Marks the error as the case `mark` names, in place of any mark it had.
  Error& mark(const ErrorMark& mark) &;
  Error&& mark(const ErrorMark& mark) &&;
  // Whether the error was marked with `mark` (the very object).
  bool has_mark(const ErrorMark& mark) const { return mark_ == &mark; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::kOther;
  const ErrorMark* mark_ = nullptr;
};

}  // namespace kelvra::platform
