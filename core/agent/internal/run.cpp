// One run of the turn engine: set-up, the turns, the model call and the final answer.

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/internal/run.hpp"
#include "core/context/context.hpp"
#include "core/hooks/executor.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/prompts/prompts.hpp"
#include "core/queue/session_queue.hpp"
#include "core/security/provider.hpp"
#include "core/security/stream_sanitizer.hpp"
#include "core/session/compaction.hpp"
#include "core/telemetry/telemetry.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/tool_search.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/utf8.hpp"

namespace kelvra::core::agent::internal {

using llm::LlmResponse;
using llm::Message;
using platform::Error;
using platform::Level;
using platform::Result;

namespace {

// The tool_end of a call the model started to write but whose reply did not keep it.
constexpr const char* kUnansweredToolStart = "The model's reply did not keep this tool call";

constexpr const char* kContinuationMessage =
    "The task is not yet complete. Continue working.\n\n"
    "Review what has been done so far and identify what still needs to be finished.\n"
    "Use tools to make progress \xE2\x80\x94 do not summarise or explain, just act.\n";

}  // namespace

bool ToolEvents::send(AgentEvent event, const platform::CancellationToken& cancel) const {
  // Held while sending, so that a sub-agent is counted open exactly while its start is out and
  // its end is not, whichever of a report and close comes first.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  std::optional<AgentEvent::SubagentEnd> opens;
  std::string ends;
  if (const auto* start = event.as<AgentEvent::SubagentStart>()) {
    opens = AgentEvent::SubagentEnd{start->task_id, start->session_id, start->agent, "", false};
  } else if (const auto* end = event.as<AgentEvent::SubagentEnd>()) {
    ends = end->task_id;
  }
  // Only what the reader got counts: a start it never saw needs no end.
  if (!events_.send(std::move(event), cancel)) return false;
  if (opens) open_.push_back(std::move(*opens));
  if (!ends.empty()) {
    std::erase_if(open_, [&](const auto& open) { return open.task_id == ends; });
  }
  return true;
}

void ToolEvents::close(std::string_view reason) const {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (AgentEvent::SubagentEnd& end : open_) {
    end.output = "Task failed: " + std::string(reason);
    events_.send(std::move(end));
  }
  open_.clear();
}

Run::Run(RunServices services, std::vector<Message> history, std::string prompt,
         const std::optional<std::string>& session_id, std::optional<EventSender> event_tx,
         const platform::CancellationToken& cancel)
    : services_(std::move(services)),
      config_(services_.config),
      cancel_(cancel),
      session_id_(session_id),
      events_(std::move(event_tx), !services_.plan_step),
      messages_(std::move(history)),
      prompt_(std::move(prompt)) {
  gate_ = std::make_shared<CallJudge>(
      config_, platform::utf8_lossy(services_.tool_context.workspace.string()), session_text(),
      events_, services_.tool_executor->registry());
  if (events_.present()) tool_events_ = std::make_shared<ToolEvents>(events_);
}

Run::~Run() {
  run_done_.cancel();
  finish_queue_events();
  // What is still open ends now (the paths that cut a run short have ended it already), and
  // what a tool reports later is refused.
  if (tool_events_) tool_events_->close(kCancelledMessage);
  end_open_tool_starts(kCancelledMessage);
  end_open_turn();
  gate_->end_run();
  events_.close();
}

void Run::append(Message message) {
  if (messages_.size() == messages_.capacity()) {
    messages_.reserve(messages_.size() + messages_.size() / 8 + 16);
  }
  messages_.push_back(std::move(message));
}

void Run::end_open_turn() {
  if (!std::exchange(turn_open_, false)) return;
  events_.send(AgentEvent::TurnEnd{turn_, llm::TokenUsage{}});
}

Error Run::cancelled() {
  close_open_tool_uses(messages_, kCancelledMessage);
  // The sub-agents of a delegation the cancel cut short end before the delegating call does.
  if (tool_events_) tool_events_->close(kCancelledMessage);
  end_open_tool_starts(kCancelledMessage);
  end_open_turn();
  return Error(platform::ErrorKind::kCancelled, kCancelledMessage);
}

void Run::start_queue_forwarder() {
  if (!services_.command_queue || !events_.present()) return;
  queue_forwarder_ = platform::spawn([rx = services_.command_queue->subscribe(), events = events_,
                                      stop = queue_stop_, done = run_done_]() mutable {
    while (true) {
      auto got = rx.recv(stop);
      if (got.status == platform::RecvStatus::kCancelled) break;  // the run is finishing
      if (!got.ok()) return;                                      // closed or lagged behind
      // A reader that stopped reading must not keep the run from ending once it is dropped.
      if (!events.send(std::move(*got.value), done)) return;
    }
    // Everything the queue announced before the stop was asked for reaches the caller, ahead of
    // the run's last event.
    for (auto got = rx.try_recv(); got.ok(); got = rx.try_recv()) {
      if (!events.send(std::move(*got.value), done)) return;
    }
  });
}

void Run::finish_queue_events() {
  if (!queue_forwarder_.valid()) return;
  queue_stop_.cancel();
  (void)queue_forwarder_.join();
  queue_forwarder_ = {};
}

void Run::fire_pre_prompt(const std::string& system_prompt) {
  if (!config_.hook_executor) return;
  hooks::PrePromptEvent payload{session_text(), prompt_, system_prompt, messages_.size()};
  hooks::HookResult answer =
      config_.hook_executor->fire_cancellable(hooks::HookEvent{std::move(payload)}, cancel_);
  if (cancel_.is_cancelled()) return;  // the run ends at its next step; nothing was blocked
  if (const auto* block = answer.as<hooks::HookResult::Block>()) {
    // The prompt goes on regardless; a hook that wanted to stop it should hear about it.
    KLOG_WARN(kTarget) << "pre_prompt hook block ignored: " << block->reason;
    return;
  }
  if (const platform::json::Value* modified = answer.modified()) {
    const nlohmann::json& m = modified->get();
    if (m.is_object()) {
      auto it = m.find("prompt");
      if (it != m.end() && it->is_string()) prompt_ = it->get<std::string>();
    }
  }
}

std::string Run::recall_memories(const std::string& system_prompt) {
  if (!config_.memory) return system_prompt;
  auto recalled = config_.memory->recall_similar(prompt_, 5);
  if (!recalled.ok() || recalled->empty()) return system_prompt;
  std::string lines;
  for (const auto& item : *recalled) {
    events_.send(AgentEvent::MemoryRecalled{item.id, item.content, item.relevance_score()});
    if (!lines.empty()) lines += "\n";
    lines += "- " + item.content;
  }
  events_.send(AgentEvent::MemoriesSearched{prompt_, {}, recalled->size()});
  return system_prompt + "\n\n## Relevant past experience\n" + lines;
}

std::string augmented_system_prompt(const RunServices& services,
                                    const std::vector<context::ContextResult>& results) {
  std::vector<prompts::ToolSummary> tools;
  if (services.tool_executor) {
    for (const auto& d : *services.tool_executor->registry()->shared_definitions()) {
      tools.push_back({d.name, d.description});
    }
  }
  return prompts::build_augmented_system_prompt(services.config.prompt_slots, tools,
                                                services.tool_context.workspace, results);
}

std::string Run::resolve_context(const std::string& system_prompt) {
  const auto& providers = config_.context_providers;
  if (providers.empty()) return system_prompt;
  if (events_.present()) {
    std::vector<std::string> names;
    for (const auto& p : providers) names.push_back(p->name());
    events_.send(AgentEvent::ContextResolving{std::move(names)});
  }
  KLOG(Level::kInfo, kTarget, "Context resolution started",
       {{"kelvra.context.providers", providers.size()}});
  const context::ContextQuery query =
      context::ContextQuery::make(prompt_).with_session_id(session_text());
  std::vector<platform::Task<context::ContextResult>> tasks;
  for (const auto& p : providers) {
    tasks.push_back(platform::spawn([p, query] { return p->query(query); }));
  }
  std::vector<context::ContextResult> results;
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto r = tasks[i].join();
    if (r.ok()) {
      results.push_back(std::move(*r));
    } else {
      KLOG_WARN(kTarget) << "Context provider '" << providers[i]->name()
                         << "' failed: " << r.error().display();
    }
  }
  if (events_.present()) {
    uint64_t items = 0;
    uint64_t tokens = 0;
    for (const auto& r : results) {
      items += r.items.size();
      tokens += r.total_tokens;
    }
    KLOG(Level::kInfo, kTarget, "Context resolution completed",
         {{"context_items", items}, {"context_tokens", tokens}});
    events_.send(AgentEvent::ContextResolved{items, tokens});
  }
  return augmented_system_prompt(services_, results);
}

