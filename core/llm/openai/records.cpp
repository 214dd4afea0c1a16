/*
 * Maps the JSON of chat-completions replies onto the record structs and holds the few rules that
 * go beyond a field-by-field mapping. The KELVRA_JSON_DEFINE tables tell the JSON layer which key
 * fills which member and whether it may be missing; read_response and read_stream_chunk run a
 * whole text through them, from the outermost record inwards. Token counts then pass through
 * OpenAiUsage, which fills in a total the server left out. Tool calls of a whole message pass
 * through SkippedCalls, which hands back the function to call or logs the kind it leaves out,
 * remembering the kinds already logged.
 */
#include "core/llm/openai/records.hpp"

#include <algorithm>

#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace kelvra::core::llm::openai {

namespace json = platform::json;

// Null is not a count: only a missing key leaves the value empty (the field is defaulted).
void json_read(json::Reader& reader, PresentCount& out) {
  uint64_t v = 0;
  // The plain integer codec is used here, not the optional one, so that a null is refused instead
  // of passing for a missing count.
  json::Codec<uint64_t>::read(reader, v);
  // A count that was sent is kept even when it is 0, which total() tells apart from an empty
  // value.
  out.value = v;
}
void json_write(json::Writer& writer, const PresentCount& value) {
  json::Codec<std::optional<uint64_t>>::write(writer, value.value);
}

uint64_t OpenAiUsage::total() const {
  // A sent total wins even when it disagrees with the parts. With 12 prompt and 5 completion
  // tokens, no total gives 17, but a sent total of 0 gives 0.
  return total_tokens.value ? *total_tokens.value : prompt_tokens + completion_tokens;
}

std::optional<uint64_t> OpenAiUsage::cached_tokens() const {
  // Empty details and details without the count give the same empty result; a sent count of 0
  // stays 0, so callers can tell "none cached" from "not told".
  return prompt_tokens_details ? prompt_tokens_details->cached_tokens : std::nullopt;
}

// In these tables `optional` takes a missing key or a null as absent, `defaulted` keeps the
// member's initial value when the key is missing, and `field` is for keys the record needs.
// Records are also accepted in array form, which has no keys, so the order of the members matters
// too.
KELVRA_JSON_DEFINE(OpenAiPromptTokensDetails,
                   json::record<OpenAiPromptTokensDetails>(
                       "OpenAiPromptTokensDetails",
                       json::optional("cached_tokens", &OpenAiPromptTokensDetails::cached_tokens)))

KELVRA_JSON_DEFINE(OpenAiUsage,
                   json::record<OpenAiUsage>(
                       "OpenAiUsage", json::defaulted("prompt_tokens", &OpenAiUsage::prompt_tokens),
                       json::defaulted("completion_tokens", &OpenAiUsage::completion_tokens),
                       json::defaulted("total_tokens", &OpenAiUsage::total_tokens),
                       json::defaulted("prompt_tokens_details",
                                       &OpenAiUsage::prompt_tokens_details)))

KELVRA_JSON_DEFINE(OpenAiFunction, json::record<OpenAiFunction>(
                                       "OpenAiFunction", json::field("name", &OpenAiFunction::name),
                                       json::field("arguments", &OpenAiFunction::arguments)))

KELVRA_JSON_DEFINE(OpenAiToolCall, json::record<OpenAiToolCall>(
                                       "OpenAiToolCall", json::field("id", &OpenAiToolCall::id),
                                       json::optional("type", &OpenAiToolCall::type),
                                       json::optional("function", &OpenAiToolCall::function)))

KELVRA_JSON_DEFINE(OpenAiMessage,
                   json::record<OpenAiMessage>(
                       "OpenAiMessage", json::optional("content", &OpenAiMessage::content),
                       json::optional("refusal", &OpenAiMessage::refusal),
                       json::optional("reasoning_content", &OpenAiMessage::reasoning_content),
                       json::optional("tool_calls", &OpenAiMessage::tool_calls)))

KELVRA_JSON_DEFINE(OpenAiChoice, json::record<OpenAiChoice>(
                                     "OpenAiChoice", json::field("message", &OpenAiChoice::message),
                                     json::optional("finish_reason", &OpenAiChoice::finish_reason)))

