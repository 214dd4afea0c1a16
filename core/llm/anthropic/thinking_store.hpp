// The thinking blocks of the replies that called tools, and the whole content of the replies the
// provider paused, kept for the life of a client.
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
#include "core/llm/types.hpp"
#include "platform/json/value.hpp"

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

  // The whole content of a reply the provider paused ("pause_turn"), block by block as the reply
  // carried it (thinking with its signature, server tools' blocks, kinds this client does not
  // read), kept under the engine's message of that reply: the turn goes back in its place,
  // exactly so, in the request that continues it and in every later one.
  using RawBlocks = std::vector<platform::json::Value>;
  void remember_paused(Message message, RawBlocks blocks);
  // The content kept for a paused turn whose engine message is `message`, or null.
  std::shared_ptr<const RawBlocks> find_paused(const Message& message) const;

  // Whether nothing is kept: then no turn needs looking up.
  bool empty() const;

 private:
  struct Paused {
    Message message;
    std::shared_ptr<const RawBlocks> blocks;
    size_t bytes = 0;
  };
  // Drops the oldest entries while more than kMaxBytes are kept (the newest always stays).
  void trim_locked();

  struct Entry {
    std::vector<std::string> ids;
    std::shared_ptr<const Blocks> blocks;
    size_t bytes = 0;
  };

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Blocks>> by_id_;
  std::deque<Entry> order_;    // oldest first
  std::deque<Paused> paused_;  // oldest first
  size_t bytes_ = 0;
};

}  // namespace kelvra::core::llm::anthropic
