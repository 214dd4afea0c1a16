/*
 * Checks the JSON and text forms of the records, mostly by comparing JSON values, so key order and
 * spacing in the expected text don't matter. Events are written as one of their alternatives and
 * convert implicitly to the event type when passed to to_json. The tests share no records.
 */
#include "core/orchestrator/records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvra::core::orchestrator {
namespace {

using nlohmann::json;
using E = OrchestratorEvent;

// Lists keys in iteration order, which for nlohmann's default json is sorted by name, so the
// expected list must be sorted too.
json keys_of(const json& object) {
  json keys = json::array();
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(OrchestratorRecords, AConfigWritesItsDefaults) {
  SubAgentConfig config = SubAgentConfig::make("general", "do it");
  // The unset counts appear as null, while parent_id and lane_config must be missing altogether:
  // an extra null key would make the objects unequal.
  EXPECT_EQ(*to_json(config), json::parse(R"({"agent_type":"general","agent_dirs":[],
      "description":"","max_steps":null,"metadata":null,"permissive":false,"permissive_deny":[],
      "prompt":"do it","skill_dirs":[],"timeout_ms":null,"workspace":"."})"));
  config.parent_id = "boss";
  config.max_steps = 4;
  // The parent is set both on the event and in the configuration, and each is checked at its own
  // place.
  const json started = *to_json(E::SubAgentStarted{"subagent-1", "general", "", "boss", config});
  EXPECT_EQ(started["event_type"], "sub_agent_started");
  EXPECT_EQ(started["parent_id"], "boss");
  EXPECT_EQ(started["config"]["parent_id"], "boss");
  EXPECT_EQ(started["config"]["max_steps"], 4);
  EXPECT_FALSE(started["config"].contains("lane_config"));
  const json laned = *to_json(
      SubAgentConfig::make("g", "p").with_lane_config(queue::SessionQueueConfig::make_default()));
  EXPECT_TRUE(laned["lane_config"].is_object());
}

TEST(OrchestratorRecords, StatesHaveTheirJsonAndDebugForms) {
  struct Case {
    SubAgentState state;
    json json_form;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {SubAgentState::running(), "Running", "Running"},
      {SubAgentState::initializing(), "Initializing", "Initializing"},
      {SubAgentState::completed(false, "half"),
       json{{"Completed", {{"output", "half"}, {"success", false}}}},
       "Completed { success: false, output: \"half\" }"},
      {SubAgentState::error("bad \"x\"\n\tend\x01"),
       json{{"Error", {{"message", "bad \"x\"\n\tend\x01"}}}},
       "Error { message: \"bad \\\"x\\\"\\n\\tend\\u{1}\" }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*to_json(c.state), c.json_form);
    EXPECT_EQ(c.state.debug_text(), c.debug);
  }
}

TEST(OrchestratorRecords, SignalsAndEventsWriteOnlyWhatTheyHold) {
  // With neither limit set, just the type remains; with 5 for the first, max_steps joins it and
  // timeout_ms stays out.
  EXPECT_EQ(*to_json(ControlSignal::adjust_params(std::nullopt, std::nullopt)),
            json({{"type", "adjust_params"}}));
  EXPECT_EQ(*to_json(ControlSignal::adjust_params(5, std::nullopt)),
            json({{"type", "adjust_params"}, {"max_steps", 5}}));
  EXPECT_EQ(*to_json(ControlSignal::inject_prompt("more")),
            json({{"type", "inject_prompt"}, {"prompt", "more"}}));
  const json applied =
      *to_json(E::ControlSignalApplied{"s", ControlSignal::pause(), true, std::nullopt});
  EXPECT_EQ(applied, json::parse(R"({"event_type":"control_signal_applied","id":"s",
      "signal":{"type":"pause"},"success":true})"));
  const json completed = *to_json(E::SubAgentCompleted{"s", true, "out", 12, std::nullopt});
  EXPECT_FALSE(completed.contains("token_usage"));
  const json pending = *to_json(
      E::ExternalTaskPending{"s", "t1", queue::SessionLane::Query, "read", json{{"a", 1}}, 500});
  EXPECT_EQ(pending["lane"], "Query");
  EXPECT_EQ(pending["payload"], json({{"a", 1}}));
}

TEST(OrchestratorRecords, AnInternalEventIsFlattened) {
  const json flat =
      *to_json(E::SubAgentInternalEvent{"subagent-2", agent::AgentEvent::TextDelta{"hi"}});
  // The child's text and type sit beside the event's own id and event_type; nesting the child
  // would change this key list.
  EXPECT_EQ(keys_of(flat), json::array({"event_type", "id", "text", "type"}));
  EXPECT_EQ(flat["type"], "text_delta");
  EXPECT_EQ(flat["event_type"], "sub_agent_internal_event");
  EXPECT_EQ(flat["id"], "subagent-2");
}

TEST(OrchestratorRecords, ActivitiesNameThemselvesWithTheirData) {
  EXPECT_EQ(SubAgentActivity::idle().name(), "idle");
  EXPECT_FALSE(SubAgentActivity::idle().data().has_value());
  const auto tool = SubAgentActivity::calling_tool("read", json{{"path", "/x"}});
  EXPECT_EQ(tool.name(), "calling_tool");
  // data() returns text, so this comparison is exact: no spaces, and args before tool_name
  // although the code lists them the other way round.
  EXPECT_EQ(*tool.data(), R"({"args":{"path":"/x"},"tool_name":"read"})");
  EXPECT_EQ(*SubAgentActivity::requesting_llm(3).data(), R"({"message_count":3})");
  EXPECT_EQ(*SubAgentActivity::waiting_for_control("Paused").data(), R"({"reason":"Paused"})");
}

}  // namespace
}  // namespace kelvra::core::orchestrator
