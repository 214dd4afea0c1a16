// The judge a proposed tool call passes.

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/internal/run.hpp"
#include "core/hitl/confirmation.hpp"
#include "core/hooks/executor.hpp"
#include "core/permissions/policy.hpp"
#include "core/permissions/types.hpp"
#include "core/tools/args.hpp"
#include "core/tools/output_cap.hpp"
#include "core/tools/registry.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"

namespace kelvra::core::agent::internal {

using platform::Level;
using platform::json::Value;

CallJudge::CallJudge(const AgentConfig& config, std::string workspace, std::string session_id,
                     RunEventOutlet events, std::shared_ptr<tools::ToolRegistry> tools)
    : skill_registry_(config.skill_registry),
      hook_executor_(config.hook_executor),
      permission_checker_(config.permission_checker),
      confirmation_manager_(config.confirmation_manager),
      outer_gate_(config.outer_gate),
      confirmation_hint_(config.confirmation_hint),
      tools_(std::move(tools)),
      workspace_(std::move(workspace)),
      workspace_path_(workspace_),
      session_id_(std::move(session_id)),
      events_(std::move(events)) {}

permissions::PermissionDecision CallJudge::permission(
    std::string_view name, const Value& args,
    std::shared_ptr<const tools::CallApproval>& approval) const {
  auto made = std::make_shared<tools::CallApproval>();
  made->checker = permission_checker_;
  made->refusal = unconfirmed_file_message(name);
  approval = made;
  if (!permission_checker_) return permissions::PermissionDecision::Ask;
  const std::shared_ptr<tools::ToolRegistry> tools = tools_.lock();
  const std::shared_ptr<tools::Tool> found = tools ? tools->get(name) : nullptr;
  // The call's paths are looked up once, here: the decision is made on these lookups, the files
  // approved are those they found and the call opens through them (a second lookup could find
  // another file behind the same name).
  made->paths = tools::look_up_call_paths(workspace_path_, found.get(), args);
  return tools::decide_call(*permission_checker_, found.get(), name, args, made->paths.get(),
                            &made->approved);
}

std::string CallJudge::refusal_reason(std::string_view name, const Value& args,
                                      const tools::CallApproval* approval) const {
  const std::shared_ptr<tools::ToolRegistry> tools = tools_.lock();
  const std::shared_ptr<tools::Tool> found = tools ? tools->get(name) : nullptr;
  const tools::CallPaths* looked = approval != nullptr ? approval->paths.get() : nullptr;
  if (!permission_checker_) {
    // No rules at all asks for every call: said as a policy without rules says it.
    permissions::PermissionPolicy none;
    none.workspace = workspace_;
    return tools::explain_call(none, found.get(), name, args, looked);
  }
  return tools::explain_call(*permission_checker_, found.get(), name, args, looked);
}

std::string CallJudge::no_confirmer_message(std::string_view tool, std::string_view why) const {
  std::string message = "Tool '" + std::string(tool) +
                        "' requires confirmation but no HITL confirmation manager is "
                        "configured. Configure a confirmation policy to enable tool execution.";
  if (!why.empty()) message.append(" ").append(why);
  if (!confirmation_hint_.empty()) message.append(" ").append(confirmation_hint_);
  return message;
}

std::string CallJudge::unconfirmed_file_message(std::string_view tool) const {
  // With nobody to ask, the call is refused as the check before it would refuse a call on that
  // file; with a confirmer, the file was never put to it.
  if (!confirmation_manager_) return no_confirmer_message(tool);
  return "Tool '" + std::string(tool) +
         "' requires confirmation for the file it opened, which is not the one the call was "
         "confirmed or allowed for. Call it again on that file to be asked.";
}

void CallJudge::add_signature(std::string signature) {
  std::lock_guard<std::mutex> lock(mu_);
  signatures_.push_back(std::move(signature));
  if (signatures_.size() > 8) signatures_.erase(signatures_.begin());
}

std::vector<std::string> CallJudge::signatures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return signatures_;
}

void CallJudge::end_run() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
}

CallJudge::CallJudge(const CallJudge& from, Lasting)
    : skill_registry_(from.skill_registry_),
      hook_executor_(from.hook_executor_),
      permission_checker_(from.permission_checker_),
      outer_gate_(from.outer_gate_),
      confirmation_hint_(from.confirmation_hint_),
      tools_(from.tools_),
      workspace_(from.workspace_),
      workspace_path_(from.workspace_path_),
      session_id_(from.session_id_),
      events_(std::nullopt),
      signatures_(from.signatures()) {
  if (outer_gate_) {
    if (std::shared_ptr<tools::ToolCallGate> lasting = outer_gate_->lasting()) {
      outer_gate_ = std::move(lasting);
    }
  }
}