Result<LlmResponse> Run::call_llm() {
  std::string query;
  if (config_.tool_index) {
    // The latest text the user wrote: a message of tool results has none, and the tools it needs
    // are those of the prompt before it.
    for (auto it = messages_.rbegin(); it != messages_.rend() && query.empty(); ++it) {
      if (it->role != llm::kRoleUser) continue;
      for (const auto& block : it->content) {
        const auto* t = block.as<llm::ContentBlock::Text>();
        if (t != nullptr && llm::sends_text(t->text)) {
          query = t->text;
          break;
        }
      }
    }
  }
  // Without an index every tool is offered: the configuration's own list, not a copy of it.
  // Either way every tool the conversation's calls name stays defined, as providers require.
  std::vector<llm::ToolDefinition> narrowed;
  if (config_.tool_index)
    narrowed = tools::narrow_tools(config_.tool_index.get(), config_.tools, query);
  const std::vector<llm::ToolDefinition>& base = config_.tool_index ? narrowed : config_.tools;
  // Only what was added since the previous call is read for the tools its calls name.
  if (named_ > unchanged_ || named_ > messages_.size()) {
    called_tools_.clear();
    named_ = 0;
  }
  llm::add_called_tools(std::span<const llm::Message>(messages_).subspan(named_), called_tools_);
  named_ = messages_.size();
  std::vector<llm::ToolDefinition> missing =
      llm::missing_definitions(called_tools_, base, config_.tools);
  if (!missing.empty()) {
    if (!config_.tool_index) narrowed = config_.tools;
    for (auto& d : missing) narrowed.push_back(std::move(d));
  }
  const std::vector<llm::ToolDefinition>& offered =
      config_.tool_index || !missing.empty() ? narrowed : config_.tools;
  const std::optional<std::string>& system = system_prompt_;
  llm::LlmClient& llm = *services_.llm_client;
  // Every request of this call (a fallback's too) sends messages_ as they are now. The
  // configured tools are the same for the whole run.
  const bool configured_tools = &offered == &config_.tools;
  const llm::UnchangedPrefix said{
      &messages_,
      conversation_id_,
      ++llm_calls_,
      unchanged_,
      configured_tools && offered_configured_tools_ ? &offered : nullptr,
      configured_tools && services_.shared_config
          ? std::shared_ptr<const std::vector<llm::ToolDefinition>>(services_.shared_config,
                                                                    &config_.tools)
          : nullptr};
  const llm::UnchangedScope saying(said);
  unchanged_ = messages_.size();
  offered_configured_tools_ = configured_tools;

  if (!events_.present()) {
    auto reply = llm.complete(messages_, system, offered, cancel_);
    // The loop says "LLM call failed" in front of the cause; the cause is said once.
    return reply;
  }

  auto stream = llm.complete_streaming(messages_, system, offered, cancel_);
  // A request that ran out of time is not sent again in another form: it would take as long.
  // Nor one that was cancelled: the host asked for the run to stop.
  if (!stream.ok() &&
      (stream.error().kind() == platform::ErrorKind::kTimedOut ||
       stream.error().kind() == platform::ErrorKind::kCancelled || cancel_.is_cancelled())) {
    return std::move(stream).error();
  }
  if (!stream.ok()) {
    KLOG(Level::kWarn, kTarget,
         "LLM streaming setup failed; falling back to non-streaming completion",
         {{"error", stream.error().display()}});
    auto reply = llm.complete(messages_, system, offered, cancel_);
    if (!reply.ok()) {
      return std::move(reply).error().context("LLM streaming call failed (" +
                                              stream.error().message() +
                                              "); non-streaming fallback also failed");
    }
    return reply;
  }
  // A secret split between two increments must not slip through: text is redacted through a
  // window that holds back what could still be the start of one, and let out before a tool call
  // starts and when the reply ends.
  std::optional<security::StreamSanitizer> redacting;
  if (config_.security_provider) redacting.emplace(*config_.security_provider);
  // The events made from one burst of the reply go on together, before the next wait and before
  // the call returns: the receiver wakes once per burst rather than once per event.
  std::vector<AgentEvent> out;
  auto flush_text = [&] {
    if (!redacting) return;
    std::string rest = redacting->finish();
    if (!rest.empty()) out.emplace_back(AgentEvent::TextDelta{std::move(rest)});
  };
  auto cancelled = [&] {
    events_.send_all(out);
    KLOG(Level::kInfo, kTarget, "\xF0\x9F\x9B\x91 LLM streaming cancelled by CancellationToken");
    return Error(platform::ErrorKind::kCancelled, kCancelledMessage);
  };
  // What is queued behind the event that ended a wait is taken with it: the reader and this
  // thread meet once per burst rather than once per event.
  std::vector<llm::StreamEvent> burst;
  std::size_t next = 0;
  while (true) {
    if (next == burst.size()) {
      events_.send_all(out);
      burst.clear();
      next = 0;
      auto got = stream->recv(cancel_);
      if (got.status == platform::RecvStatus::kCancelled) return cancelled();
      if (!got.ok()) {
        flush_text();  // what was streamed stays streamed
        events_.send_all(out);
        return Error("Stream ended without final response");
      }
      burst.push_back(std::move(*got.value));
      stream->try_recv_all(burst);
    } else if (cancel_.is_cancelled()) {
      return cancelled();
    }
    auto& event = burst[next++].value;
    if (auto* text = std::get_if<llm::StreamEvent::TextDelta>(&event)) {
      if (!redacting) {
        out.emplace_back(AgentEvent::TextDelta{std::move(text->text)});
      } else if (std::string redacted = redacting->push(text->text); !redacted.empty()) {
        out.emplace_back(AgentEvent::TextDelta{std::move(redacted)});
      }
    } else if (auto* start = std::get_if<llm::StreamEvent::ToolUseStart>(&event)) {
      flush_text();
      open_tool_starts_.emplace_back(start->id, start->name);
      out.emplace_back(AgentEvent::ToolStart{std::move(start->id), std::move(start->name)});
    } else if (auto* delta = std::get_if<llm::StreamEvent::ToolUseInputDelta>(&event)) {
      out.emplace_back(AgentEvent::ToolInputDelta{std::move(delta->delta)});
    } else if (auto* failed = std::get_if<llm::StreamEvent::Failed>(&event)) {
      events_.send_all(out);
      return Error(failed->kind, "Stream ended without final response: " + failed->cause);
    } else {
      flush_text();
      events_.send_all(out);
      return std::move(std::get<llm::StreamEvent::Done>(event).response);
    }
  }
}

