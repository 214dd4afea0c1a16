// Records for the store tests and the session benchmark: one that exercises every field and
// nested record, and a conversation of a chosen length.
#pragma once

#include <chrono>
#include <string>

#include "core/store/session_data.hpp"
#include "platform/json/json.hpp"

namespace kelvra::core::store::internal {

// The values are fixed, so two calls with one id give equal records, which lets a test compare a
// record read back with the one it wrote.
inline SessionData full_session(std::string id) {
  SessionData d;
  d.id = std::move(id);
  d.config.name = "refactor";
  d.config.workspace = "/home/dev/project";
  // Holds a newline, quotes, a backslash, a tab and non-ASCII letters, so that both JSON escaping
  // and UTF-8 are put to work.
  d.config.system_prompt = "Be brief.\n\"Quote\" \\ \t tab é 日本";
  d.config.max_context_length = 200000;
  d.config.auto_compact = true;
  d.config.auto_compact_threshold = 0.8f;
  d.config.storage_type = session::StorageBackend::Memory;
  d.config.queue_config = queue::SessionQueueConfig{};
  d.config.confirmation_policy = hitl::ConfirmationPolicy{};
  d.config.permission_policy = permissions::PermissionPolicy{};
  d.config.parent_id = "parent-config";
  d.config.security_config = security::SecurityConfig{};
  d.config.planning_enabled = true;
  d.state = session::SessionState::Paused;
  d.messages.push_back(llm::Message::user("list the files"));
  llm::Message reply;
  reply.role = "assistant";
  reply.content.push_back(llm::ContentBlock::text("Listing."));
  // The call id "toolu_1" is repeated by the tool result below; the two must stay equal for the
  // result to answer this call.
  reply.content.push_back(llm::ContentBlock::tool_use(
      "toolu_1", "bash", *platform::json::parse(R"({"cmd":"ls -la"})")));
  reply.reasoning_content = "The user wants a listing.";
  d.messages.push_back(reply);
  d.messages.push_back(llm::Message::tool_result("toolu_1", "a.txt\nb.txt", false));
  // The third value is a percentage, not a fraction: 1234 / 200000 * 100 = 0.617.
  d.context_usage = {1234, 200000, 0.617f, 3};
  d.total_usage = {1000, 234, 1234, 10, std::nullopt};
  d.total_cost = 0.0123;
  d.model_name = "claude-sonnet";
  telemetry::LlmCostRecord cost;
  cost.model = "claude-sonnet";
  cost.provider = "anthropic";
  cost.prompt_tokens = 1000;
  cost.completion_tokens = 234;
  cost.total_tokens = 1234;
  cost.cost_usd = 0.0123;
  cost.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1718000000));
  d.cost_records.push_back(cost);
  d.tool_names = {"bash", "read", "write"};
  d.thinking_enabled = true;
  d.thinking_budget = 4096;
  d.created_at = 1718000000;
  d.updated_at = 1718000050;
  // The API key stays empty because it is not written out; with one set, the record read back
  // would no longer equal this one.
  d.llm_config = LlmConfigData{"anthropic", "claude-sonnet", std::nullopt, "https://api.example"};
  planning::Task task;
  task.id = "step-1";
  task.content = "list files";
  task.status = planning::TaskStatus::InProgress;
  task.tool = "bash";
  task.dependencies = {"step-0"};
  d.tasks.push_back(task);
  // Differs from the config's "parent-config" so that a mix-up of the two parent_id keys shows.
  d.parent_id = "parent-1";
  return d;
}

// A session as a save builds it, holding `count` messages of alternating roles, each about
// `text_bytes` long.
inline SessionData conversation(std::string id, size_t count, size_t text_bytes) {
  SessionData d;
  d.id = std::move(id);
  d.config.name = "bench";
  d.config.workspace = "/tmp/workspace";
  d.state = session::SessionState::Active;
  d.created_at = d.updated_at = 1718000000;
  std::string text;
  // Whole words are added until the length is reached, so the text may run slightly over: for 20
  // bytes the pieces are 10, 6 and 6, giving 22. Each thirteenth word, from the first on, brings a
  // newline and quotes that JSON must escape. Zero bytes leave the text empty.
  for (size_t i = 0; text.size() < text_bytes; ++i) {
    text += "word" + std::to_string(i % 97) + (i % 13 == 0 ? "\n\"q\" " : " ");
  }
  d.messages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    llm::Message m;
    m.role = i % 2 ? "assistant" : "user";
    // The index in front makes every message distinct although they share one text.
    m.content.push_back(llm::ContentBlock::text(std::to_string(i) + ": " + text));
    d.messages.push_back(std::move(m));
  }
  return d;
}

}  // namespace kelvra::core::store::internal