std::shared_ptr<tools::ToolCallGate> CallJudge::lasting() const {
  return std::shared_ptr<CallJudge>(new CallJudge(*this, Lasting{}));
}

namespace {

void deny_event(const RunEventOutlet& events, std::string_view id, std::string_view name,
                const Value& args, std::string reason) {
  events.send(
      AgentEvent::PermissionDenied{std::string(id), std::string(name), args, std::move(reason)});
}

// A refusal carries texts from outside (a hook's reason) to the model, under the same cap as a
// tool's own output.
Verdict refuse(Verdict::Kind kind, std::string content) {
  Verdict v;
  v.kind = kind;
  tools::cap_output(content);
  v.content = std::move(content);
  return v;
}

}  // namespace

Verdict CallJudge::check(std::string_view call_id, std::string_view name, const Value& args,
                         const platform::CancellationToken& cancel) {
  Verdict verdict = check_own(call_id, name, args, cancel);
  if (verdict.kind != Verdict::Kind::kRun || !outer_gate_) return verdict;
  tools::GateDecision outer = outer_gate_->admit(name, verdict.args, cancel);
  if (!outer.allowed) {
    KLOG(Level::kInfo, kTarget, "Tool refused by the outer gate",
         {{"tool_name", std::string(name)}});
    deny_event(events_, call_id, name, verdict.args, outer.refusal);
    return refuse(Verdict::Kind::kOuterRefused, std::move(outer.refusal));
  }
  // The outer hooks may have changed the arguments: this run's own policy judges those too.
  if (outer.arguments != verdict.args && permission_checker_) {
    if (permission(name, outer.arguments, verdict.approval) !=
        permissions::PermissionDecision::Allow) {
      deny_event(events_, call_id, name, outer.arguments,
                 "Blocked by permission policy after the outer hook changed the arguments");
      std::string message = tools::args::permission_denied_message(name);
      const std::string why = refusal_reason(name, outer.arguments, verdict.approval.get());
      if (!why.empty()) message.append(" ").append(why);
      return refuse(Verdict::Kind::kDenied, std::move(message));
    }
  } else {
    // Decided before the outer gate's hooks and confirmation ran.
    verdict.approval = tools::after_wait(std::move(verdict.approval));
  }
  verdict.args = std::move(outer.arguments);
  return verdict;
}

