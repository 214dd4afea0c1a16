// Running prompts on a session: send, stream, their attachment variants, slash commands and the
// scheduled prompts that come due.
//
// Runs of one session take turns through its RunGate, so that two prompts never copy the same
// history and overwrite each other's result; side questions, cancel and direct tool calls do not
// take the gate and stay concurrent with a run. The gate is released before the due scheduled
// prompts run, since each of them is a send of its own.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/agent_api/internal/clients.hpp"
#include "core/agent_api/internal/text.hpp"
#include "core/agent_api/session.hpp"
#include "core/session/compaction.hpp"
#include "platform/drain.hpp"
#include "platform/log.hpp"

namespace kelvra::core::agent_api {
namespace {

using agent::AgentResult;
using error::CodeError;
using error::CodeResult;
using Event = agent::AgentEvent;
using CommandKind = commands::CommandAction::Kind;

constexpr const char* kTarget = "kelvra_code_core::agent_api";
constexpr size_t kEventChannelSlots = 256;

AgentResult reply_result(std::string text, std::vector<llm::Message> messages,
                         llm::TokenUsage usage = {}) {
  AgentResult result;
  result.text = std::move(text);
  result.messages = std::move(messages);
  result.usage = usage;
  result.tool_calls_count = 0;
  return result;
}

// Applies every event of one run to the tracking map, and hands it to `caller` while the caller
// listens (`caller` answers false once it no longer does). A drain rather than a thread of its
// own: a run waiting on its model holds no reader thread.
platform::Drain<Event> forward_events(platform::Receiver<Event> run_events,
                                      std::shared_ptr<RuntimeTracking> tracking,
                                      AgentSession::EventSink caller) {
  return platform::Drain<Event>(std::move(run_events),
                                [tracking = std::move(tracking),
                                 caller = std::move(caller)](std::vector<Event>& burst) mutable {
                                  for (const Event& event : burst) tracking->apply(event);
                                  // A caller who stopped listening misses the rest; the run and
                                  // the tracking go on.
                                  if (caller && !caller(burst)) caller = nullptr;
                                });
}

// The events of a run that reach only the tracking of running tools (a send, where no caller
// reads them), applied on the thread that sends them. Applying one is a map update at most, so
// a run gains nothing from a pool job per burst, and loses a thread hand-off for each. The bursts
// are taken and applied under one lock, so that events sent from several threads (the run and
// its tool calls) are applied in the order they were sent.
class TrackingOnly {
 public:
  TrackingOnly(platform::Receiver<Event> rx, std::shared_ptr<RuntimeTracking> tracking)
      : state_(std::make_shared<State>(std::move(rx), std::move(tracking))) {
    state_->rx.set_waker([weak = std::weak_ptr<State>(state_)] {
      if (auto state = weak.lock()) state->take();
    });
    state_->take();
  }
  TrackingOnly(const TrackingOnly&) = delete;
  TrackingOnly& operator=(const TrackingOnly&) = delete;
  // A run that failed to start may leave senders about: what they send later finds the
  // receiver gone. Closed between two takes, as the receiver is used by one thread at a time.
  ~TrackingOnly() {
    std::lock_guard lock(state_->mu);
    state_->rx.close();
  }

  // Waits until every sender is gone and all it sent was applied.
  void wait() const {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->ended; });
  }

 private:
  struct State {
    State(platform::Receiver<Event> r, std::shared_ptr<RuntimeTracking> t)
        : rx(std::move(r)), tracking(std::move(t)) {}

    // Takes and applies what is queued until nothing is, then asks for the next send's call.
    void take() {
      std::unique_lock lock(mu);
      if (ended) return;
      while (true) {
        burst.clear();
        const platform::RecvStatus got = rx.try_recv_all(burst);
        if (got == platform::RecvStatus::kValue) {
          for (const Event& event : burst) tracking->apply(event);
          continue;
        }
        if (got == platform::RecvStatus::kClosed) {
          ended = true;
          burst.clear();
          cv.notify_all();
          return;
        }
        // Nothing queued: the next send (or the last sender's going) calls take again, unless
        // something came meanwhile.
        if (rx.arm_waker()) return;
      }
    }

    platform::Receiver<Event> rx;
    std::shared_ptr<RuntimeTracking> tracking;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Event> burst;
    bool ended = false;
  };

  std::shared_ptr<State> state_;
};

