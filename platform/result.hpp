// Result<T>: a value or an Error, returned by every fallible function instead of throwing across
// module boundaries.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.hpp"

namespace kelvra::platform {

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> is meaningless");

 public:
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}       // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::move(checked_value()); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::move(std::get<1>(v_)); }

  // Adds an outer context to the error, if there is one.
  Result&& context(std::string message) && {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  T& checked_value() { return std::get<0>(v_); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), has_error_(true) {}  // NOLINT

  bool ok() const noexcept { return !has_error_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

  Result&& context(std::string message) && {
    if (has_error_) error_.context(std::move(message));
    return std::move(*this);
  }

 private:
  Error error_{""};
  bool has_error_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kelvra::platform

#define KELVRA_CONCAT_INNER(a, b) a##b
#define KELVRA_CONCAT(a, b) KELVRA_CONCAT_INNER(a, b)

// Returns the error of a Result<void> (or any Result) expression from the enclosing function.
#define KELVRA_RETURN_IF_ERROR(expr)                               \
  do {                                                             \
    auto&& kelvra_status_ = (expr);                                \
    if (!kelvra_status_.ok()) return std::move(kelvra_status_).error(); \
  } while (0)

// KELVRA_ASSIGN_OR_RETURN(auto text, read_file(path));
#define KELVRA_ASSIGN_OR_RETURN(lhs, expr) \
  KELVRA_ASSIGN_OR_RETURN_IMPL(KELVRA_CONCAT(kelvra_result_, __LINE__), lhs, expr)
#define KELVRA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