Verdict CallJudge::check_own(std::string_view call_id, std::string_view name, const Value& args,
                             const platform::CancellationToken& cancel) {
  const std::string tool(name);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_)
      return refuse(Verdict::Kind::kRunEnded, "Tool '" + tool + "' was called after the run ended");
  }

  // The argument check: the stream readers put their error under "__parse_error" when the
  // model's argument text was not JSON.
  if (args->is_object()) {
    auto it = args->find(llm::kParseErrorKey);
    if (it != args->end() && it->is_string()) {
      return refuse(Verdict::Kind::kMalformed, "Error: " + it->get<std::string>());
    }
  }

  if (auto refusal = skill_refusal(skill_registry_.get(), name)) {
    KLOG(Level::kInfo, kTarget, "Tool blocked by skill registry", {{"tool_name", tool}});
    deny_event(events_, call_id, name, args, *refusal);
    return refuse(Verdict::Kind::kSkillRefused, *refusal);
  }

  Verdict verdict;
  verdict.args = args;
  if (hook_executor_) {
    hooks::PreToolUseEvent payload{session_id_, tool, args, workspace_, signatures()};
    hooks::HookResult answer =
        hook_executor_->fire_cancellable(hooks::HookEvent{std::move(payload)}, cancel);
    // A cancel while the hook was asked ends the call as a cancel, whatever the hook answered.
    if (cancel.is_cancelled()) return refuse(Verdict::Kind::kCancelled, kCancelledMessage);
    if (const auto* block = answer.as<hooks::HookResult::Block>()) {
      KLOG(Level::kInfo, kTarget, "Tool blocked by PreToolUse hook", {{"tool_name", tool}});
      deny_event(events_, call_id, name, args, block->reason);
      return refuse(Verdict::Kind::kHookBlocked,
                    "Tool '" + tool + "' blocked by hook: " + block->reason);
    }
    // A hook may hand back the payload with other arguments: those are the ones that run, and
    // the ones the permission policy judges.
    if (const Value* modified = answer.modified()) {
      if ((*modified)->is_object()) {
        auto it = (*modified)->find("args");
        if (it != (*modified)->end()) verdict.args = *it;
      }
    }
  }

  const permissions::PermissionDecision decision = permission(name, verdict.args, verdict.approval);
  if (decision == permissions::PermissionDecision::Deny) {
    KLOG(Level::kInfo, kTarget, "Tool permission denied",
         {{"tool_name", tool}, {"permission", "deny"}});
    deny_event(events_, call_id, name, verdict.args, "Blocked by deny rule in permission policy");
    std::string message = tools::args::permission_denied_message(tool);
    const std::string why = refusal_reason(name, verdict.args, verdict.approval.get());
    if (!why.empty()) message.append(" ").append(why);
    return refuse(Verdict::Kind::kDenied, std::move(message));
  }
  if (decision == permissions::PermissionDecision::Allow) {
    KLOG(Level::kInfo, kTarget, "Tool permission: allow",
         {{"tool_name", tool}, {"permission", "allow"}});
    return verdict;
  }

  KLOG(Level::kInfo, kTarget, "Tool permission: ask", {{"tool_name", tool}, {"permission", "ask"}});
  if (!confirmation_manager_) {
    KLOG(Level::kWarn, kTarget, "Tool requires confirmation but no HITL manager configured",
         {{"tool_name", tool}});
    return refuse(
        Verdict::Kind::kNoConfirmer,
        no_confirmer_message(tool, refusal_reason(name, verdict.args, verdict.approval.get())));
  }
  if (!confirmation_manager_->requires_confirmation(name)) {
    verdict.confirmation_waived = true;
    return verdict;
  }

  const hitl::ConfirmationPolicy policy = confirmation_manager_->policy();
  const uint64_t timeout_ms = policy.default_timeout_ms;
  auto rx = confirmation_manager_->request_confirmation(call_id, name, verdict.args);
  events_.send(
      AgentEvent::ConfirmationRequired{std::string(call_id), tool, verdict.args, timeout_ms});
  // A time-out too large to represent means waiting without limit.
  const platform::Deadline deadline = platform::deadline_after_ms(timeout_ms);
  auto got = rx.recv(cancel, deadline);
  verdict.approval = tools::after_wait(std::move(verdict.approval));
  switch (got.status) {
    case platform::RecvStatus::kValue: {
      const hitl::ConfirmationResponse& response = *got.value;
      events_.send(AgentEvent::ConfirmationReceived{std::string(call_id), response.approved,
                                                    response.reason});
      if (response.approved) return verdict;
      return refuse(Verdict::Kind::kRejected,
                    "Tool '" + tool + "' execution was REJECTED by the user. Reason: " +
                        response.reason.value_or("No reason provided") +
                        ". DO NOT retry this tool call unless the user explicitly asks you to.");
    }
    case platform::RecvStatus::kTimeout: {
      confirmation_manager_->check_timeouts();
      const bool approve = policy.timeout_action == hitl::TimeoutAction::AutoApprove;
      events_.send(AgentEvent::ConfirmationTimeout{std::string(call_id),
                                                   approve ? "auto_approved" : "rejected"});
      if (approve) return verdict;
      return refuse(
          Verdict::Kind::kRejected,
          "Tool '" + tool + "' execution was REJECTED: user confirmation timed out after " +
              std::to_string(timeout_ms) +
              "ms. DO NOT retry this tool call — the user did not approve it. Inform the "
              "user that the operation requires their approval and ask them to try again.");
    }
    case platform::RecvStatus::kCancelled:
      return refuse(Verdict::Kind::kCancelled, kCancelledMessage);
    default:
      events_.send(AgentEvent::ConfirmationTimeout{std::string(call_id), "rejected"});
      return refuse(Verdict::Kind::kRejected,
                    "Tool '" + tool + "' confirmation failed: confirmation channel closed");
  }
}

tools::GateDecision CallJudge::admit(std::string_view tool_name, const Value& arguments,
                                     const platform::CancellationToken& cancel) {
  // A call made by a tool has no id from the model; it gets one of its own for the events.
  Verdict v = check(platform::uuid_v4(), tool_name, arguments, cancel);
  tools::GateDecision decision;
  decision.allowed = v.kind == Verdict::Kind::kRun;
  // Two statements: a conditional of a moved and a const argument would copy both ways.
  if (decision.allowed) {
    decision.arguments = std::move(v.args);
    decision.approval = std::move(v.approval);
  } else {
    decision.arguments = arguments;
  }
  decision.refusal = std::move(v.content);
  return decision;
}

}  // namespace kelvra::core::agent::internal
