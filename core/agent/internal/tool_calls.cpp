// The tool calls of one turn: the write batch, and the pipeline every other call goes through.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/internal/run.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/permissions/types.hpp"
#include "core/security/provider.hpp"
#include "core/telemetry/telemetry.hpp"
#include "core/tools/executor.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::agent::internal {

using llm::Message;
using llm::ToolCall;
using platform::Error;
using platform::Level;
using platform::Status;
using platform::json::Value;

namespace {

// How long a finished call waits for its output forwarder to pass on the last increments, so
// that they reach the caller before the call's tool_end.
constexpr auto kForwarderDrain = std::chrono::milliseconds(250);

// The metadata of the tool_end of a call that never ran because it was refused (a rule, a hook,
// a skill, a missing confirmer, a rejection): a reader tells it from a call that ran and failed.
platform::json::Value refused_metadata() { return nlohmann::json{{"refused", true}}; }

}  // namespace

Status Run::process_tool_calls(const std::vector<ToolCall>& calls) {
  if (forms_write_batch(calls)) return run_write_batch(calls);
  for (const auto& call : calls) {
    if (cancel_.is_cancelled()) return cancelled();
    Status status = process_call(call);
    if (!status.ok()) {
      // The calls left unprocessed still get an answer in the conversation, and their ends.
      close_open_tool_uses(messages_, status.error().message());
      end_open_tool_starts(status.error().message());
      return status;
    }
  }
  return {};
}

bool Run::forms_write_batch(const std::vector<ToolCall>& calls) const {
  if (calls.size() < 2 || config_.hook_executor || config_.confirmation_manager) return false;
  if (config_.outer_gate) return false;           // each call must pass the outer gate one by one
  if (!config_.permission_checker) return false;  // without a policy every call is "ask"
  // Calls of tools that declare the file they write, each a different file (compared in the
  // workspace, "./a" and "a" being one), may run together.
  const std::filesystem::path& workspace = services_.tool_executor->workspace();
  std::set<std::filesystem::path> paths;
  for (const auto& call : calls) {
    const std::shared_ptr<tools::Tool> tool = services_.tool_executor->registry()->get(call.name);
    if (!tool) return false;
    std::optional<std::string> path =
        tools::declared_path(*tool, call.args, tools::PathAccess::kWrite);
    if (!path || !paths.insert((workspace / *path).lexically_normal()).second) return false;
    if (skill_refusal(config_.skill_registry.get(), call.name)) return false;
    std::shared_ptr<const tools::CallApproval> approval;
    if (gate_->permission(call.name, call.args, approval) !=
        permissions::PermissionDecision::Allow) {
      return false;
    }
  }
  return true;
}

