// The JSON body of an OpenAI-compatible chat-completions request, and the conversion of the
// engine's conversation records into chat messages, content parts, tool calls and tool
// declarations. Pure data transformation: no I/O, no failure.
//
// Objects are written with their keys in ascending byte order; a 32-bit temperature is widened to
// the double it stands for (0.7f is sent as 0.699999988079071). Text blocks of nothing but white
// space are left out; a message left with no content has the empty string, or null for an
// assistant turn of tool calls; "reasoning_content" goes only on an assistant turn that has some.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/llm/types.hpp"
#include "core/llm/written_messages.hpp"

namespace kelvra::core::llm::openai {

struct RequestOptions {
  std::string model;
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;
  bool stream = false;
  // kNone with tools: "tool_choice": "none".
  ToolChoice tool_choice = ToolChoice::kAuto;
};

// {"max_tokens"?, "messages", "model", "stream"?, "stream_options"?, "temperature"?,
//  "tool_choice"?, "tools"?}
nlohmann::json build_request(const RequestOptions& options, const std::vector<Message>& messages,
                             const std::optional<std::string>& system,
                             const std::vector<ToolDefinition>& tools);

// The same body as compact JSON text, written straight from the records (no tree of it is
// built): byte for byte the text of build_request()'s value. With `written`, the text of the
// messages it kept from an earlier call is reused where they are unchanged.
std::string request_body(const RequestOptions& options, const std::vector<Message>& messages,
                         const std::optional<std::string>& system,
                         const std::vector<ToolDefinition>& tools,
                         WrittenMessages* written = nullptr);

// The same body as it is sent: the text `written` kept of earlier messages taken as spans of its
// blocks, not copied.
platform::RequestBody outgoing_body(const RequestOptions& options,
                                    const std::vector<Message>& messages,
                                    const std::optional<std::string>& system,
                                    const std::vector<ToolDefinition>& tools,
                                    WrittenMessages& written);

// The chat messages of a conversation, in order. A message usually gives one chat message; one
// holding tool results gives one "tool" message per result (then one for the rest, if any).
nlohmann::json convert_messages(const std::vector<Message>& messages);

// One content part per block kind: text, image_url (a data URL), function (a tool call) and, for a
// tool result, which has no part of its own, an empty object.
nlohmann::json convert_content_part(const ContentBlock& block);

// {"function": {"arguments": compact JSON text, "name"}, "id", "type": "function"} per call.
nlohmann::json convert_tool_calls(const std::vector<ToolCall>& calls);

// {"function": {"description", "name", "parameters"}, "type": "function"} per definition.
nlohmann::json convert_tools(const std::vector<ToolDefinition>& tools);

// The text a tool result is sent as: the text itself, or the list's text items joined by "\n".
std::string tool_result_text(const ToolResultContentField& content);

}  // namespace kelvra::core::llm::openai
