/*
 * Builds errors as a vector of messages, outermost first, beside a kind and an optional mark
 * pointer. Constructors store the cause as the sole entry, and context calls insert in front of
 * it, so the cause stays last and the kind and mark are untouched.
 */
#include "platform/error.hpp"

#include <utility>

namespace kelvra::platform {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kCancelled:
      return "cancelled";
    case ErrorKind::kTimedOut:
      return "timed out";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kPermissionDenied:
      return "permission denied";
    case ErrorKind::kAlreadyExists:
      return "already exists";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kParse:
      return "parse";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "other";
}

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  chain_.push_back(std::move(message));
}

Error Error::from_exception(const std::exception& e) { return Error(e.what()); }

Error& Error::context(std::string message) & {
  chain_.insert(chain_.begin(), std::move(message));
  return *this;
}

Error&& Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  // Refers to this same object, so a temporary's result must be moved or copied out before the
  // full expression ends.
  return std::move(*this);
}

Error& Error::mark(const ErrorMark& mark) & {
  mark_ = &mark;
  return *this;
}

Error&& Error::mark(const ErrorMark& mark) && {
  mark_ = &mark;
  return std::move(*this);
}

std::string Error::display() const {
  std::string out;
  for (const auto& m : chain_) {
    // An empty outermost message therefore leaves no leading separator.
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace kelvra::platform
