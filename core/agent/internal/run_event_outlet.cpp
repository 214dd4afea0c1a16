// The outlet a run's events go out through, shared by everything the run hands it to.

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/agent/internal/run.hpp"

namespace kelvra::core::agent::internal {

// Sends events on a copy of the shared sender that is taken under the lock and used after its
// release, so a send waiting on a full channel holds up neither close() nor other senders, though
// one already under way may outlast close().
RunEventOutlet::RunEventOutlet(std::optional<EventSender> tx, bool frames)
    : shared_(std::make_shared<Shared>()), present_(tx.has_value()), frames_(frames) {
  shared_->tx = std::move(tx);
}

bool RunEventOutlet::send(AgentEvent event, const platform::CancellationToken& cancel) const {
  if (!present_) return false;
  // A withheld frame counts as sent, so false keeps its meaning of having nobody to send to.
  if (!frames_ && (event.is<AgentEvent::AgentStart>() || event.is<AgentEvent::AgentEnd>() ||
                   event.is<AgentEvent::Error>())) {
    return true;
  }
  std::optional<EventSender> tx;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    tx = shared_->tx;  // a copy, so that a full channel never blocks under the lock
  }
  return tx && tx->send(std::move(event), cancel).ok();
}

bool RunEventOutlet::send_all(std::vector<AgentEvent>& events,
                              const platform::CancellationToken& cancel) const {
  if (events.empty()) return present_;
  bool sent = false;
  if (present_) {
    std::optional<EventSender> tx;
    {
      std::lock_guard<std::mutex> lock(shared_->mu);
      tx = shared_->tx;
    }
    sent = tx && tx->send_all(events, cancel) == platform::SendStatus::kSent;
  }
  events.clear();
  return sent;
}

bool RunEventOutlet::try_send(AgentEvent event) const {
  if (!present_) return false;
  std::optional<EventSender> tx;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    tx = shared_->tx;
  }
  return tx && tx->try_send(std::move(event)).ok();
}

void RunEventOutlet::close() const {
  // Declared before the lock and so destroyed after it: the outlet's sender is released once the
  // mutex is free, whatever its destructor does. A second close() just swaps two empty optionals.
  std::optional<EventSender> dropped;
  std::lock_guard<std::mutex> lock(shared_->mu);
  dropped.swap(shared_->tx);
}

}  // namespace kelvra::core::agent::internal
