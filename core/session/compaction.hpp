// Keeping a long conversation within the model's context window.
//
// prune_tool_outputs replaces the text of older tool results by a short placeholder once the tool
// output of a conversation grows past a budget, keeping the newest outputs. compact_messages asks
// the model to summarise the middle of a long conversation and returns the first messages, one
// summary message and the last messages. Both return a new list (or nothing) and leave the given
// one untouched, and neither ever separates a tool_use from its tool_result: the kept head and
// tail grow by the messages needed to keep every pair whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/llm/types.hpp"
#include "platform/cancellation.hpp"
#include "platform/result.hpp"

namespace kelvra::core::session {

inline constexpr size_t kCompactionThreshold = 30;  // messages; a conversation this long stays
inline constexpr size_t kKeepFirst = 2;
inline constexpr size_t kKeepLast = 20;
inline constexpr size_t kPruneBudgetTokens = 40000;
inline constexpr size_t kPruneMinimumSavingTokens = 20000;

inline constexpr std::string_view kSummaryHeader =
    "[Context Summary: The following is a summary of earlier conversation]\n";
inline constexpr std::string_view kPrunedPlaceholder =
    "[output pruned \xE2\x80\x94 re-read file or re-run command if needed]";

// A copy with the older tool outputs pruned, or nothing when no pruning is due (the total is
// within the budget, or less than the minimum saving would be removed).
std::optional<std::vector<llm::Message>> prune_tool_outputs(
    const std::vector<llm::Message>& messages);

// The size of a conversation in tokens, estimated as pruning estimates tool output: a token for
// every four bytes of its text, tool calls' names and arguments and tool results (images count
// nothing).
uint64_t estimate_tokens(const std::vector<llm::Message>& messages);

// A compacted copy, or nothing when the conversation is short; an error (with the context
// "Failed to generate conversation summary") when the summary call fails, and one beginning "The
// conversation summary is unusable" for a summary that is empty, a refusal or cut off at the
// output limit. `session_id` is used
// in log messages only.
platform::Result<std::optional<std::vector<llm::Message>>> compact_messages(
    std::string_view session_id, const std::vector<llm::Message>& messages, llm::LlmClient& client,
    const platform::CancellationToken& cancel = platform::CancellationToken::none());

}  // namespace kelvra::core::session
