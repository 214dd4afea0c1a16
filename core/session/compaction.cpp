/*
 * Shrinks a conversation in two independent ways, each building a new list from a const one.
 * Pruning works locally: one pass measures the tool outputs, a second walks them from newest to
 * oldest to choose which to blank, and a copy is edited only once the saving is known to be large
 * enough. Compaction calls the model: it fixes the two cut points first, sends the messages
 * between them as one request, and assembles the new list only after the reply passed its checks.
 */
#include "core/session/compaction.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/prompts/prompts.hpp"
#include "core/prompts/text.hpp"
#include "platform/log.hpp"

namespace kelvra::core::session {

namespace {

using llm::ContentBlock;
using llm::Message;
using platform::Level;

constexpr const char* kTarget = "kelvra_code_core::session::compaction";

// Position of one tool result by indices, which stay valid in the copy that pruning edits, as
// pointers into the original would not.
struct OutputRef {
  size_t message = 0;
  size_t block = 0;
  size_t estimate = 0;
};

// Relies on content being either a text or a list: when as_text gives null, the list is
// dereferenced unchecked.
std::string tool_output_text(const ContentBlock::ToolResult& result) {
  if (const std::string* text = result.content.as_text()) return *text;
  std::string joined;
  bool first = true;
  for (const auto& item : *result.content.as_list()) {
    if (const auto* t = std::get_if<llm::ToolResultContent::Text>(&item.value)) {
      // The flag, not joined.empty(), decides on the separator, so an empty first text still
      // counts as a line: "" and "b" give "\nb".
      if (!first) joined += "\n";
      joined += t->text;
      first = false;
    }
  }
  return joined;
}

// One result among other blocks is enough, since cutting before such a message would part it from
// its call.
bool has_tool_results(const Message& m) {
  for (const auto& block : m.content) {
    if (block.as<ContentBlock::ToolResult>()) return true;
  }
  return false;
}

}  // namespace

uint64_t estimate_tokens(const std::vector<Message>& messages) {
  uint64_t bytes = 0;
  for (const Message& message : messages) {
    for (const ContentBlock& block : message.content) {
      if (const auto* text = block.as<ContentBlock::Text>()) {
        bytes += text->text.size();
      } else if (const auto* call = block.as<ContentBlock::ToolUse>()) {
        bytes += call->name.size() + call->input.get().dump().size();
      } else if (const auto* result = block.as<ContentBlock::ToolResult>()) {
        bytes += tool_output_text(*result).size();
      }
    }
  }
  // Divides once at the end, while pruning rounds each output down: two outputs of 6 bytes make 3
  // tokens here but 1 + 1 there.
  return bytes / 4;
}

std::optional<std::vector<Message>> prune_tool_outputs(const std::vector<Message>& messages) {
  if (messages.empty()) return std::nullopt;
  std::vector<OutputRef> outputs;
  size_t total = 0;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (size_t b = 0; b < messages[m].content.size(); ++b) {
      const auto* result = messages[m].content[b].as<ContentBlock::ToolResult>();
      if (!result) continue;
      const size_t bytes = tool_output_text(*result).size();
      // Up to 3 bytes would round down to 0 tokens, so such an output is never a candidate.
      if (bytes <= 3) continue;
      outputs.push_back({m, b, bytes / 4});
      total += bytes / 4;
    }
  }
  if (total <= kPruneBudgetTokens) return std::nullopt;

  size_t protected_sum = 0;
  size_t pruned_sum = 0;
  std::vector<const OutputRef*> marked;
  for (auto it = outputs.rbegin(); it != outputs.rend(); ++it) {
    // The sum is tested before the output is added, so the one that crosses the budget is still
    // kept whole. With 30000, 25000, 20000, 10000 (oldest first) the newest three bring the sum to
    // 55000 and only the 30000 is marked.
    if (protected_sum < kPruneBudgetTokens) {
      protected_sum += it->estimate;
    } else {
      marked.push_back(&*it);
      pruned_sum += it->estimate;
    }
  }
  // Also covers an empty selection, for instance a single output larger than the whole budget.
  if (pruned_sum < kPruneMinimumSavingTokens) return std::nullopt;

