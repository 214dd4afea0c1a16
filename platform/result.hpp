// Result<T>: a value or an Error, returned by every fallible function instead of throwing across
// module boundaries. The error type defaults to platform::Error; public operations of the engine
// use their own typed error (Result<T, CodeError>).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/error.hpp"

namespace kelvra::platform {

template <typename T, typename E = Error>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, E>,
                "a Result of its own error type is meaningless");

 public:
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, E> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}          // NOLINT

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

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::move(std::get<1>(v_)); }

  // Adds an outer context to the error, if there is one.
  Result&& context(std::string message) &&
    requires std::is_same_v<E, Error>
  {
    if (!ok()) std::get<1>(v_).context(std::move(message));
    return std::move(*this);
  }

 private:
  T& checked_value() { return std::get<0>(v_); }
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

  Result&& context(std::string message) &&
    requires std::is_same_v<E, Error>
  {
    if (error_) error_->context(std::move(message));
    return std::move(*this);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace kelvra::platform

#define KELVRA_CONCAT_INNER(a, b) a##b
#define KELVRA_CONCAT(a, b) KELVRA_CONCAT_INNER(a, b)

// Returns the error of a Result<void> (or any Result) expression from the enclosing function.
#define KELVRA_RETURN_IF_ERROR(expr)                                    \
  do {                                                                  \
    auto&& kelvra_status_ = (expr);                                     \
    if (!kelvra_status_.ok()) return std::move(kelvra_status_).error(); \
  } while (0)

// KELVRA_ASSIGN_OR_RETURN(auto text, read_file(path));
// lhs and tmp are declarations ("auto text"), which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KELVRA_ASSIGN_OR_RETURN(lhs, expr) \
  KELVRA_ASSIGN_OR_RETURN_IMPL(KELVRA_CONCAT(kelvra_result_, __LINE__), lhs, expr)
#define KELVRA_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return std::move(tmp).error();      \
  lhs = std::move(tmp).value()
// NOLINTEND(bugprone-macro-parentheses)
