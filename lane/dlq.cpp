/*
 * Keeps the newest failed commands in a deque behind a mutex; the shared state holds both, so
 * copies of a queue lock and see the same letters.
 */
#include "lane/dlq.hpp"

#include <utility>

namespace kelvra::lane {

DeadLetterQueue::DeadLetterQueue(std::size_t max_size)
    : state_(std::make_shared<State>()), max_size_(max_size) {}

void DeadLetterQueue::push(DeadLetter letter) {
  std::deque<DeadLetter> dropped;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(state_->mu);
  // With a limit of 3 and 3 letters held, one is moved out and the new one makes 3 again.
  while (!state_->letters.empty() && state_->letters.size() >= max_size_) {
    dropped.push_back(std::move(state_->letters.front()));
    state_->letters.pop_front();
  }
  state_->letters.push_back(std::move(letter));
}

std::vector<DeadLetter> DeadLetterQueue::letters() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return {state_->letters.begin(), state_->letters.end()};
}

std::size_t DeadLetterQueue::size() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->letters.size();
}

}  // namespace kelvra::lane
