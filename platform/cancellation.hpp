// Hierarchical cancellation tokens.
//
// A token is a cheap, copyable handle to shared state. Cancelling a token cancels every child
// made from it (and their children), never its parent. Waits anywhere in the engine take a token
// and return promptly once it is cancelled: they register a callback with on_cancel() that wakes
// them up, instead of polling.
#pragma once

#include <functional>
#include <memory>

#include "platform/time.hpp"

namespace kelvra::platform {

namespace internal {
struct TokenState;
}

class CancellationToken;

// Keeps a cancel callback registered; unregisters it when destroyed. If the callback is running
// on another thread at that moment, the destructor waits for it to finish, so whatever the
// callback touches may be destroyed right after the registration.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<internal::TokenState> state, unsigned long long id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<internal::TokenState> state_;
  unsigned long long id_ = 0;
};

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // A token that is never cancelled; cancel() on it does nothing. For callers with nothing to
  // cancel.
  static CancellationToken none();

  // A child: cancelled when this token is (immediately, if it already is), cancellable alone.
  CancellationToken child_token() const;

  void cancel() const;
  bool is_cancelled() const;

  // Runs `callback` once when the token is cancelled, on the cancelling thread, or right now on
  // this thread if it already is. Callbacks must not block for long.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const;

  // Blocks until the token is cancelled or the deadline passes; returns is_cancelled().
  bool wait(Deadline deadline = kNoDeadline) const;

 private:
  explicit CancellationToken(std::shared_ptr<internal::TokenState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<internal::TokenState> state_;
};

// Sleeps for `duration` unless the token is cancelled first. Returns true when the whole
// duration passed, false when cancelled.
bool sleep_for(Clock::duration duration, const CancellationToken& token);

}  // namespace kelvra::platform
