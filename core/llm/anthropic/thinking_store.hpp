// The thinking blocks of the replies that called tools, kept for the life of a client.
//
// With extended thinking on, the provider refuses a request whose assistant tool turn comes back
// without the thinking (and redacted thinking) blocks that opened it, signatures unchanged. The
// engine's messages have no place for those blocks, so the client keeps them here, keyed by the
// tool-use ids of the reply they came with, and puts them back in front of that turn whenever it
// writes a request.
//
//   store.remember(reply_tool_use_ids, reply_thinking_blocks);
//   if (auto blocks = store.find(tool_use_id)) ... (*blocks)[0] ...
//
// Safe to share between threads: a streamed reply is remembered by its reader task while other
// calls on the same client read the store.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/llm/anthropic/records.hpp"

namespace kelvra::core::llm::anthropic {

class ThinkingStore {
 public:
  using Blocks = std::vector<AnthropicContentBlock>;

  // Past this many bytes of kept thinking, the oldest replies are forgotten first (the newest one
  // always stays). Only a turn whose tool loop is still running needs its blocks.
  static constexpr size_t kMaxBytes = size_t{32} << 20;

  // Keeps `blocks` (thinking blocks only) for each of `tool_use_ids`. Nothing is kept when either
  // list is empty.
  void remember(const std::vector<std::string>& tool_use_ids, Blocks blocks);

  // remember() with the tool-use ids and the thinking blocks of a whole reply's content.
  void remember_reply(const std::vector<AnthropicContentBlock>& content);

  // The blocks of the reply that made the call with this id, or null.
  std::shared_ptr<const Blocks> find(std::string_view tool_use_id) const;

  // Whether nothing is kept: then no turn needs looking up.
  bool empty() const;

 private:
  struct Entry {
    std::vector<std::string> ids;
    std::shared_ptr<const Blocks> blocks;
    size_t bytes = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Blocks>> by_id_;
  std::deque<Entry> order_;  // oldest first
  size_t bytes_ = 0;
};

}  // namespace kelvra::core::llm::anthropic