KELVRA_JSON_DEFINE(OpenAiResponse,
                   json::record<OpenAiResponse>("OpenAiResponse",
                                                json::optional("id", &OpenAiResponse::id),
                                                json::optional("object", &OpenAiResponse::object),
                                                json::optional("model", &OpenAiResponse::model),
                                                json::field("choices", &OpenAiResponse::choices),
                                                json::field("usage", &OpenAiResponse::usage)))

KELVRA_JSON_DEFINE(OpenAiFunctionDelta,
                   json::record<OpenAiFunctionDelta>(
                       "OpenAiFunctionDelta", json::optional("name", &OpenAiFunctionDelta::name),
                       json::optional("arguments", &OpenAiFunctionDelta::arguments)))

KELVRA_JSON_DEFINE(OpenAiToolCallDelta,
                   json::record<OpenAiToolCallDelta>(
                       "OpenAiToolCallDelta", json::field("index", &OpenAiToolCallDelta::index),
                       json::optional("id", &OpenAiToolCallDelta::id),
                       json::optional("type", &OpenAiToolCallDelta::type),
                       json::optional("function", &OpenAiToolCallDelta::function)))

KELVRA_JSON_DEFINE(
    OpenAiDelta,
    json::record<OpenAiDelta>("OpenAiDelta", json::optional("content", &OpenAiDelta::content),
                              json::optional("refusal", &OpenAiDelta::refusal),
                              json::optional("reasoning_content", &OpenAiDelta::reasoning_content),
                              json::optional("tool_calls", &OpenAiDelta::tool_calls)))

KELVRA_JSON_DEFINE(OpenAiStreamChoice,
                   json::record<OpenAiStreamChoice>(
                       "OpenAiStreamChoice",
                       json::optional("message", &OpenAiStreamChoice::message),
                       json::optional("delta", &OpenAiStreamChoice::delta),
                       json::optional("finish_reason", &OpenAiStreamChoice::finish_reason)))

KELVRA_JSON_DEFINE(OpenAiStreamChunk,
                   json::record<OpenAiStreamChunk>(
                       "OpenAiStreamChunk", json::optional("id", &OpenAiStreamChunk::id),
                       json::optional("object", &OpenAiStreamChunk::object),
                       json::optional("model", &OpenAiStreamChunk::model),
                       json::field("choices", &OpenAiStreamChunk::choices),
                       json::optional("usage", &OpenAiStreamChunk::usage)))

const OpenAiFunction* SkippedCalls::function_of(const OpenAiToolCall& call) {
  // A call without a type counts as a function call if it carries a function. The pointer returned
  // points into `call`, so it must not outlive it.
  if ((!call.type || *call.type == "function") && call.function) return &*call.function;
  // Also reached by a call of type "function" that has no function body, which is noted as
  // 'function'; one with neither type nor body is noted as ''.
  note(call.type.value_or(""));
  return nullptr;
}

void SkippedCalls::note(std::string_view kind) {
  // The memory belongs to this object, so a kind is logged once per SkippedCalls, and again by
  // another one.
  if (std::find(said_.begin(), said_.end(), kind) != said_.end()) return;
  // Stored as an own string, since `kind` may view a temporary, as it does when function_of calls.
  said_.emplace_back(kind);
  KLOG_WARN("kelvra_code_core::llm::openai")
      << "Skipping a tool call of unknown type '" << kind << "'";
}

platform::Result<OpenAiResponse> read_response(std::string_view text) {
  // Needs "choices" and "usage", and a "message" in each choice, so a chunk carrying only deltas
  // is refused here.
  return json::from_text<OpenAiResponse>(text);
}

platform::Result<OpenAiStreamChunk> read_stream_chunk(std::string_view text) {
  // Looser than read_response: "usage", "message" and "delta" may all be absent, so a whole reply
  // can be read as a chunk too. Success here does not prove that the text was a chunk.
  return json::from_text<OpenAiStreamChunk>(text);
}

}  // namespace kelvra::core::llm::openai
