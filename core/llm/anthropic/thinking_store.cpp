/*
 * Keeps thinking blocks by tool-use id and paused replies by message, behind one lock and one byte
 * budget. Writers measure and build an entry before they take the lock, then add it and trim.
 * Readers get a shared pointer to constant content, which stays good even if the entry is dropped
 * meanwhile.
 */
#include "core/llm/anthropic/thinking_store.hpp"

#include <utility>

#include "platform/json/json.hpp"

namespace kelvra::core::llm::anthropic {
namespace {

size_t size_of(const AnthropicContentBlock& block) {
  if (const auto* t = block.as<AnthropicContentBlock::Thinking>()) {
    return t->thinking.size() + (t->signature ? t->signature->size() : 0);
  }
  if (const auto* r = block.as<AnthropicContentBlock::RedactedThinking>()) return r->data.size();
  return 0;
}

}  // namespace

void ThinkingStore::remember(const std::vector<std::string>& tool_use_ids, Blocks blocks) {
  if (tool_use_ids.empty() || blocks.empty()) return;
  Entry entry{tool_use_ids, nullptr, 0};
  // The flat 64 makes even a block that size_of() counts as 0 use up budget.
  for (const auto& b : blocks) entry.bytes += size_of(b) + 64;
  entry.blocks = std::make_shared<const Blocks>(std::move(blocks));
  std::lock_guard lock(mu_);
  // All ids of a reply share one copy, and trim_locked() tells by that pointer whether an id still
  // belongs to it.
  for (const auto& id : tool_use_ids) by_id_[id] = entry.blocks;
  bytes_ += entry.bytes;
  order_.push_back(std::move(entry));
  trim_locked();
}

// The caller must hold mu_, which cannot be locked twice by one thread.
void ThinkingStore::trim_locked() {
  while (bytes_ > kMaxBytes && order_.size() + paused_.size() > 1) {
    // The longer queue gives up its front, paused_ on a tie: with two of each, a paused turn goes
    // first.
    if (order_.empty() || (!paused_.empty() && paused_.size() >= order_.size())) {
      bytes_ -= paused_.front().bytes;
      paused_.pop_front();
      continue;
    }
    // This refers into order_, so it must be used up before pop_front().
    const Entry& oldest = order_.front();
    for (const auto& id : oldest.ids) {
      // An id given again later belongs to the later reply.
      auto it = by_id_.find(id);
      if (it != by_id_.end() && it->second == oldest.blocks) by_id_.erase(it);
    }
    bytes_ -= oldest.bytes;
    order_.pop_front();
  }
}

void ThinkingStore::remember_paused(Message message, RawBlocks blocks) {
  if (blocks.empty()) return;
  Paused entry{std::move(message), nullptr, 64};
  for (const auto& b : blocks) entry.bytes += platform::json::dump(b).size();
  entry.blocks = std::make_shared<const RawBlocks>(std::move(blocks));
  std::lock_guard lock(mu_);
  bytes_ += entry.bytes;
  paused_.push_back(std::move(entry));
  trim_locked();
}

std::shared_ptr<const ThinkingStore::RawBlocks> ThinkingStore::find_paused(
    const Message& message) const {
  if (message.role != kRoleAssistant) return nullptr;
  std::lock_guard lock(mu_);
  // The latest of equal turns: each went back as its own reply was.
  for (auto it = paused_.rbegin(); it != paused_.rend(); ++it) {
    if (it->message == message) return it->blocks;
  }
  return nullptr;
}

void ThinkingStore::remember_reply(const std::vector<AnthropicContentBlock>& content) {
  std::vector<std::string> ids;
  Blocks thinking;
  for (const auto& block : content) {
    if (const auto* u = block.as<AnthropicContentBlock::ToolUse>()) {
      ids.push_back(u->id);
    } else if (block.as<AnthropicContentBlock::Text>() == nullptr) {
      thinking.push_back(block);
    }
  }
  remember(ids, std::move(thinking));
}

std::shared_ptr<const ThinkingStore::Blocks> ThinkingStore::find(
    std::string_view tool_use_id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(std::string(tool_use_id));
  return it == by_id_.end() ? nullptr : it->second;
}

bool ThinkingStore::empty() const {
  std::lock_guard lock(mu_);
  return by_id_.empty() && paused_.empty();
}

}  // namespace kelvra::core::llm::anthropic
