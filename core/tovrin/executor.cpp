/*
 * Translates between the agent's hooks and the TOVRIN protocol. fire() turns a hook event into a
 * protocol event with a JSON payload, sends it through the client, and for the awaited types turns
 * the decision that comes back into a hook result. The two translations are static and keep no
 * state, so they can be used without a connection. An executor built by make() has a client whose
 * handshake is done, and each detached report shares ownership of that client.
 */
#include "core/tovrin/executor.hpp"

#include <nlohmann/json.hpp>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace kelvra::core::tovrin {

namespace tv = kelvra::tovrin;
using hooks::HookEvent;
using hooks::HookEventType;
using hooks::HookResult;
using nlohmann::json;

namespace {

constexpr const char* kTarget = "kelvra_code_core::tovrin::executor";

// The enumerator's number is the index, so the table must keep the order of HookEventType,
// starting with PreToolUse at 0. A new enumerator needs its name at the same position.
std::string_view camel_name(HookEventType type) {
  static constexpr std::string_view kNames[] = {
      "PreToolUse", "PostToolUse", "GenerateStart", "GenerateEnd",  "SessionStart", "SessionEnd",
      "SkillLoad",  "SkillUnload", "PrePrompt",     "PostResponse", "OnError"};
  return kNames[static_cast<size_t>(type)];
}

// Same rule of matching order as above. These names also leave the process: map_event puts them
// into the error payload, so renaming one changes what the harness receives.
std::string_view camel_name(hooks::ErrorType type) {
  static constexpr std::string_view kNames[] = {"ToolFailure", "LlmFailure", "PermissionDenied",
                                                "Timeout", "Other"};
  return kNames[static_cast<size_t>(type)];
}

// Keeps the key in the payload with a null value instead of dropping it, so the payload has the
// same shape with or without the text.
json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json usage_json(const hooks::TokenUsageInfo& u) {
  return {{"prompt_tokens", u.prompt_tokens},
          {"completion_tokens", u.completion_tokens},
          {"total_tokens", u.total_tokens}};
}

// The three hook types whose answer the engine waits for.
bool awaited(HookEventType type) {
  // The choice rests on the hook type, not on the protocol event. A type listed here must also be
  // mapped in map_event, because fire() returns before asking about an unmapped one.
  return type == HookEventType::PreToolUse || type == HookEventType::GenerateStart ||
         type == HookEventType::PrePrompt;
}

}  // namespace

kelvra::tovrin::TovrinResult<std::shared_ptr<TovrinHookExecutor>> TovrinHookExecutor::make(
    tv::Transport transport, tv::TransportTimeouts timeouts) {
  // Both steps can fail, and the error of either is passed on as it is. The executor is created
  // last, so a caller never holds one whose handshake has not succeeded.
  auto client = tv::TovrinClient::make(std::move(transport), timeouts);
  if (!client.ok()) return std::move(client).error();
  auto hello = (*client)->handshake();
  if (!hello.ok()) return std::move(hello).error();
  return std::make_shared<TovrinHookExecutor>(
      std::shared_ptr<tv::TovrinClient>(std::move(client).value()));
}

// Each executor draws its own random id. The client is only stored here, so a null one does no
// harm until fire() sends a mapped event, which dereferences it.
TovrinHookExecutor::TovrinHookExecutor(std::shared_ptr<tv::TovrinClient> client)
    : client_(std::move(client)), agent_id_(platform::uuid_v4()) {}

std::string TovrinHookExecutor::debug_string() const {
  return "TovrinHookExecutor { agent_id: \"" + agent_id_ + "\", depth: " + std::to_string(depth_) +
         " }";
}

