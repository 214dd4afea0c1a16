// Queues between threads and tasks.
//
//   auto [tx, rx] = bounded<Event>(256);    // or unbounded<Event>()
//   tx.send(event, token, deadline);        // blocks while full (back-pressure)
//   auto got = rx.recv(token, deadline);    // got.status: kValue, kClosed, kTimeout, kCancelled
//
// - bounded / unbounded: many senders (Sender is copyable), one receiver. When every Sender is
//   gone the receiver drains what is queued, then reports kClosed. When the Receiver is gone or
//   close()d, sends fail with kClosed and hand the value back.
// - broadcast: every subscribed receiver sees every value sent after it subscribed. A receiver
//   that falls more than `capacity` values behind gets one kLagged outcome (with the number of
//   values it missed) and continues from the oldest value still kept.
// - oneshot: a single value; kClosed if the sender goes away without sending.
//
// Every blocking call takes a CancellationToken and a Deadline. Cancellation wakes the waiter at
// once through the token's callback (see internal/wait.hpp); a cancelled token fails the call even
// when it could have completed, so a loop over a busy channel still stops. A value that was not
// delivered is never lost: it stays queued (receive) or is handed back (send).
//
// Locking: each channel has one mutex. Values are never destroyed under it (a value may own a
// Sender of the same channel, whose destructor takes that mutex), and waiters are notified after
// it is released.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/cancellation.hpp"
#include "platform/internal/wait.hpp"
#include "platform/time.hpp"

namespace kelvra::platform {

enum class RecvStatus {
  kValue,      // a value was received
  kEmpty,      // try_recv only: nothing queued right now
  kClosed,     // nothing queued and nothing more will come
  kTimeout,    // the deadline passed while waiting
  kCancelled,  // the token was cancelled
  kLagged,     // broadcast only: values were missed; `skipped` says how many
};

enum class SendStatus {
  kSent,       // the value was queued
  kFull,       // try_send only: a bounded channel has no free slot
  kClosed,     // nobody will receive; the value is handed back
  kTimeout,    // the deadline passed while waiting for a free slot
  kCancelled,  // the token was cancelled
};

const char* to_string(RecvStatus status);
const char* to_string(SendStatus status);

template <typename T>
struct RecvResult {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> value;     // present exactly when status == kValue
  std::uint64_t skipped = 0;  // when status == kLagged

  bool ok() const { return status == RecvStatus::kValue; }
  explicit operator bool() const { return ok(); }
};

template <typename T>
struct SendResult {
  SendStatus status = SendStatus::kSent;
  std::optional<T> value;  // the value handed back when it was not sent

  bool ok() const { return status == SendStatus::kSent; }
  explicit operator bool() const { return ok(); }
};

namespace internal {

// The outcome of a receive whose wait was cancelled or timed out.
template <typename T>
RecvResult<T> wait_failed(WaitResult waited) {
  return {waited == WaitResult::kCancelled ? RecvStatus::kCancelled : RecvStatus::kTimeout,
          std::nullopt, 0};
}

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// The queue of a channel: a ring of slots that grows as needed and is reused, so that a value
// passing through costs no allocation (a deque allocates a node per value of an event's size, on
// the sending thread, and frees it on the receiving one). The slots are let go once the ring
// empties after holding many, so a burst on an unbounded channel does not keep its memory.
template <typename T>
class Ring {
 public:
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }

  void push_back(T&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }

  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    if (--count_ == 0 && slots_.size() > kKeptSlots) {
      std::vector<std::optional<T>>().swap(slots_);
      head_ = 0;
    }
  }

