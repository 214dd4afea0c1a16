// The dead-letter queue: a bounded, in-memory record of commands that failed for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lane/clock.hpp"
#include "platform/json/declare.hpp"

namespace kelvra::lane {

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;           // the display text of the final error
  std::uint32_t attempts = 0;  // executions made: retries plus one
  UtcTime failed_at;

  friend bool operator==(const DeadLetter&, const DeadLetter&) = default;
};
// The form of "dead_letters.json"; defined with the storage, which reads and writes it.
KELVRA_JSON_DECLARE(DeadLetter);

// Copies share the same letters.
class DeadLetterQueue {
 public:
  explicit DeadLetterQueue(std::size_t max_size);

  // Appends the letter, dropping the oldest first when the queue is full; a queue of size 0
  // keeps only the newest letter.
  void push(DeadLetter letter);
  // Oldest first.
  std::vector<DeadLetter> letters() const;
  std::size_t size() const;
  std::size_t max_size() const { return max_size_; }

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<DeadLetter> letters;
  };
  std::shared_ptr<State> state_;
  std::size_t max_size_;
};

}  // namespace kelvra::lane