// The sink of a caller reading a channel: listening until it drops the receiver.
AgentSession::EventSink to_channel(platform::Sender<Event> tx) {
  return [tx = std::move(tx)](std::vector<Event>& burst) mutable {
    return tx.send_all(burst) == platform::SendStatus::kSent;
  };
}

// Sends an event the caller may no longer want; a receiver that is gone is not an error.
void offer(platform::Sender<Event>& tx, Event event) {
  (void)tx.send(std::move(event), platform::CancellationToken::none());
}

// Puts a run's token where cancel() finds it, for as long as the run goes.
template <typename Slot>
class SlotHold {
 public:
  SlotHold(Slot& slot, const platform::CancellationToken& token) : slot_(slot) {
    std::lock_guard lock(slot_.mu);
    slot_.token = token;
  }
  ~SlotHold() {
    std::lock_guard lock(slot_.mu);
    slot_.token.reset();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

 private:
  Slot& slot_;
};

}  // namespace

// ----- the gate -----

struct AgentSession::RunPermit {
  explicit RunPermit(std::shared_ptr<RunGate> gate) : gate_(std::move(gate)) { gate_->acquire(); }
  // Holds the gate only if it was taken before `token` was cancelled.
  RunPermit(std::shared_ptr<RunGate> gate, const platform::CancellationToken& token)
      : gate_(std::move(gate)) {
    if (!gate_->acquire(token)) gate_.reset();
  }
  bool held() const { return gate_ != nullptr; }
  ~RunPermit() {
    if (gate_) gate_->release();
  }
  RunPermit(const RunPermit&) = delete;
  RunPermit& operator=(const RunPermit&) = delete;

 private:
  std::shared_ptr<RunGate> gate_;
};

void AgentSession::RunGate::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
  busy_ = true;
}

bool AgentSession::RunGate::acquire(const platform::CancellationToken& token) {
  // Wakes the wait below when the token is cancelled; taking the lock first means the wake
  // cannot fall between the waiter's check and its sleep.
  const platform::CancelRegistration wake = token.on_cancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || token.is_cancelled(); });
  if (token.is_cancelled()) return false;
  busy_ = true;
  return true;
}

