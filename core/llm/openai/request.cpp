/*
 * Turns conversation records into the JSON body of a chat-completions request along two paths that
 * must give the same bytes. build_request makes a JSON tree through the convert functions, while
 * request_body and outgoing_body share write_body, which sends the members straight to a Writer.
 * The tree sorts its keys by itself, but the writer's keys come out in the order of the calls, so
 * those are made in ascending order. A change on one path needs its twin on the other. A
 * WrittenMessages store can stand between write_body and the message and tool writers to reuse
 * text from earlier calls.
 */
#include "core/llm/openai/request.hpp"

#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"

namespace kelvra::core::llm::openai {

using nlohmann::json;

namespace {

std::string compact(const platform::json::Value& value) { return platform::json::dump(value); }

json function_call(const std::string& id, const std::string& name,
                   const platform::json::Value& arguments) {
  // The arguments travel as a string that holds JSON, so they are dumped here and escaped again
  // with the body: {"path":"a"} is sent as "{\"path\":\"a\"}".
  return {{"function", {{"arguments", compact(arguments)}, {"name", name}}},
          {"id", id},
          {"type", "function"}};
}

// A single text block is sent as a plain string; anything else as a list of parts, so that an
// image or a tool call alone still reaches the model. Nothing at all is an empty string.
json content_value(const std::vector<const ContentBlock*>& blocks) {
  if (blocks.empty()) return "";
  if (blocks.size() == 1) {
    if (const auto* text = blocks.front()->as<ContentBlock::Text>()) return text->text;
  }
  json parts = json::array();
  for (const ContentBlock* b : blocks) parts.push_back(convert_content_part(*b));
  return parts;
}

// Expects blocks from which convert_messages has already taken the tool results and whatever
// sends_block refuses.
json chat_message(const std::string& role, const std::vector<const ContentBlock*>& blocks,
                  const std::optional<std::string>& reasoning) {
  // Only an assistant turn has its tool uses lifted into "tool_calls". Under another role they
  // stay in the content list as parts, and the reasoning is not sent.
  if (role != kRoleAssistant) return {{"content", content_value(blocks)}, {"role", role}};
  std::vector<ToolCall> calls;
  std::string text;
  for (const ContentBlock* b : blocks) {
    if (const auto* use = b->as<ContentBlock::ToolUse>()) {
      calls.push_back({use->id, use->name, use->input});
    } else if (const auto* t = b->as<ContentBlock::Text>()) {
      // Texts are joined with nothing between them: "a" and "b" beside a tool call become "ab".
      text += t->text;
    }
  }
  json out = {{"role", kRoleAssistant}};
  // Servers that think (DeepSeek, Kimi, GLM) want their reasoning back; others refuse the member,
  // so it goes only where there is some.
  if (reasoning && !reasoning->empty()) out["reasoning_content"] = *reasoning;
  if (calls.empty()) {
    // The joined text is not used here. Going back to the blocks keeps two texts as two parts and
    // an image in its place.
    out["content"] = content_value(blocks);
  } else {
    // A turn of tool calls alone has no content: null, as the provider itself replies.
    out["content"] = text.empty() ? json(nullptr) : json(std::move(text));
    out["tool_calls"] = convert_tool_calls(calls);
  }
  return out;
}

// The direct writers below give the text of the values above, keys in the same (ascending) order.
using platform::json::Writer;

// Twin of function_call. The order is "arguments" before "name" inside, and "function", "id",
// "type" outside; swapping two calls would change the bytes.
void write_function_call(Writer& w, const std::string& id, const std::string& name,
                         const platform::json::Value& arguments) {
  w.begin_object();
  w.key("function");
  w.begin_object();
  w.key("arguments");
  w.string(compact(arguments));
  w.key("name");
  w.string(name);
  w.end_object();
  w.key("id");
  w.string(id);
  w.key("type");
  w.string("function");
  w.end_object();
}

void write_content_part(Writer& w, const ContentBlock& block) {
  // Tested before the object is opened, because write_function_call opens and closes one of its
  // own.
  if (const auto* use = block.as<ContentBlock::ToolUse>()) {
    write_function_call(w, use->id, use->name, use->input);
    return;
  }
  w.begin_object();  // a tool result has no part of its own: an empty object
  if (const auto* text = block.as<ContentBlock::Text>()) {
    w.key("text");
    w.string(text->text);
    w.key("type");
    w.string("text");
  } else if (const auto* image = block.as<ContentBlock::Image>()) {
    w.key("image_url");
    w.begin_object();
    w.key("url");
    w.string("data:" + image->source.media_type + ";base64," + image->source.data);
    w.end_object();
    w.key("type");
    w.string("image_url");
  }
  w.end_object();
}

void write_content_value(Writer& w, const std::vector<const ContentBlock*>& blocks) {
  if (blocks.empty()) return w.string("");
  if (blocks.size() == 1) {
    if (const auto* text = blocks.front()->as<ContentBlock::Text>()) return w.string(text->text);
  }
  w.begin_array();
  for (const ContentBlock* b : blocks) write_content_part(w, *b);
  w.end_array();
}

// Twin of chat_message. "content" sorts first and its value depends on whether there are tool
// calls, so the blocks are scanned before the first member of an assistant turn is written.
void write_chat_message(Writer& w, const std::string& role,
                        const std::vector<const ContentBlock*>& blocks,
                        const std::optional<std::string>& reasoning) {
  w.begin_object();
  if (role != kRoleAssistant) {
    w.key("content");
    write_content_value(w, blocks);
    w.key("role");
    w.string(role);
    w.end_object();
    return;
  }
  // Borrowed pointers into the message's blocks, so the call inputs are not copied as they are for
  // the tree.
  std::vector<const ContentBlock::ToolUse*> calls;
  std::string text;
  for (const ContentBlock* b : blocks) {
    if (const auto* use = b->as<ContentBlock::ToolUse>()) {
      calls.push_back(use);
    } else if (const auto* t = b->as<ContentBlock::Text>()) {
      text += t->text;
    }
  }
  w.key("content");
  if (calls.empty()) {
    write_content_value(w, blocks);
  } else if (text.empty()) {
    w.null();
  } else {
    w.string(text);
  }
  // Sorts between "content" and "role", hence its place here rather than at the end.
  if (reasoning && !reasoning->empty()) {
    w.key("reasoning_content");
    w.string(*reasoning);
  }
  w.key("role");
  w.string(kRoleAssistant);
  // The key is left out when there are no calls; an empty list would differ from the tree.
  if (!calls.empty()) {
    w.key("tool_calls");
    w.begin_array();
    for (const auto* use : calls) write_function_call(w, use->id, use->name, use->input);
    w.end_array();
  }
  w.end_object();
}

// The chat messages one conversation message becomes, as elements of the open array.
void write_chat_messages(Writer& w, const Message& m) {
  // Points into m.content, which does not change while the message is written.
  std::vector<const ContentBlock*> rest;
  bool had_results = false;
  for (const auto& b : m.content) {
    if (const auto* result = b.as<ContentBlock::ToolResult>()) {
      w.begin_object();
      w.key("content");
      if (const std::string* text = result->content.as_text()) {
        w.string(*text);  // not copied first: a tool result may be megabytes
      } else {
        w.string(tool_result_text(result->content));
      }
      w.key("role");
      w.string(kRoleTool);
      w.key("tool_call_id");
      w.string(result->tool_use_id);
      w.end_object();
      had_results = true;
    } else if (sends_block(b)) {
      rest.push_back(&b);
    }
  }
  // Results alone need no further message, even with blank text beside them. A message that had no
  // results goes on with an empty rest and is sent with empty content, so it does not vanish from
  // the conversation.
  if (had_results && rest.empty()) return;
  write_chat_message(w, m.role, rest, m.reasoning_content);
}

}  // namespace

std::string tool_result_text(const ToolResultContentField& content) {
  if (const std::string* text = content.as_text()) return *text;
  std::string out;
  bool first = true;
  // The content is either text or a list, so past the check above the list is there to be
  // dereferenced.
  for (const auto& item : *content.as_list()) {
    const auto* text = std::get_if<ToolResultContent::Text>(&item.value);
    // Items other than text are skipped before the separator is added: "A", an image and "B" give
    // "A\nB", with no blank line.
    if (text == nullptr) continue;
    // A flag rather than a test for empty output, so that an empty first text still counts as an
    // item: "" and "B" give "\nB". A list without text items gives the empty string.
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
    // The doubled braces around "url" make an object with one member; a single pair would make a
    // two-element array.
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
      } else if (sends_block(b)) {
        // The message outlives this list, so a pointer is enough and no block is copied.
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
  // Tests whether a prompt is set, not whether it has text: "" is sent as an empty system message.
  // It goes in first, ahead of the conversation.
  if (system) chat.push_back({{"content", *system}, {"role", kRoleSystem}});
  for (auto& m : convert_messages(messages)) chat.push_back(std::move(m));
  json body = {{"messages", std::move(chat)}, {"model", options.model}};
  // A streamed reply reports its token usage only when asked to, hence the extra option.
  if (options.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }
  if (options.temperature) body["temperature"] = static_cast<double>(*options.temperature);
  // A limit of 0 is set and therefore sent; only an unset one is left out.
  if (options.max_tokens) body["max_tokens"] = *options.max_tokens;
  if (!tools.empty() && options.tool_choice == ToolChoice::kNone) body["tool_choice"] = "none";
  if (!tools.empty()) body["tools"] = convert_tools(tools);
  return body;
}

namespace {

// Writes the body into `body`; with `owners`, the text `written` kept goes in as the splices
// returned, its blocks added to `owners`.
std::vector<Writer::Splice> write_body(std::string& body,
                                       std::vector<std::shared_ptr<const void>>* owners,
                                       const RequestOptions& options,
                                       const std::vector<Message>& messages,
                                       const std::optional<std::string>& system,
                                       const std::vector<ToolDefinition>& tools,
                                       WrittenMessages* written) {
  // Reserved once: growing a body of tens of megabytes would hold two of its buffers at once.
  // Kept text taken as spans is not part of it.
  body.reserve(4096 + (system ? system->size() * 9 / 8 : 0) +
               (written != nullptr ? written->messages_size_hint(messages, owners != nullptr)
                                   : written_size_hint(messages)) +
               (written != nullptr ? written->tools_size_hint(tools) : written_size_hint(tools)));
  Writer w(body);
  w.begin_object();
  // Comes first because "max_tokens" sorts before "messages".
  if (options.max_tokens) {
    w.key("max_tokens");
    w.u64(*options.max_tokens);
  }
  w.key("messages");
  w.begin_array();
  if (system) {
    w.begin_object();
    w.key("content");
    if (written != nullptr) {
      written->write_string(w, *system);
    } else {
      w.string(*system);
    }
    w.key("role");
    w.string(kRoleSystem);
    w.end_object();
  }
  if (written != nullptr) {
    // write_chat_messages is handed over as the way to write a message. Its text must depend on
    // the message alone: the store may use it again in a body with another model or other
    // settings.
    written->write(w, messages, {}, write_chat_messages, owners);
  } else {
    for (const auto& m : messages) write_chat_messages(w, m);
  }
  w.end_array();
  w.key("model");
  w.string(options.model);
  if (options.stream) {
    w.key("stream");
    w.boolean(true);
    w.key("stream_options");
    w.begin_object();
    w.key("include_usage");
    w.boolean(true);
    w.end_object();
  }
  if (options.temperature) {
    w.key("temperature");
    w.f64(static_cast<double>(*options.temperature));  // null when not finite
  }
  // "tool_choice" goes before "tools", as '_' is a lower byte than 's'.
  if (!tools.empty() && options.tool_choice == ToolChoice::kNone) {
    w.key("tool_choice");
    w.string("none");
  }
  if (!tools.empty()) {
    w.key("tools");
    // One lambda serves both branches, so the tools read the same with and without a store.
    const auto write_tools = [&tools](Writer& out) {
      out.begin_array();
      for (const auto& t : tools) {
        out.begin_object();
        out.key("function");
        out.begin_object();
        out.key("description");
        out.string(t.description);
        out.key("name");
        out.string(t.name);
        out.key("parameters");
        out.value(t.parameters);
        out.end_object();
        out.key("type");
        out.string("function");
        out.end_object();
      }
      out.end_array();
    };
    if (written != nullptr) {
      written->write_tools(w, tools, write_tools);
    } else {
      write_tools(w);
    }
  }
  w.end_object();
  // Where kept text was taken as spans, the body is complete only once these are put in.
  return w.splices();
}

}  // namespace

std::string request_body(const RequestOptions& options, const std::vector<Message>& messages,
                         const std::optional<std::string>& system,
                         const std::vector<ToolDefinition>& tools, WrittenMessages* written) {
  std::string body;
  // With no owners, kept text is copied into the body, so the returned splices are not needed.
  write_body(body, nullptr, options, messages, system, tools, written);
  return body;
}

platform::RequestBody outgoing_body(const RequestOptions& options,
                                    const std::vector<Message>& messages,
                                    const std::optional<std::string>& system,
                                    const std::vector<ToolDefinition>& tools,
                                    WrittenMessages& written) {
  std::string body;
  std::vector<std::shared_ptr<const void>> owners;
  // The splices refer to blocks of text outside the body. The owners travel with them to keep
  // those blocks alive, whatever the store does with its own hold on them before the body is sent.
  const auto splices = write_body(body, &owners, options, messages, system, tools, &written);
  return spliced_body(std::move(body), splices, std::move(owners));
}

}  // namespace kelvra::core::llm::openai