std::optional<std::pair<tv::EventType, platform::json::Value>> TovrinHookExecutor::map_event(
    const HookEvent& event) {
  using tv::EventType;
  // Each case reads the event as the type that its tag names, and the pointer from as<>() is
  // dereferenced unchecked. A case paired with the wrong type would break that.
  switch (event.event_type()) {
    case HookEventType::PreToolUse: {
      const auto& e = *event.as<hooks::PreToolUseEvent>();
      // The event's own session id is not part of this payload, unlike that of generate_start and
      // the session events.
      return std::pair{EventType::PreAction,
                       platform::json::Value(json{{"tool", e.tool},
                                                  {"arguments", e.args.get()},
                                                  {"working_directory", e.working_directory},
                                                  {"recent_tools", e.recent_tools}})};
    }
    case HookEventType::PostToolUse: {
      const auto& e = *event.as<hooks::PostToolUseEvent>();
      // A tool without an exit code reports null, which keeps it distinct from a real code such as
      // 0 or -1.
      json result = {{"success", e.result.success},
                     {"output", e.result.output},
                     {"exit_code", e.result.exit_code ? json(*e.result.exit_code) : json(nullptr)},
                     {"duration_ms", e.result.duration_ms}};
      return std::pair{EventType::PostAction,
                       platform::json::Value(json{
                           {"tool", e.tool}, {"arguments", e.args.get()}, {"result", result}})};
    }
    case HookEventType::GenerateStart: {
      const auto& e = *event.as<hooks::GenerateStartEvent>();
      // Shares the protocol event PrePrompt with the pre_prompt hook below. The payloads differ:
      // this one carries session_id, the other system_prompt and message_count. The system prompt
      // and the model are not sent here.
      return std::pair{
          EventType::PrePrompt,
          platform::json::Value(json{{"prompt", e.prompt}, {"session_id", e.session_id}})};
    }
    case HookEventType::SessionStart: {
      const auto& e = *event.as<hooks::SessionStartEvent>();
      return std::pair{EventType::SessionStart,
                       platform::json::Value(json{{"session_id", e.session_id},
                                                  {"system_prompt", text_or_null(e.system_prompt)},
                                                  {"model_provider", e.model_provider},
                                                  {"model_name", e.model_name}})};
    }
    case HookEventType::SessionEnd: {
      const auto& e = *event.as<hooks::SessionEndEvent>();
      return std::pair{EventType::SessionEnd,
                       platform::json::Value(
                           json{{"session_id", e.session_id}, {"duration_ms", e.duration_ms}})};
    }
    case HookEventType::PrePrompt: {
      const auto& e = *event.as<hooks::PrePromptEvent>();
      return std::pair{EventType::PrePrompt,
                       platform::json::Value(json{{"prompt", e.prompt},
                                                  {"system_prompt", text_or_null(e.system_prompt)},
                                                  {"message_count", e.message_count}})};
    }
    case HookEventType::PostResponse: {
      const auto& e = *event.as<hooks::PostResponseEvent>();
      // Also a PostAction, like a finished tool call; response_text in place of tool tells the
      // harness which one it has.
      return std::pair{EventType::PostAction,
                       platform::json::Value(json{{"response_text", e.response_text},
                                                  {"tool_calls_count", e.tool_calls_count},
                                                  {"usage", usage_json(e.usage)},
                                                  {"duration_ms", e.duration_ms}})};
    }
    case HookEventType::OnError: {
      const auto& e = *event.as<hooks::OnErrorEvent>();
      return std::pair{EventType::Error,
                       platform::json::Value(json{{"error_type", camel_name(e.error_type)},
                                                  {"error_message", e.error_message},
                                                  {"context", e.context.get()}})};
    }
    // Listed by name and without a default label, so a compiler that checks switches over enums
    // can point out a new hook type that nobody has mapped.
    case HookEventType::GenerateEnd:
    case HookEventType::SkillLoad:
    case HookEventType::SkillUnload:
      return std::nullopt;
  }
  return std::nullopt;
}

// std::visit needs a call operator for each alternative of the decision, so a new kind of decision
// does not compile until it is given a result here.
HookResult TovrinHookExecutor::map_decision(const tv::Decision& decision) {
  struct Visitor {
    HookResult operator()(const tv::Decision::Allow& a) const {
      // The payload is optional: without one the hook goes on with its own data, with one the
      // harness's data replaces it.
      return a.modified_payload ? HookResult::continue_(*a.modified_payload)
                                : HookResult::continue_();
    }
    HookResult operator()(const tv::Decision::Block& b) const {
      return HookResult::block(b.reason);
    }
    HookResult operator()(const tv::Decision::Modify& m) const {
      // Passed on unconditionally, even when it is JSON null. That is a payload too and differs
      // from having none.
      return HookResult::continue_(m.modified_payload);
    }
    HookResult operator()(const tv::Decision::Defer& d) const {
      // The reason ends in the log, since the retry result is given only the delay.
      if (d.reason) {
        KLOG_DEBUG(kTarget) << "TOVRIN defer: " << *d.reason;
      }
      return HookResult::retry(d.retry_after_ms);
    }
    HookResult operator()(const tv::Decision::Escalate& e) const {
      // Gives the same result as a block, so the caller sees the reason but not that a human was
      // asked for.
      return HookResult::block(e.reason);
    }
  };
  return std::visit(Visitor{}, decision.value);
}

HookResult TovrinHookExecutor::fire(const HookEvent& event) {
  const HookEventType type = event.event_type();
  auto mapped = map_event(event);
  // Unmapped events leave before the client is touched.
  if (!mapped) {
    KLOG_DEBUG(kTarget) << "Event " << camel_name(type) << " not mapped to TOVRIN, allowing";
    return HookResult::continue_();
  }
  auto [event_type, payload] = std::move(*mapped);
  if (awaited(type)) {
    auto decision = client_->send_event(event_type, std::move(payload));
    if (!decision.ok()) {
      KLOG_WARN(kTarget) << "TOVRIN error: " << decision.error().display()
                         << ", allowing by default";
      // The result equals that of a plain allow; only the warning tells the two apart.
      return HookResult::continue_();
    }
    KLOG_DEBUG(kTarget) << "TOVRIN decision: " << decision->debug_string();
    return map_decision(*decision);
  }
  // Reported without waiting: the task holds its own share of the client.
  platform::spawn([client = client_, event_type, payload = std::move(payload)]() mutable {
    // The answer is looked at for failure only. A decision that came back for such an event would
    // have no effect, because fire() has already returned. Moving the payload out of the capture
    // is why the lambda is mutable.
    auto sent = client->send_event(event_type, std::move(payload));
    if (!sent.ok()) {
      KLOG_WARN(kTarget) << "TOVRIN fire-and-forget error: " << sent.error().display();
    }
  }).detach();
  return HookResult::continue_();
}

}  // namespace kelvra::core::tovrin