  std::vector<Message> out = messages;
  for (const OutputRef* ref : marked) {
    // Only the content changes; the block keeps its call id and error flag, so it still answers
    // its call.
    auto& block = std::get<ContentBlock::ToolResult>(out[ref->message].content[ref->block].value);
    block.content = llm::ToolResultContentField::text(std::string(kPrunedPlaceholder));
  }
  KLOG(Level::kInfo, kTarget, "Tool output pruning complete",
       {{"pruned_outputs", marked.size()}, {"tokens_saved", pruned_sum}});
  return out;
}

platform::Result<std::optional<std::vector<Message>>> compact_messages(
    std::string_view session_id, const std::vector<Message>& messages, llm::LlmClient& client,
    const platform::CancellationToken& cancel) {
  const size_t n = messages.size();
  const std::string sid(session_id);
  if (n <= kCompactionThreshold) {
    KLOG_DEBUG(kTarget) << "Session " << sid << " has " << n
                        << " messages, no compaction needed (threshold: " << kCompactionThreshold
                        << ")";
    return std::optional<std::vector<Message>>();
  }
  KLOG_INFO(kTarget) << "Compacting session " << sid << " with " << n << " messages";

  // The head ends after the results of its last tool calls; the tail begins with the assistant
  // message whose calls its first results answer.
  size_t head_end = kKeepFirst;
  while (head_end < n && has_tool_results(messages[head_end])) ++head_end;
  // Cannot wrap below zero, because n is above 30 here. For 31 messages without tool results the
  // cuts are 2 and 11, leaving positions 2 to 10 to summarise.
  size_t tail_begin = n - kKeepLast;
  while (tail_begin > head_end && has_tool_results(messages[tail_begin])) --tail_begin;
  // The two cuts can meet when tool results fill the space between them; nothing is left to
  // summarise, so the model is not called.
  if (tail_begin <= head_end) return std::optional<std::vector<Message>>();
  KLOG_DEBUG(kTarget) << "Compaction split: " << head_end << " initial, " << tail_begin - head_end
                      << " to summarize, " << n - tail_begin << " recent";

  std::string conversation;
  for (size_t i = head_end; i < tail_begin; ++i) {
    if (i > head_end) conversation += "\n\n";
    conversation += messages[i].role + ": " + messages[i].text();
  }
  const std::string request =
      prompts::render(prompts::text::compaction_prompt(), {{"conversation", conversation}});
  auto reply = client.complete({Message::user(request)}, std::nullopt, {}, cancel);
  if (!reply.ok()) {
    return std::move(reply).error().context("Failed to generate conversation summary");
  }
  // A summary that is missing, refused or cut off would stand in for the messages it drops: the
  // history stays as it was instead.
  if (auto answered = llm::text_answer_status(*reply); !answered.ok()) {
    return std::move(answered).error().context("The conversation summary is unusable");
  }
  const std::string summary = reply->text();
  KLOG_DEBUG(kTarget) << "Generated summary: " << summary.size() << " chars";

  std::vector<Message> out(messages.begin(), messages.begin() + static_cast<ptrdiff_t>(head_end));
  // The summary takes the place of the whole middle as a single user message, its header marking
  // it as a summary.
  out.push_back(Message::user(std::string(kSummaryHeader) + summary));
  out.insert(out.end(), messages.begin() + static_cast<ptrdiff_t>(tail_begin), messages.end());
  KLOG_INFO(kTarget) << "Compaction complete: " << n << " messages -> " << out.size()
                     << " messages";
  return std::optional<std::vector<Message>>(std::move(out));
}

}  // namespace kelvra::core::session