void Run::auto_compact(const LlmResponse& reply) {
  if (!config_.auto_compact) return;
  const uint64_t used = reply.usage.prompt_tokens;
  const uint64_t window = config_.max_context_tokens;
  if (window == 0) return;
  const float ratio = static_cast<float>(used) / static_cast<float>(window);
  if (!(ratio >= config_.auto_compact_threshold)) return;
  const size_t before = messages_.size();
  KLOG(Level::kInfo, kTarget, "Auto-compact triggered",
       {{"used_tokens", used},
        {"max_tokens", window},
        {"percent", static_cast<double>(ratio)},
        {"threshold", static_cast<double>(config_.auto_compact_threshold)}});
  if (auto pruned = session::prune_tool_outputs(messages_)) {
    messages_ = std::move(*pruned);
    unchanged_ = 0;
    KLOG(Level::kInfo, kTarget, "Tool output pruning applied");
  }
  auto compacted =
      session::compact_messages(session_text(), messages_, *services_.llm_client, cancel_);
  if (compacted.ok() && compacted->has_value()) {
    messages_ = std::move(**compacted);
    unchanged_ = 0;
  }
  events_.send(AgentEvent::ContextCompacted{session_text(), before, messages_.size(), ratio});
}

void Run::notify_turn_complete(const std::string& final_text) {
  if (!session_id_ || config_.context_providers.empty()) return;
  std::vector<platform::Task<void>> tasks;
  for (const auto& p : config_.context_providers) {
    tasks.push_back(platform::spawn(
        [p, sid = *session_id_, prompt = prompt_, final_text]() -> platform::Status {
          return p->on_turn_complete(sid, prompt, final_text);
        }));
  }
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto r = tasks[i].join();
    if (!r.ok()) {
      KLOG_WARN(kTarget) << "Context provider '" << config_.context_providers[i]->name()
                         << "' on_turn_complete failed: " << r.error().display();
    }
  }
}