  void swap(Ring& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  static constexpr std::size_t kKeptSlots = 1024;

  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(16, slots_.size() * 2));
    for (std::size_t i = 0; i < count_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable readable;  // the receiver waits here
  std::condition_variable writable;  // senders of a full bounded channel wait here
  Ring<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;  // the receiver is gone or closed: no more sends
  // Waiters, so that the common uncontended path skips the notify system call.
  std::size_t receiver_waiting = 0;
  std::size_t senders_waiting = 0;
  // Run once by the send that queues the first value (see Receiver::on_first_value).
  bool any_sent = false;
  std::function<void()> first_value;
  // Called by the send or the sender's going that ends an armed wait (see Receiver::set_waker).
  std::shared_ptr<const std::function<void()>> waker;
  bool waker_armed = false;

  // The waker, taken out to be called once the lock is released, when a wait is armed.
  std::shared_ptr<const std::function<void()>> take_armed_waker_locked() {
    if (!waker_armed) return nullptr;
    waker_armed = false;
    return waker;
  }
};

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> kept;           // the last `capacity` values sent
  std::uint64_t first_seq = 0;  // sequence number of kept.front()
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::size_t waiting = 0;

  std::uint64_t end_seq() const { return first_seq + kept.size(); }
};

template <typename T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped unsent
  bool receiver_gone = false;
};

}  // namespace internal

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded();

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard<std::mutex> lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while a bounded channel is full.
  SendResult<T> send(T value, const CancellationToken& token = CancellationToken::none(),
                     Deadline deadline = kNoDeadline) {
    if (!st_) return {SendStatus::kClosed, std::move(value)};
    std::unique_lock<std::mutex> lock(st_->mu);
    if (SendStatus failed = wait_for_room(lock, token, deadline); failed != SendStatus::kSent) {
      return {failed, std::move(value)};
    }
    return push_locked(lock, std::move(value));
  }

  // Queues the values in order, waiting while a bounded channel is full: one lock and at most
  // one wake-up of the receiver for each run of values that fit. A failure (kClosed, kTimeout,
  // kCancelled) leaves the values from the first one not sent on in `values`; the ones before it
  // were sent. For a writer that produces in bursts.
  SendStatus send_all(std::vector<T>& values,
                      const CancellationToken& token = CancellationToken::none(),
                      Deadline deadline = kNoDeadline) {
    if (!st_) return SendStatus::kClosed;
    std::size_t next = 0;
    while (next < values.size()) {
      std::unique_lock<std::mutex> lock(st_->mu);
      SendStatus failed = wait_for_room(lock, token, deadline);
      if (failed == SendStatus::kSent && st_->closed) failed = SendStatus::kClosed;
      if (failed != SendStatus::kSent) {
        if (lock.owns_lock()) lock.unlock();
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(next));
        return failed;
      }
      while (next < values.size() && st_->items.size() < st_->capacity) {
        st_->items.push_back(std::move(values[next++]));
      }
      std::function<void()> first = take_first_value_locked();
      auto waker = st_->take_armed_waker_locked();
      bool wake = st_->receiver_waiting > 0;
      lock.unlock();
      if (wake) st_->readable.notify_all();
      if (waker) (*waker)();
      if (first) first();
    }
    return SendStatus::kSent;
  }

  // Queues `value` only if that needs no waiting.
  SendResult<T> try_send(T value) {
    if (!st_) return {SendStatus::kClosed, std::move(value)};
    std::unique_lock<std::mutex> lock(st_->mu);
    if (!st_->closed && st_->items.size() >= st_->capacity) {
      return {SendStatus::kFull, std::move(value)};
    }
    return push_locked(lock, std::move(value));
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->closed;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  explicit Sender(std::shared_ptr<internal::QueueState<T>> st) : st_(std::move(st)) {}

  // Waits under `lock` until the channel has room or is closed: kSent then, with the lock held;
  // otherwise kCancelled or kTimeout, with the lock released.
  SendStatus wait_for_room(std::unique_lock<std::mutex>& lock, const CancellationToken& token,
                           Deadline deadline) {
    ++st_->senders_waiting;
    auto waited = internal::wait_until(lock, st_->writable, token, deadline, [&] {
      return st_->closed || st_->items.size() < st_->capacity;
    });
    --st_->senders_waiting;
    if (waited == internal::WaitResult::kReady) return SendStatus::kSent;
    // A free slot may have been signalled to this sender alone: pass the wake-up on.
    bool pass_on = st_->senders_waiting > 0 && st_->items.size() < st_->capacity;
    lock.unlock();
    if (pass_on) st_->writable.notify_one();
    return waited == internal::WaitResult::kCancelled ? SendStatus::kCancelled
                                                      : SendStatus::kTimeout;
  }

  SendResult<T> push_locked(std::unique_lock<std::mutex>& lock, T&& value) {
    if (st_->closed) return {SendStatus::kClosed, std::move(value)};
    st_->items.push_back(std::move(value));
    std::function<void()> first = take_first_value_locked();
    auto waker = st_->take_armed_waker_locked();
    bool wake = st_->receiver_waiting > 0;
    lock.unlock();
    if (wake) st_->readable.notify_all();
    if (waker) (*waker)();
    if (first) first();
    return {SendStatus::kSent, std::nullopt};
  }

  // The first-value callback, taken out to be run once the lock is released: only by the send
  // that queued the channel's first value.
  std::function<void()> take_first_value_locked() {
    if (st_->any_sent) return {};
    st_->any_sent = true;
    return std::move(st_->first_value);
  }

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    bool wake;
    std::function<void()> unrun;  // destroyed outside the lock: it may own the receiver
    std::shared_ptr<const std::function<void()>> waker;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      const bool last = --st->senders == 0;
      wake = last && st->receiver_waiting > 0;
      if (last) {
        unrun = std::move(st->first_value);
        waker = st->take_armed_waker_locked();
      }
    }
    if (wake) st->readable.notify_all();
    if (waker) (*waker)();
  }

  std::shared_ptr<internal::QueueState<T>> st_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value, waiting until one is sent, every sender is gone (kClosed), the token is
  // cancelled or the deadline passes.
  RecvResult<T> recv(const CancellationToken& token = CancellationToken::none(),
                     Deadline deadline = kNoDeadline) {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::unique_lock<std::mutex> lock(st_->mu);
    ++st_->receiver_waiting;
    auto waited = internal::wait_until(lock, st_->readable, token, deadline, [&] {
      return !st_->items.empty() || st_->senders == 0 || st_->closed;
    });
    --st_->receiver_waiting;
    if (waited != internal::WaitResult::kReady) return internal::wait_failed<T>(waited);
    return pop_locked(lock);
  }

  RecvResult<T> try_recv() {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->items.empty() && st_->senders > 0 && !st_->closed) {
      return {RecvStatus::kEmpty, std::nullopt, 0};
    }
    return pop_locked(lock);
  }

  // Moves every value queued now to the back of `out`, in order, under one lock and with one
  // wake-up of the waiting senders: kValue when any was moved, otherwise kEmpty or kClosed as
  // try_recv would say. For a reader that drains in bursts; `out` is any sequence with push_back
  // (a vector that the reader clears and reuses allocates nothing once warm).
  template <typename Out>
  RecvStatus try_recv_all(Out& out) {
    if (!st_) return RecvStatus::kClosed;
    std::unique_lock<std::mutex> lock(st_->mu);
    if (st_->items.empty()) {
      return st_->senders > 0 && !st_->closed ? RecvStatus::kEmpty : RecvStatus::kClosed;
    }
    while (!st_->items.empty()) {
      out.push_back(std::move(st_->items.front()));
      st_->items.pop_front();
    }
    bool wake = st_->senders_waiting > 0;
    lock.unlock();
    if (wake) st_->writable.notify_all();
    return RecvStatus::kValue;
  }

  // Refuses further sends (they fail with kClosed); what is already queued can still be received.
  void close() {
    if (!st_) return;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      st_->closed = true;
      wake = st_->senders_waiting > 0;
    }
    if (wake) st_->writable.notify_all();
  }

  // Has `fn` called once, by the send that queues the channel's first value (on the sending
  // thread, after the channel's lock is released and before that send returns), or at once here
  // when a value was queued already. For a receiving side that is started only when there is
  // something to receive. A callback not yet run is dropped unrun when every sender is gone, and
  // may own this receiver: nothing can be sent then.
  void on_first_value(std::function<void()> fn) {
    if (!st_ || !fn) return;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (!st_->any_sent) {
        if (st_->senders > 0) st_->first_value = std::move(fn);
        return;
      }
    }
    fn();
  }

  // Sets what ends a wait that no thread sits in: a reader that is woken some other way (an event
  // loop watching a file descriptor) arms the waker when it finds nothing queued, and the send
  // that queues the next value, or the going of the last sender, then calls it once, on that
  // thread after the channel's lock is released. It must be quick and must not use this channel.
  void set_waker(std::function<void()> waker) {
    if (!st_) return;
    auto made = std::make_shared<const std::function<void()>>(std::move(waker));
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->waker.swap(made);
    st_->waker_armed = false;
    // The one replaced goes once the lock is released.
  }

  // Asks for one call of the waker: true when nothing is queued and a sender remains (the call
  // comes later); false, arming nothing, when there is something to receive now, or the end.
  bool arm_waker() {
    if (!st_) return false;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->items.empty() || st_->senders == 0 || st_->closed || !st_->waker) return false;
    st_->waker_armed = true;
    return true;
  }

  // Values queued now.
  std::size_t size() const {
    if (!st_) return 0;
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->items.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  explicit Receiver(std::shared_ptr<internal::QueueState<T>> st) : st_(std::move(st)) {}

  RecvResult<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (st_->items.empty()) return {RecvStatus::kClosed, std::nullopt, 0};
    RecvResult<T> out{RecvStatus::kValue, std::move(st_->items.front()), 0};
    st_->items.pop_front();
    bool wake = st_->senders_waiting > 0;
    lock.unlock();
    // One slot, one sender. A sender that is woken but gives up passes the wake-up on (send).
    if (wake) st_->writable.notify_one();
    return out;
  }

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    internal::Ring<T> dropped;
    std::shared_ptr<const std::function<void()>> waker;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->closed = true;
      dropped.swap(st->items);
      waker = std::move(st->waker);
      st->waker_armed = false;
      wake = st->senders_waiting > 0;
    }
    if (wake) st->writable.notify_all();
    // `dropped` and the waker are destroyed here, outside the lock.
  }

  std::shared_ptr<internal::QueueState<T>> st_;
};

