#include "core/llm/openai/request.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"

namespace kelvra::core::llm::openai {

using nlohmann::json;

namespace {

std::string compact(const platform::json::Value& value) { return platform::json::dump(value); }

json function_call(const std::string& id, const std::string& name,
                   const platform::json::Value& arguments) {
  return {{"function", {{"arguments", compact(arguments)}, {"name", name}}},
          {"id", id},
          {"type", "function"}};
}

// A single text block is sent as a plain string; anything else as a list of parts, so that an
// image or a tool call alone still reaches the model.
json content_value(const std::vector<const ContentBlock*>& blocks) {
  if (blocks.size() == 1) {
    if (const auto* text = blocks.front()->as<ContentBlock::Text>()) return text->text;
  }
  json parts = json::array();
  for (const ContentBlock* b : blocks) parts.push_back(convert_content_part(*b));
  return parts;
}

json chat_message(const std::string& role, const std::vector<const ContentBlock*>& blocks,
                  const std::optional<std::string>& reasoning) {
  if (role != kRoleAssistant) return {{"content", content_value(blocks)}, {"role", role}};
  std::vector<ToolCall> calls;
  std::string text;
  for (const ContentBlock* b : blocks) {
    if (const auto* use = b->as<ContentBlock::ToolUse>()) {
      calls.push_back({use->id, use->name, use->input});
    } else if (const auto* t = b->as<ContentBlock::Text>()) {
      text += t->text;
    }
  }
  // Servers that think (DeepSeek, Kimi, GLM) expect their reasoning back on every assistant turn.
  json out = {{"reasoning_content", reasoning.value_or("")}, {"role", kRoleAssistant}};
  if (calls.empty()) {
    out["content"] = content_value(blocks);
  } else {
    out["content"] = std::move(text);
    out["tool_calls"] = convert_tool_calls(calls);
  }
  return out;
}

}  // namespace

std::string tool_result_text(const ToolResultContentField& content) {
  if (const std::string* text = content.as_text()) return *text;
  std::string out;
  bool first = true;
  for (const auto& item : *content.as_list()) {
    const auto* text = std::get_if<ToolResultContent::Text>(&item.value);
    if (text == nullptr) continue;
    if (!first) out += '\n';
    out += text->text;
    first = false;
  }
  return out;
}

json convert_content_part(const ContentBlock& block) {
  if (const auto* text = block.as<ContentBlock::Text>()) {
    return {{"text", text->text}, {"type", "text"}};
  }
  if (const auto* image = block.as<ContentBlock::Image>()) {
    return {{"image_url",
             {{"url", "data:" + image->source.media_type + ";base64," + image->source.data}}},
            {"type", "image_url"}};
  }
  if (const auto* use = block.as<ContentBlock::ToolUse>()) {
    return function_call(use->id, use->name, use->input);
  }
  return json::object();
}

json convert_tool_calls(const std::vector<ToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) out.push_back(function_call(c.id, c.name, c.args));
  return out;
}

json convert_tools(const std::vector<ToolDefinition>& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    out.push_back(
        {{"function",
          {{"description", t.description}, {"name", t.name}, {"parameters", *t.parameters}}},
         {"type", "function"}});
  }
  return out;
}

json convert_messages(const std::vector<Message>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    // Every tool result becomes its own "tool" message, in order; the chat format has no other
    // place for them. Whatever else the message holds follows under its own role.
    std::vector<const ContentBlock*> rest;
    bool had_results = false;
    for (const auto& b : m.content) {
      if (const auto* result = b.as<ContentBlock::ToolResult>()) {
        out.push_back({{"content", tool_result_text(result->content)},
                       {"role", kRoleTool},
                       {"tool_call_id", result->tool_use_id}});
        had_results = true;
      } else {
        rest.push_back(&b);
      }
    }
    if (had_results && rest.empty()) continue;
    out.push_back(chat_message(m.role, rest, m.reasoning_content));
  }
  return out;
}

json build_request(const RequestOptions& options, const std::vector<Message>& messages,
                   const std::optional<std::string>& system,
                   const std::vector<ToolDefinition>& tools) {
  json chat = json::array();
  if (system) chat.push_back({{"content", *system}, {"role", kRoleSystem}});
  for (auto& m : convert_messages(messages)) chat.push_back(std::move(m));
  json body = {{"messages", std::move(chat)}, {"model", options.model}};
  if (options.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  if (options.temperature) body["temperature"] = static_cast<double>(*options.temperature);
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (!tools.empty()) body["tools"] = convert_tools(tools);
  return body;
}

}  // namespace kelvra::core::llm::openai
