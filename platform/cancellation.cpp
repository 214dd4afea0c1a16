#include "platform/cancellation.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kelvra::platform {
namespace internal {

struct TokenState {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  bool running_callbacks = false;
  std::thread::id running_thread;
  unsigned long long next_id = 1;
  // By id, which only grows: registering appends, and no registration costs an allocation of
  // its own (a token's callbacks come and go with every wait on it).
  std::vector<std::pair<unsigned long long, std::function<void()>>> callbacks;

  // Registers `callback` under a new id, with `mu` held.
  unsigned long long add_locked(std::function<void()> callback) {
    const unsigned long long id = next_id++;
    callbacks.emplace_back(id, std::move(callback));
    return id;
  }

  // A child keeps its parent alive so that it can leave the parent's callback list when it goes.
  std::shared_ptr<TokenState> parent;
  unsigned long long parent_registration = 0;

  ~TokenState() {
    if (parent) parent->unregister(parent_registration);
  }

  void unregister(unsigned long long id) {
    std::unique_lock lock(mu);
    const auto it = std::lower_bound(
        callbacks.begin(), callbacks.end(), id,
        [](const auto& entry, unsigned long long key) { return entry.first < key; });
    if (it != callbacks.end() && it->first == id) {
      std::function<void()> gone = std::move(it->second);
      callbacks.erase(it);
      // What the callback holds is let go without the lock.
      lock.unlock();
      return;
    }
    // Already taken by cancel(): if it may be running right now on another thread, wait for the
    // callbacks to finish so the caller can free what they use.
    if (running_callbacks && running_thread != std::this_thread::get_id()) {
      cv.wait(lock, [&] { return !running_callbacks; });
    }
  }

  void cancel() {
    std::vector<std::pair<unsigned long long, std::function<void()>>> to_run;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      to_run.swap(callbacks);
      running_callbacks = true;
      running_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& entry : to_run) {
      try {
        entry.second();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // A failing callback must not keep the others (or child tokens) from being cancelled.
      }
    }
    {
      std::lock_guard lock(mu);
      running_callbacks = false;
    }
    cv.notify_all();
  }
};

}  // namespace internal

using internal::TokenState;

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (state_) state_->unregister(id_);
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<TokenState>()) {}

CancellationToken CancellationToken::none() { return CancellationToken(nullptr); }

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<TokenState>();
  if (!state_) return CancellationToken(child);
  std::weak_ptr<TokenState> weak = child;
  bool parent_cancelled = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      parent_cancelled = true;
    } else {
      const unsigned long long id = state_->add_locked([weak] {
        if (auto c = weak.lock()) c->cancel();
      });
      child->parent = state_;
      child->parent_registration = id;
    }
  }
  if (parent_cancelled) child->cancel();
  return CancellationToken(child);
}

void CancellationToken::cancel() const {
  if (state_) state_->cancel();
}

bool CancellationToken::is_cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> callback) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      return CancelRegistration(state_, state_->add_locked(std::move(callback)));
    }
  }
  callback();
  return {};
}

bool CancellationToken::wait(Deadline deadline) const {
  if (!state_) {
    if (deadline)
      std::this_thread::sleep_until(*deadline);
    else
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    return false;
  }
  std::unique_lock lock(state_->mu);
  if (deadline) {
    state_->cv.wait_until(lock, *deadline, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait(lock, [&] { return state_->cancelled; });
  }
  return state_->cancelled;
}

bool sleep_for(Clock::duration duration, const CancellationToken& token) {
  return !token.wait(deadline_after(duration));
}

}  // namespace kelvra::platform