Status Run::run_write_batch(const std::vector<ToolCall>& calls) {
  KLOG(Level::kInfo, kTarget,
       "Parallel write batch: executing " + std::to_string(calls.size()) +
           " independent file writes concurrently",
       {{"count", calls.size()}});
  tools::ToolContext context = services_.tool_context;
  context.call_gate = gate_;
  context.run_events = tool_events_;
  context.add_read_guard(config_.permission_checker);
  std::vector<platform::Task<tools::ToolResult>> tasks;
  for (const auto& call : calls) {
    // Each call goes through at its handles what the decision on it, made again here, saw.
    tools::ToolContext own = context;
    std::shared_ptr<const tools::CallApproval> approval;
    if (gate_->permission(call.name, call.args, approval) ==
        permissions::PermissionDecision::Allow) {
      own.approval = std::move(approval);
    } else {
      auto none = std::make_shared<tools::CallApproval>(*approval);
      none->approved.clear();
      own.approval = std::move(none);
    }
    // Handed to a worker, the call may wait for one.
    own.approval = tools::after_wait(std::move(own.approval));
    tasks.push_back(platform::spawn(
        [executor = services_.tool_executor, name = call.name, args = call.args,
         context = std::move(own)](platform::CancellationToken token) {
          return executor->execute_with_context(name, args, context, token);
        },
        cancel_));
  }
  std::vector<platform::Result<tools::ToolResult>> results;
  for (auto& task : tasks) {
    results.push_back(task.join(cancel_));
    if (cancel_.is_cancelled()) {
      for (auto& t : tasks) t.abort();
      return cancelled();
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    ++tool_calls_count_;
    CallOutcome outcome = call_outcome_of(std::move(results[i]));
    if (config_.security_provider) {
      outcome.content = config_.security_provider->sanitize_output(outcome.content);
    }
    send_tool_end(calls[i], outcome);
    append_result(calls[i].id, std::move(outcome));
  }
  return {};
}

Status Run::process_call(const ToolCall& call) {
  ++tool_calls_count_;
  const auto started = platform::Clock::now();
  KLOG(Level::kInfo, kTarget, "Tool execution started",
       {{"tool_name", call.name}, {"tool_id", call.id}});

  Verdict verdict = gate_->check(call.id, call.name, call.args, cancel_);
  if (verdict.kind == Verdict::Kind::kMalformed) {
    ++parse_errors_;
    KLOG(Level::kWarn, kTarget, "Malformed tool arguments from LLM",
         {{"tool", call.name},
          {"parse_error_count", parse_errors_},
          {"max_parse_retries", config_.max_parse_retries}});
    send_tool_end(call.id, call.name, verdict.content, 1, std::nullopt);
    append(Message::tool_result(call.id, verdict.content, true));
    if (parse_errors_ > config_.max_parse_retries) {
      const std::string message =
          "LLM produced malformed tool arguments " + std::to_string(parse_errors_) +
          " time(s) in a row (max_parse_retries=" + std::to_string(config_.max_parse_retries) +
          "); giving up";
      KLOG(Level::kError, kTarget, message);
      finish_queue_events();
      end_open_tool_starts(message);
      events_.send(AgentEvent::Error{message});
      return Error(message);
    }
    return {};
  }
  parse_errors_ = 0;

  switch (verdict.kind) {
    case Verdict::Kind::kSkillRefused:
    case Verdict::Kind::kHookBlocked: {
      // Refused before any decision was taken: the refusal is the whole answer, and the call's
      // end for a reader that saw it start.
      CallOutcome outcome{verdict.content, 1, true, refused_metadata(), {}};
      send_tool_end(call, outcome);
      append_result(call.id, std::move(outcome));
      return {};
    }
    case Verdict::Kind::kCancelled:
    case Verdict::Kind::kRunEnded:
      return cancelled();
    case Verdict::Kind::kDenied:
    case Verdict::Kind::kNoConfirmer:
    case Verdict::Kind::kRejected:
    case Verdict::Kind::kOuterRefused: {
      CallOutcome outcome{verdict.content, 1, true, refused_metadata(), {}};
      complete_call(call, call.args, std::move(outcome), started);
      return {};
    }
    default:
      break;
  }

  std::optional<CallOutcome> outcome = execute_call(call, verdict.args, verdict.approval);
  if (!outcome) return cancelled();
  if (!verdict.confirmation_waived) {
    complete_call(call, verdict.args, std::move(*outcome), started);
    return {};
  }
  // The manager waived the confirmation: the call is answered and reported, but it leaves no
  // memory entry and no recent signature.
  if (config_.security_provider) {
    outcome->content = config_.security_provider->sanitize_output(outcome->content);
  }
  telemetry::record_tool_result(outcome->exit_code, platform::Clock::now() - started);
  send_tool_end(call, *outcome);
  fire_post_tool_use(config_, session_text(), call.name, verdict.args, outcome->content,
                     outcome->exit_code == 0, platform::ms_since(started));
  append_result(call.id, std::move(*outcome));
  return {};
}

std::optional<CallOutcome> Run::execute_call(const ToolCall& call, const Value& args,
                                             std::shared_ptr<const tools::CallApproval> approval) {
  std::shared_ptr<OutputForwarder> forwarder;
  platform::Result<tools::ToolResult> result = Error("not run");
  {
    // Increments go out only to a caller that reads them.
    StreamedContext streamed =
        config_.tool_output_events
            ? streamed_context(services_.tool_context, events_, call.id, call.name,
                               config_.security_provider, run_done_)
            : StreamedContext{services_.tool_context, nullptr};
    streamed.context.call_gate = gate_;
    streamed.context.run_events = tool_events_;
    streamed.context.add_read_guard(config_.permission_checker);
    streamed.context.approval = std::move(approval);
    forwarder = std::move(streamed.forwarder);
    result = execute_tool(services_, call.name, args, streamed.context, cancel_);
  }  // the call's context goes here, which lets the forwarder see its channel close
  if (forwarder) forwarder->answered();
  // A call that streamed nothing has no forwarder to wait for.
  if (platform::Task<void> task = forwarder ? forwarder->take() : platform::Task<void>();
      task.valid()) {
    (void)task.join(cancel_, platform::deadline_after(kForwarderDrain));
    task.detach();  // one that still runs ends with the run
  }
  if (cancel_.is_cancelled()) return std::nullopt;
  return call_outcome_of(std::move(result));
}

void Run::complete_call(const ToolCall& call, const Value& args, CallOutcome outcome,
                        platform::Clock::time_point started) {
  const auto elapsed = platform::Clock::now() - started;
  telemetry::record_tool_result(outcome.exit_code, elapsed);
  if (config_.security_provider) {
    outcome.content = config_.security_provider->sanitize_output(outcome.content);
  }
  std::string args_text;
  try {
    args_text = platform::json::dump(args);
  } catch (...) {
    args_text.clear();
  }
  gate_->add_signature(call.name + ":" + args_text + " => " + (outcome.is_error ? "error" : "ok"));

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const uint64_t duration_ms =
      static_cast<uint64_t>(seconds.count()) * 1000 +
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count()) /
          1000000;
  fire_post_tool_use(config_, session_text(), call.name, args, outcome.content,
                     outcome.exit_code == 0, duration_ms);

  if (config_.memory) {
    const bool success = outcome.exit_code == 0;
    auto stored = success ? config_.memory->remember_success(prompt_, {call.name}, outcome.content)
                          : config_.memory->remember_failure(prompt_, outcome.content, {call.name});
    if (!stored.ok()) {
      KLOG_WARN(kTarget) << "Failed to store memory after tool execution: "
                         << stored.error().display();
    } else {
      const std::string type = success ? "success" : "failure";
      events_.send(
          AgentEvent::MemoryStored{*stored, type, success ? 0.8f : 0.9f, {type, call.name}});
    }
  }

  send_tool_end(call, outcome);
  append_result(call.id, std::move(outcome));
}