Result<AgentResult> Run::execute(std::string_view user_message) {
  // A conversation the provider would refuse (a host may hand in any) fails before anything is
  // asked, naming what is wrong where; the engine's own conversations never fail this.
  {
    if (!user_message.empty()) messages_.push_back(Message::user(std::string(user_message)));
    platform::Status sendable =
        llm::check_conversation(messages_, services_.llm_client->wants_user_first());
    if (!user_message.empty()) messages_.pop_back();
    unchanged_ = std::min(unchanged_, messages_.size());
    if (!sendable.ok()) {
      events_.send(AgentEvent::Error{sendable.error().message()});
      return std::move(sendable).error();
    }
  }
  events_.send(AgentEvent::AgentStart{prompt_});
  start_queue_forwarder();
  // The slots are the run's own configuration, which no hook changes: built once for the hook
  // and the request.
  const std::string plain = config_.prompt_slots.build();
  fire_pre_prompt(plain);
  if (cancel_.is_cancelled()) return cancelled();
  if (config_.security_provider) config_.security_provider->taint_input(prompt_);

  const std::string with_memory = recall_memories(plain);
  const std::string augmented = resolve_context(plain);
  std::string& system = system_prompt_.emplace();
  if (augmented == with_memory) {
    system = with_memory;
  } else {
    system = augmented;
    if (auto at = system.find(plain); at != std::string::npos) {
      system.replace(at, plain.size(), with_memory);
    }
  }
  if (!user_message.empty()) append(Message::user(std::string(user_message)));

  while (true) {
    ++turn_;
    if (cancel_.is_cancelled()) return cancelled();
    if (turn_ > config_.max_tool_rounds) {
      const std::string message =
          "Max tool rounds (" + std::to_string(config_.max_tool_rounds) + ") exceeded";
      finish_queue_events();
      events_.send(AgentEvent::Error{message});
      return Error(message);
    }
    events_.send(AgentEvent::TurnStart{turn_});
    turn_open_ = true;
    KLOG(Level::kInfo, kTarget, "Agent turn started",
         {{"turn", turn_}, {"max_turns", config_.max_tool_rounds}});
    KLOG(Level::kInfo, kTarget, "LLM completion started",
         {{"kelvra.llm.streaming", events_.present()}});
    if (config_.hook_executor) {
      std::vector<std::string> names;
      for (const auto& t : config_.tools) names.push_back(t.name);
      (void)config_.hook_executor->fire_cancellable(
          hooks::HookEvent{hooks::GenerateStartEvent{session_text(), prompt_, system_prompt_, "",
                                                     "", std::move(names)}},
          cancel_);
      if (cancel_.is_cancelled()) return cancelled();
    }

    const auto started = platform::Clock::now();
    const uint32_t limit = std::max<uint32_t>(config_.circuit_breaker_threshold, 1);
    uint32_t attempt = 0;
    Result<LlmResponse> outcome = Error("no attempt made");
    while (true) {
      ++attempt;
      outcome = call_llm();
      if (outcome.ok()) break;
      if (cancel_.is_cancelled()) return cancelled();
      const Error& error = outcome.error();
      // The calls of a reply that broke off never run; a retry streams its own.
      end_open_tool_starts("LLM call failed: " + error.display());
      // A time-out is not retried: the same request would wait as long again.
      const bool timed_out = error.kind() == platform::ErrorKind::kTimedOut;
      if (!timed_out && attempt < limit && (attempt == 1 || !events_.present())) {
        KLOG(Level::kWarn, kTarget, "LLM call failed, will retry",
             {{"turn", turn_},
              {"attempt", attempt},
              {"threshold", limit},
              {"error", error.display()}});
        const platform::Clock& clock = config_.clock ? *config_.clock : *platform::Clock::steady();
        if (!clock.sleep_for(std::chrono::milliseconds(100) * attempt, cancel_)) {
          return cancelled();
        }
        continue;
      }
      // The whole chain: its outer text alone ("Failed to send streaming request to ...") would
      // leave out the cause (a time-out, say).
      const std::string message = attempt < 2 ? "LLM call failed: " + error.display()
                                              : "LLM circuit breaker triggered: failed after " +
                                                    std::to_string(attempt) +
                                                    " attempt(s): " + error.display();
      KLOG(Level::kError, kTarget, message, {{"turn", turn_}, {"attempt", attempt}});
      fire_on_error(config_, session_text(), hooks::ErrorType::LlmFailure, message,
                    nlohmann::json{{"turn", turn_}, {"attempt", attempt}});
      finish_queue_events();
      end_open_turn();
      events_.send(AgentEvent::Error{message});
      close_open_tool_uses(messages_, message);
      return Error(error.kind(), message);
    }
    LlmResponse reply = std::move(outcome).value();

    usage_.prompt_tokens += reply.usage.prompt_tokens;
    usage_.completion_tokens += reply.usage.completion_tokens;
    usage_.total_tokens += reply.usage.total_tokens;
    const uint64_t duration_ms = platform::ms_since(started);
    KLOG(Level::kInfo, kTarget, "LLM completion finished",
         {{"turn", turn_},
          {"streaming", events_.present()},
          {"prompt_tokens", reply.usage.prompt_tokens},
          {"completion_tokens", reply.usage.completion_tokens},
          {"total_tokens", reply.usage.total_tokens},
          {"stop_reason", reply.stop_reason.value_or("unknown")},
          {"duration_ms", duration_ms}});
    std::vector<llm::ToolCall> calls = reply.tool_calls();
    if (config_.hook_executor) {
      std::vector<hooks::ToolCallInfo> infos;
      for (const auto& c : calls) infos.push_back({c.name, c.args});
      (void)config_.hook_executor->fire_cancellable(
          hooks::HookEvent{hooks::GenerateEndEvent{session_text(), prompt_, reply.text(),
                                                   std::move(infos), usage_info(reply.usage),
                                                   duration_ms}},
          cancel_);
    }
    telemetry::record_llm_usage(reply.usage.prompt_tokens, reply.usage.completion_tokens,
                                reply.usage.total_tokens, reply.stop_reason);
    KLOG(Level::kInfo, kTarget, "Turn token usage",
         {{"turn", turn_}, {"kelvra.llm.total_tokens", reply.usage.total_tokens}});
    append(reply.message);
    turn_open_ = false;
    events_.send(AgentEvent::TurnEnd{turn_, reply.usage});
    auto_compact(reply);

    if (!calls.empty()) {
      paused_text_.clear();  // the answer, when it comes, follows the calls
      KELVRA_RETURN_IF_ERROR(process_tool_calls(calls));
      end_open_tool_starts(kUnansweredToolStart);
      continue;
    }
    end_open_tool_starts(kUnansweredToolStart);

    if (reply.stop_reason == llm::kStopPauseTurn) {
      // The paused content is in the conversation already: sent back as it is, it lets the
      // provider go on with the turn. Each resumption is a round of the loop, under its limit.
      paused_text_ += reply.text();
      KLOG(Level::kInfo, kTarget, "The provider paused the turn; resuming it", {{"turn", turn_}});
      continue;
    }
    // A reply that goes on from a paused turn completes its text.
    std::string text = std::exchange(paused_text_, std::string()) + reply.text();
    // A refusal is the model's answer, however short: asking it to go on would not change it.
    const bool refused = reply.stop_reason == llm::kStopRefusal;
    if (!refused && config_.continuation_enabled &&
        continuations_ < config_.max_continuation_turns && turn_ < config_.max_tool_rounds &&
        looks_incomplete(text)) {
      ++continuations_;
      KLOG(Level::kInfo, kTarget,
           "Injecting continuation message \xE2\x80\x94 response looks incomplete",
           {{"turn", turn_},
            {"continuation", continuations_},
            {"max_continuation", config_.max_continuation_turns}});
      append(Message::user(kContinuationMessage));
      continue;
    }
    if (config_.security_provider) text = config_.security_provider->sanitize_output(text);
    KLOG(Level::kInfo, kTarget, "Agent execution completed",
         {{"tool_calls_count", tool_calls_count_},
          {"total_prompt_tokens", usage_.prompt_tokens},
          {"total_completion_tokens", usage_.completion_tokens},
          {"total_tokens", usage_.total_tokens},
          {"turns", turn_}});
    finish_queue_events();
    events_.send(AgentEvent::AgentEnd{text, usage_, reply.meta});
    notify_turn_complete(text);
    return AgentResult{std::move(text), std::move(messages_), usage_, tool_calls_count_};
  }
}

void close_open_tool_uses(std::vector<llm::Message>& messages, std::string_view content) {
  // The last assistant message and the tool results after it.
  size_t at = messages.size();
  while (at > 0 && messages[at - 1].role != llm::kRoleAssistant) --at;
  if (at == 0) return;
  const llm::Message& assistant = messages[at - 1];
  std::vector<std::string> open;
  for (const auto& block : assistant.content) {
    if (const auto* use = block.as<llm::ContentBlock::ToolUse>()) open.push_back(use->id);
  }
  for (size_t i = at; i < messages.size(); ++i) {
    for (const auto& block : messages[i].content) {
      if (const auto* result = block.as<llm::ContentBlock::ToolResult>()) {
        std::erase(open, result->tool_use_id);
      }
    }
  }
  for (auto& id : open) {
    messages.push_back(llm::Message::tool_result(std::move(id), std::string(content), true));
  }
}

}  // namespace kelvra::core::agent::internal