void AgentSession::RunGate::release() {
  {
    std::lock_guard lock(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

// ----- model switching -----

CodeResult<void> AgentSession::switch_model(std::string_view model) {
  KELVRA_ASSIGN_OR_RETURN(llm::factory::LlmConfig settings,
                          internal::settings_for_model(*code_config_, model));
  KELVRA_ASSIGN_OR_RETURN(std::shared_ptr<llm::LlmClient> client,
                          internal::make_client(std::move(settings)));
  std::lock_guard lock(client_mu_);
  llm_client_ = std::move(client);
  model_name_ = std::string(model);
  return {};
}

// ----- slash commands -----

std::optional<CodeResult<AgentResult>> AgentSession::answer_command(
    std::string_view prompt, const std::optional<std::vector<llm::Message>>& history) {
  if (!commands::CommandRegistry::is_command(prompt)) return std::nullopt;
  const commands::CommandContext ctx = build_command_context();
  std::optional<commands::CommandOutput> output = command_registry_->dispatch(prompt, ctx);
  if (!output) return std::nullopt;  // not taken for a command: an ordinary prompt
  return apply_command_output(std::move(*output), history);
}

CodeResult<AgentResult> AgentSession::apply_command_output(
    commands::CommandOutput output_value, const std::optional<std::vector<llm::Message>>& history) {
  commands::CommandOutput* output = &output_value;
  auto messages = [&] { return history ? *history : this->history(); };
  if (!output->action) return reply_result(std::move(output->text), messages());

  const commands::CommandAction& action = *output->action;
  switch (action.kind) {
    case CommandKind::kBtw: {
      // A side question reads the session's own history, whatever the caller passed.
      auto answer = btw(action.argument);
      if (!answer.ok()) return std::move(answer).error();
      return reply_result(answer->answer, messages(), answer->usage);
    }
    case CommandKind::kClearHistory: {
      RunPermit permit(run_gate_);
      set_history({});
      return reply_result(std::move(output->text), messages());
    }
    case CommandKind::kCompact: {
      // Compacts the session's conversation with the loop's own compaction, between runs.
      RunPermit permit(run_gate_);
      std::string text = std::move(output->text);
      auto compacted = session::compact_messages(session_id_, this->history(), *llm_client());
      if (!compacted.ok()) {
        text += "\nCompaction failed: " + compacted.error().display();
      } else if (compacted.value()) {
        const std::vector<llm::Message> before = this->history();
        set_history(std::move(*compacted.value()));
        const std::vector<llm::Message> after = this->history();
        text += "\nCompacted " + std::to_string(before.size()) + " messages into " +
                std::to_string(after.size()) + " (" +
                std::to_string(session::estimate_tokens(before)) + " tokens into " +
                std::to_string(session::estimate_tokens(after)) + ").";
      } else {
        text += "\nThe conversation is short enough; nothing to compact.";
      }
      return reply_result(std::move(text), messages());
    }
    case CommandKind::kSwitchModel: {
      RunPermit permit(run_gate_);
      std::string text = std::move(output->text);
      auto switched = switch_model(action.argument);
      if (!switched.ok()) {
        text = "Failed to switch model to " + action.argument + ": " + switched.error().display();
      }
      return reply_result(std::move(text), messages());
    }
  }
  return reply_result(std::move(output->text), messages());
}

// ----- send -----

void AgentSession::auto_save_after_run() {
  if (!auto_save_) return;
  auto saved = save();
  if (!saved.ok()) {
    KLOG_WARN(kTarget) << "Auto-save failed for session " << session_id_ << ": "
                       << saved.error().display();
  }
}

void AgentSession::run_due_fires() {
  // One caller at a time runs the due prompts; a send that is itself one of them skips this.
  if (draining_fires_.exchange(true)) return;
  std::vector<scheduler::ScheduledFire> fires;
  {
    std::lock_guard lock(fire_mu_);
    fires = fire_receiver_.drain();
  }
  for (const scheduler::ScheduledFire& fire : fires) {
    KLOG_DEBUG(kTarget).field("task_id", fire.task_id) << "Firing scheduled cron task";
    auto result = send(fire.prompt);
    if (!result.ok()) {
      KLOG_WARN(kTarget).field("task_id", fire.task_id)
          << "Scheduled task failed: " << result.error().display();
    }
  }
  draining_fires_.store(false);
}

CodeResult<AgentResult> AgentSession::send(
    std::string_view prompt, const std::optional<std::vector<llm::Message>>& history) {
  return send(prompt, std::optional<std::vector<llm::Message>>(history));
}

CodeResult<AgentResult> AgentSession::send(std::string_view prompt,
                                           std::optional<std::vector<llm::Message>>&& history) {
  ensure_cron_started();
  if (auto answered = answer_command(prompt, history)) return std::move(*answered);
  return run_prompt(prompt, std::move(history), platform::CancellationToken::none());
}

CodeResult<AgentResult> AgentSession::run_prompt(std::string_view prompt,
                                                 std::optional<std::vector<llm::Message>> history,
                                                 const platform::CancellationToken& outer) {
  ensure_cron_started();
  if (init_warning_) {
    KLOG_WARN(kTarget).field("session_id", session_id_)
        << "Session init warning: " << *init_warning_;
  }

  platform::Result<AgentResult> run = platform::Error("run did not start");
  {
    // A team member waiting for a session another run holds still ends when it is cancelled.
    RunPermit permit(run_gate_, outer);
    if (!permit.held()) {
      return CodeError::internal(
          platform::Error(platform::ErrorKind::kCancelled, agent::kCancelledMessage));
    }
    // Its events reach only the tracking of running tools, which reads no output.
    agent::AgentLoop loop = build_agent_loop(false);
    auto [tx, rx] = platform::bounded<Event>(kEventChannelSlots);
    TrackingOnly forwarding(std::move(rx), runtime_tracking_);
    std::vector<llm::Message> start = history ? std::move(*history) : this->history();

    // cancel() and the caller's token both end the run.
    const platform::CancellationToken token = outer.child_token();
    {
      SlotHold hold(*cancel_slot_, token);
      run = loop.execute_with_session(std::move(start), prompt, session_id_, std::move(tx), token);
    }
    forwarding.wait();
    if (!run.ok()) return CodeError::internal(std::move(run).error());

    add_usage(run.value().usage);
    if (!history) {
      set_history(run.value().messages);
      auto_save_after_run();
    }
    clear_runtime_tracking();
  }
  run_due_fires();
  return std::move(run).value();
}

CodeResult<AgentResult> AgentSession::send_with_attachments(
    std::string_view prompt, const std::vector<llm::Attachment>& attachments,
    const std::optional<std::vector<llm::Message>>& history) {
  RunPermit permit(run_gate_);
  std::vector<llm::Message> messages = history ? *history : this->history();
  messages.push_back(llm::Message::user_with_attachments(std::string(prompt), attachments));
  agent::AgentLoop loop = build_agent_loop(false);  // as in run_prompt
  auto [tx, rx] = platform::bounded<Event>(kEventChannelSlots);
  TrackingOnly forwarding(std::move(rx), runtime_tracking_);
  // cancel() ends it as it ends a send.
  const platform::CancellationToken token;
  platform::Result<AgentResult> run = platform::Error("run did not start");
  {
    SlotHold hold(*cancel_slot_, token);
    run = loop.execute_from_messages(std::move(messages), std::nullopt, std::move(tx), token);
  }
  forwarding.wait();
  if (!run.ok()) return CodeError::internal(std::move(run).error());
  add_usage(run.value().usage);
  if (!history) {
    set_history(run.value().messages);
    auto_save_after_run();
  }
  clear_runtime_tracking();
  return std::move(run).value();
}

CodeResult<std::string> AgentSession::execute(std::string_view prompt) {
  KELVRA_ASSIGN_OR_RETURN(AgentResult result, send(prompt));
  return std::move(result.text);
}

CodeResult<std::string> AgentSession::execute_as_member(std::string_view prompt,
                                                        const platform::CancellationToken& cancel) {
  KELVRA_ASSIGN_OR_RETURN(AgentResult result, run_prompt(prompt, std::nullopt, cancel));
  return std::move(result.text);
}

// ----- stream -----

std::optional<platform::Task<void>> AgentSession::stream_command(
    std::string_view prompt, const std::optional<std::vector<llm::Message>>& history,
    platform::Sender<Event>& caller_tx, const platform::CancellationToken& parent) {
  if (!commands::CommandRegistry::is_command(prompt)) return std::nullopt;
  const commands::CommandContext ctx = build_command_context();
  std::optional<commands::CommandOutput> output = command_registry_->dispatch(prompt, ctx);
  if (!output) return std::nullopt;  // not taken for a command: an ordinary prompt
  const bool side_question = output->action && output->action->kind == CommandKind::kBtw;
  if (side_question) {
    // The reduced side question of a stream: the history and the question, no live state.
    std::vector<llm::Message> messages = this->history();
    messages.push_back(llm::Message::user(output->action->argument));
    std::vector<llm::ToolDefinition> tools =
        llm::definitions_for(messages, tool_executor_->registry()->definitions());
    return platform::spawn(
        [tx = std::move(caller_tx), client = llm_client(), messages = std::move(messages),
         tools = std::move(tools), question = output->action->argument,
         prompt = std::string(prompt)](platform::CancellationToken token) mutable {
          // A command's stream is a run for its reader too: opened by a start, closed by its end.
          offer(tx, Event{Event::AgentStart{prompt}});
          auto reply =
              client->complete_text_only(messages, std::string(btw_system_prompt()), tools, token);
          platform::Status answered =
              reply.ok() ? llm::text_answer_status(*reply) : platform::Status(reply.error());
          if (!answered.ok()) {
            offer(tx, Event{Event::Error{"btw failed: " + answered.error().display()}});
            return;
          }
          const std::string answer = reply.value().text();
          offer(tx, Event{Event::BtwAnswer{question, answer, reply.value().usage}});
          offer(tx, Event{Event::AgentEnd{answer, {}, std::nullopt}});
        },
        parent);
  }
  // Every other command answers with its text; the history-changing ones act first.
  std::string text = output->text;
  if (output->action) {
    auto applied = apply_command_output(std::move(*output), history);
    if (applied.ok()) text = applied.value().text;
  }
  return platform::spawn(
      [tx = std::move(caller_tx), text = std::move(text), prompt = std::string(prompt)]() mutable {
        offer(tx, Event{Event::AgentStart{prompt}});
        offer(tx, Event{Event::TextDelta{text}});
        offer(tx, Event{Event::AgentEnd{text, {}, std::nullopt}});
      });
}

struct AgentSession::StreamedRun {
  agent::AgentLoop loop;
  std::optional<std::vector<llm::Message>> start;
  std::string prompt;
  std::string session_id;
  platform::CancellationToken token;
  EventSink caller;
  std::shared_ptr<RuntimeTracking> tracking;
  std::shared_ptr<CancelSlot> slot;
  std::shared_ptr<RunGate> gate;
  std::shared_ptr<HistoryBox> session_history;

  // Waits its turn, then runs with the history as it is when its turn comes. A token cancelled
  // before then ends the wait, and the run never starts.
  void operator()() {
    RunPermit permit(gate, token);
    if (!permit.held()) return;
    const std::vector<llm::Message> messages = start ? std::move(*start) : session_history->copy();
    SlotHold hold(*slot, token);
    auto [tx, rx] = platform::bounded<Event>(kEventChannelSlots);
    platform::Drain<Event> forwarding = forward_events(std::move(rx), tracking, std::move(caller));
    (void)loop.execute_with_session(messages, prompt, session_id, std::move(tx), token);
    (void)forwarding.wait();
    tracking->clear();
  }
};

AgentSession::StreamedRun AgentSession::streamed_run(
    std::string_view prompt, const std::optional<std::vector<llm::Message>>& history,
    EventSink caller, platform::CancellationToken token) const {
  return StreamedRun{.loop = build_agent_loop(),
                     .start = history,
                     .prompt = std::string(prompt),
                     .session_id = session_id_,
                     .token = std::move(token),
                     .caller = std::move(caller),
                     .tracking = runtime_tracking_,
                     .slot = cancel_slot_,
                     .gate = run_gate_,
                     .session_history = history_};
}

AgentSession::Stream AgentSession::stream(std::string_view prompt,
                                          const std::optional<std::vector<llm::Message>>& history) {
  ensure_cron_started();
  auto [caller_tx, caller_rx] = platform::bounded<Event>(kEventChannelSlots);
  std::optional<platform::Task<void>> answered =
      stream_command(prompt, history, caller_tx, platform::CancellationToken::none());
  if (answered) return Stream{std::move(caller_rx), std::move(*answered)};
  platform::Task<void> done =
      platform::spawn([run = streamed_run(prompt, history, to_channel(std::move(caller_tx)),
                                          platform::CancellationToken())]() mutable { run(); });
  return Stream{std::move(caller_rx), std::move(done)};
}

void AgentSession::stream_to(std::string_view prompt, EventSink events,
                             const platform::CancellationToken& cancel,
                             const std::optional<std::vector<llm::Message>>& history) {
  ensure_cron_started();
  if (commands::CommandRegistry::is_command(prompt)) {
    auto [tx, rx] = platform::bounded<Event>(kEventChannelSlots);
    platform::Drain<Event> forwarding(std::move(rx), [&events](std::vector<Event>& burst) {
      if (events && !events(burst)) events = nullptr;
    });
    if (std::optional<platform::Task<void>> answered =
            stream_command(prompt, history, tx, cancel)) {
      (void)answered->join();
      tx = platform::Sender<Event>();
      (void)forwarding.wait();
      return;
    }
  }
  streamed_run(prompt, history, std::move(events), cancel.child_token())();
}

AgentSession::Stream AgentSession::stream_with_attachments(
    std::string_view prompt, const std::vector<llm::Attachment>& attachments,
    const std::optional<std::vector<llm::Message>>& history) {
  auto [caller_tx, caller_rx] = platform::bounded<Event>(kEventChannelSlots);
  agent::AgentLoop loop = build_agent_loop();
  llm::Message user = llm::Message::user_with_attachments(std::string(prompt), attachments);
  std::optional<std::vector<llm::Message>> start = history;
  // The task's token is the run's: cancel() and a reader's Ctrl-C end it as they end a stream.
  platform::Task<void> done = platform::spawn(
      [loop = std::move(loop), start = std::move(start), user = std::move(user),
       caller_tx = std::move(caller_tx), tracking = runtime_tracking_, gate = run_gate_,
       slot = cancel_slot_, session_history = history_](platform::CancellationToken token) mutable {
        RunPermit permit(gate, token);
        if (!permit.held()) return;
        std::vector<llm::Message> messages = start ? std::move(*start) : session_history->copy();
        messages.push_back(std::move(user));
        SlotHold hold(*slot, token);
        auto [tx, rx] = platform::bounded<Event>(kEventChannelSlots);
        platform::Drain<Event> forwarding =
            forward_events(std::move(rx), tracking, to_channel(std::move(caller_tx)));
        (void)loop.execute_from_messages(std::move(messages), std::nullopt, std::move(tx), token);
        (void)forwarding.wait();
        tracking->clear();
      });
  return Stream{std::move(caller_rx), std::move(done)};
}

}  // namespace kelvra::core::agent_api
