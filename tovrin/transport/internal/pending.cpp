/*
 * Matches replies to waiting requests by id, through a map of one-shot senders guarded by one
 * mutex. A caller adds its id before writing and then waits, while the reader delivers replies and
 * closes the table when its input ends. Senders are moved out of the map under the lock, but used
 * or destroyed only after it is released.
 */
#include "tovrin/transport/internal/pending.hpp"

#include <utility>

#include "platform/time.hpp"

namespace kelvra::tovrin::internal {

PendingReplies::Receiver PendingReplies::add(const std::string& id) {
  auto [tx, rx] = platform::oneshot<TovrinResponse>();
  platform::OneshotSender<TovrinResponse> replaced;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::move(rx);  // tx goes away unsent: the receiver sees the end
    // A new id gets an empty sender here, so `replaced` stays empty; a duplicate id yields the
    // earlier request's sender.
    auto [it, inserted] = waiting_.try_emplace(id);
    replaced = std::exchange(it->second, std::move(tx));
  }
  // `replaced` (if any) is dropped here, outside the lock: its request ends with ConnectionClosed.
  return std::move(rx);
}

void PendingReplies::remove(const std::string& id) {
  // Declared before the lock, so destroyed after it.
  platform::OneshotSender<TovrinResponse> gone;
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  gone = std::move(it->second);
  waiting_.erase(it);
}

void PendingReplies::deliver(TovrinResponse response) {
  platform::OneshotSender<TovrinResponse> tx;
  {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(response.id);
    if (it == waiting_.end()) return;
    tx = std::move(it->second);
    waiting_.erase(it);
  }
  (void)tx.send(std::move(response));  // a request that stopped waiting drops it
}

void PendingReplies::close() {
  std::map<std::string, platform::OneshotSender<TovrinResponse>> ended;
  std::lock_guard lock(mu_);
  // Set under the same lock as the swap: an add comes either before both and is ended here, or
  // after both and gets an ended receiver.
  closed_ = true;
  ended.swap(waiting_);
}

TovrinResult<TovrinResponse> PendingReplies::wait(const std::string& id, Receiver& receiver,
                                                  std::chrono::milliseconds timeout) {
  auto got = receiver.recv(platform::CancellationToken::none(), platform::deadline_after(timeout));
  if (got.ok()) return std::move(*got.value);
  remove(id);
  if (got.status == platform::RecvStatus::kTimeout) {
    return TovrinError::timeout(static_cast<uint64_t>(timeout.count()));
  }
  return TovrinError::connection_closed();
}

}  // namespace kelvra::tovrin::internal
