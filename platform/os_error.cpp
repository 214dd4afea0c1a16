/*
 * Turns an errno value into the system's text and an ErrorKind, which errno_error joins into an
 * Error.
 */
#include "platform/os_error.hpp"

#include <errno.h>
#include <string.h>

namespace kelvra::platform {
namespace {

// strerror_r comes in two shapes; each overload picks up the result of one.
[[maybe_unused]] const char* strerror_text(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
// The GNU form may return a static string and leave buf untouched, so its result is what counts.
[[maybe_unused]] const char* strerror_text(const char* result, const char*) { return result; }

}  // namespace

std::string errno_message(int err) {
  char buf[256] = {};
  // The return type of strerror_r selects the overload, so no preprocessor check is needed.
  const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
  // Covers a failed XSI call and an empty text; the message then still carries the number.
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(err);
  return text;
}

std::string os_error_text(int err) {
  return errno_message(err) + " (os error " + std::to_string(err) + ")";
}

ErrorKind errno_kind(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermissionDenied;
    case EEXIST:
      return ErrorKind::kAlreadyExists;
    case EINVAL:
    case ENAMETOOLONG:
      return ErrorKind::kInvalidArgument;
    case ETIMEDOUT:
      return ErrorKind::kTimedOut;
    case ECANCELED:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kIo;
  }
}

Error errno_error(int err) { return Error(errno_kind(err), errno_message(err)); }

}  // namespace kelvra::platform