// A channel holding at most `capacity` values (a capacity of 0 is taken as 1).
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto st = std::make_shared<internal::QueueState<T>>(std::max<std::size_t>(capacity, 1));
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose send never waits.
template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<internal::QueueState<T>>(internal::kUnbounded);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <typename T>
class BroadcastSender;
template <typename T>
class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : st_(std::move(other.st_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value (a copy), kLagged once after missing values, kClosed when every sender is gone
  // and everything kept has been seen.
  RecvResult<T> recv(const CancellationToken& token = CancellationToken::none(),
                     Deadline deadline = kNoDeadline) {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::unique_lock<std::mutex> lock(st_->mu);
    ++st_->waiting;
    auto waited = internal::wait_until(lock, st_->cv, token, deadline,
                                       [&] { return next_ < st_->end_seq() || st_->senders == 0; });
    --st_->waiting;
    if (waited != internal::WaitResult::kReady) return internal::wait_failed<T>(waited);
    return take_locked();
  }

  RecvResult<T> try_recv() {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::lock_guard<std::mutex> lock(st_->mu);
    if (next_ >= st_->end_seq() && st_->senders > 0) return {RecvStatus::kEmpty, std::nullopt, 0};
    return take_locked();
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<internal::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  RecvResult<T> take_locked() {
    if (next_ < st_->first_seq) {
      std::uint64_t skipped = st_->first_seq - next_;
      next_ = st_->first_seq;
      return {RecvStatus::kLagged, std::nullopt, skipped};
    }
    if (next_ >= st_->end_seq()) return {RecvStatus::kClosed, std::nullopt, 0};
    RecvResult<T> out{RecvStatus::kValue, st_->kept[next_ - st_->first_seq], 0};
    ++next_;
    return out;
  }

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard<std::mutex> lock(st->mu);
    --st->receivers;
  }

  std::shared_ptr<internal::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;  // sequence number of the next value this receiver reads
};

template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : st_(other.st_) {
    if (st_) {
      std::lock_guard<std::mutex> lock(st_->mu);
      ++st_->senders;
    }
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) *this = BroadcastSender(other);
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Offers `value` to every current receiver; never waits (slow receivers lag instead). Fails
  // with kClosed, handing the value back, when there is no receiver.
  SendResult<T> send(T value) {
    if (!st_) return {SendStatus::kClosed, std::move(value)};
    std::optional<T> evicted;  // destroyed after the lock is released
    bool wake;
    {
      std::lock_guard<std::mutex> lock(st_->mu);
      if (st_->receivers == 0) return {SendStatus::kClosed, std::move(value)};
      st_->kept.push_back(std::move(value));
      if (st_->kept.size() > st_->capacity) {
        evicted.emplace(std::move(st_->kept.front()));
        st_->kept.pop_front();
        ++st_->first_seq;
      }
      wake = st_->waiting > 0;
    }
    if (wake) st_->cv.notify_all();
    return {SendStatus::kSent, std::nullopt};
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const {
    if (!st_) return {};
    std::lock_guard<std::mutex> lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->end_seq());
  }

  std::size_t receiver_count() const {
    if (!st_) return 0;
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<internal::BroadcastState<T>> st) : st_(std::move(st)) {}

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      wake = --st->senders == 0 && st->waiting > 0;
    }
    if (wake) st->cv.notify_all();
  }

  std::shared_ptr<internal::BroadcastState<T>> st_;
};