void Run::send_tool_end(const ToolCall& call, const CallOutcome& outcome) {
  // Made only for a listener, and with the output only for one that reads it: the event holds a
  // copy of the output, which may be megabytes.
  if (!events_.present()) return;
  send_tool_end(call.id, call.name, config_.tool_output_events ? outcome.content : std::string(),
                outcome.exit_code, outcome.metadata);
}

void Run::send_tool_end(const std::string& id, const std::string& name, std::string output,
                        int32_t exit_code, std::optional<Value> metadata) {
  if (!events_.present()) return;
  auto open = std::find_if(open_tool_starts_.begin(), open_tool_starts_.end(),
                           [&](const auto& started) { return started.first == id; });
  if (open != open_tool_starts_.end()) open_tool_starts_.erase(open);
  events_.send(AgentEvent::ToolEnd{id, name, std::move(output), exit_code, std::move(metadata)});
}

void Run::end_open_tool_starts(std::string_view reason) {
  if (open_tool_starts_.empty()) return;
  std::vector<std::pair<std::string, std::string>> open;
  open.swap(open_tool_starts_);
  for (auto& [id, name] : open) {
    events_.send(AgentEvent::ToolEnd{
        std::move(id), std::move(name),
        config_.tool_output_events ? std::string(reason) : std::string(), 1, std::nullopt});
  }
}

void Run::append_result(const std::string& id, CallOutcome outcome) {
  if (outcome.images.empty()) {
    append(Message::tool_result(id, std::move(outcome.content), outcome.is_error));
  } else {
    append(Message::tool_result_with_images(id, std::move(outcome.content), outcome.images,
                                            outcome.is_error));
  }
}

}  // namespace kelvra::core::agent::internal
