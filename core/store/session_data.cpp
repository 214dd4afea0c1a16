/*
 * Turns a session record into JSON text and back. One field list per record drives both
 * directions, so the writer and the reader cannot drift apart. session_to_text also refuses text
 * that would lose something, while session_from_text passes on whatever the reader reports.
 */
#include "core/store/session_data.hpp"

#include "platform/json/json.hpp"

namespace kelvra::core::store {

namespace json = platform::json;

// A json::field key must be present when an object is read, so a key added as one makes older
// session files unreadable; json::defaulted and json::optional tolerate its absence. A plain
// optional is written as null when empty, as base_url is, while omit_if_absent drops the key.
KELVRA_JSON_DEFINE(
    LlmConfigData,
    json::record<LlmConfigData>("LlmConfigData", json::field("provider", &LlmConfigData::provider),
                                json::field("model", &LlmConfigData::model),
                                json::optional("api_key", &LlmConfigData::api_key).never_written(),
                                json::optional("base_url", &LlmConfigData::base_url)))

KELVRA_JSON_DEFINE(SessionData,
                   json::record<SessionData>(
                       "SessionData", json::field("id", &SessionData::id),
                       json::field("config", &SessionData::config),
                       json::field("state", &SessionData::state),
                       json::field("messages", &SessionData::messages),
                       json::field("context_usage", &SessionData::context_usage),
                       json::field("total_usage", &SessionData::total_usage),
                       json::defaulted("total_cost", &SessionData::total_cost, 0.0),
                       json::optional("model_name", &SessionData::model_name).omit_if_absent(),
                       json::defaulted("cost_records", &SessionData::cost_records),
                       json::field("tool_names", &SessionData::tool_names),
                       json::field("thinking_enabled", &SessionData::thinking_enabled),
                       json::optional("thinking_budget", &SessionData::thinking_budget),
                       json::field("created_at", &SessionData::created_at),
                       json::field("updated_at", &SessionData::updated_at),
                       json::optional("llm_config", &SessionData::llm_config).omit_if_absent(),
                       json::defaulted("tasks", &SessionData::tasks).also_read_as("todos"),
                       json::optional("parent_id", &SessionData::parent_id).omit_if_absent()))

std::vector<std::string> SessionData::tool_names_from_definitions(
    const std::vector<llm::ToolDefinition>& definitions) {
  std::vector<std::string> names;
  names.reserve(definitions.size());
  // Repeated names are kept, so the result lines up one to one with the definitions.
  for (const auto& d : definitions) names.push_back(d.name);
  return names;
}

platform::Result<std::string> session_to_text(const SessionData& data) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out, {.pretty = true});
  // An exception from the writer becomes an error result, so save can report it like any other
  // failure.
  try {
    json::Codec<SessionData>::write(writer, data);
  } catch (const std::exception& e) {
    return platform::Error::from_exception(e);
  }
  // The writer notes a loss and carries on, so this check must follow the whole write. A NaN cost,
  // for example, ends here and the text built so far is discarded.
  if (!writer.faithful()) return platform::Error("cannot write " + writer.first_loss());
  return out;
}

platform::Result<SessionData> session_from_text(std::string_view text) {
  return json::from_text<SessionData>(text);
}

}  // namespace kelvra::core::store