// A broadcast channel keeping the last `capacity` values (0 is taken as 1), with one receiver
// already subscribed.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<internal::BroadcastState<T>>(std::max<std::size_t>(capacity, 1));
  st->receivers = 1;
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

template <typename T>
class OneshotSender;
template <typename T>
class OneshotReceiver;
template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers `value`; later sends fail with kClosed. Fails with kClosed, handing the value back,
  // when the receiver is gone or closed.
  SendResult<T> send(T value) {
    auto st = std::move(st_);
    if (!st) return {SendStatus::kClosed, std::move(value)};
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->sender_done = true;
      if (st->receiver_gone) return {SendStatus::kClosed, std::move(value)};
      st->value.emplace(std::move(value));
    }
    st->cv.notify_all();
    return {SendStatus::kSent, std::nullopt};
  }

  // True once the receiver is gone or closed (a producer may then skip the work).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> st) : st_(std::move(st)) {}

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    {
      std::lock_guard<std::mutex> lock(st->mu);
      st->sender_done = true;
    }
    st->cv.notify_all();
  }

  std::shared_ptr<internal::OneshotState<T>> st_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      st_ = std::move(other.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, once; kClosed if the sender went away without sending or it was already taken.
  RecvResult<T> recv(const CancellationToken& token = CancellationToken::none(),
                     Deadline deadline = kNoDeadline) {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::unique_lock<std::mutex> lock(st_->mu);
    auto waited = internal::wait_until(lock, st_->cv, token, deadline,
                                       [&] { return st_->value.has_value() || st_->sender_done; });
    if (waited != internal::WaitResult::kReady) return internal::wait_failed<T>(waited);
    return take_locked();
  }

  RecvResult<T> try_recv() {
    if (!st_) return {RecvStatus::kClosed, std::nullopt, 0};
    std::lock_guard<std::mutex> lock(st_->mu);
    if (!st_->value && !st_->sender_done) return {RecvStatus::kEmpty, std::nullopt, 0};
    return take_locked();
  }

  // Refuses the value from now on; one already sent can still be received.
  void close() {
    if (!st_) return;
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->receiver_gone = true;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> st) : st_(std::move(st)) {}

  RecvResult<T> take_locked() {
    if (!st_->value) return {RecvStatus::kClosed, std::nullopt, 0};
    RecvResult<T> out{RecvStatus::kValue, std::move(st_->value), 0};
    st_->value.reset();
    return out;
  }

  void release() {
    auto st = std::move(st_);
    if (!st) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(st->mu);
    st->receiver_gone = true;
    dropped.swap(st->value);
  }

  std::shared_ptr<internal::OneshotState<T>> st_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace kelvra::platform
