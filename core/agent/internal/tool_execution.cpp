// Running one admitted tool call: through the session's lane queue or directly, with the call's
// own output channel.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/agent/internal/run.hpp"
#include "core/queue/command.hpp"
#include "core/queue/session_queue.hpp"
#include "core/security/provider.hpp"
#include "core/security/stream_sanitizer.hpp"
#include "core/tools/executor.hpp"
#include "lane/error.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::agent {

using platform::Result;
using platform::json::Value;

namespace {

// What the loop learns about a queued command besides its reply: whether the queue ever got as
// far as running it. Only a command that never started may be run directly instead, so that no
// tool runs twice for one call.
struct CommandProgress {
  std::atomic<bool> started{false};
  // The whole outcome of a run here, images and metadata included: the queue's reply carries only
  // what a host could give.
  std::mutex mu;
  std::optional<tools::ToolResult> result;
};

// A tool call packaged as a queue command. The caller keeps a hold on it to read its progress.
class ToolCommand : public queue::SessionCommand {
 public:
  ToolCommand(tools::ToolContext context, std::string tool_name, Value args,
              std::shared_ptr<tools::ToolExecutor> executor,
              std::shared_ptr<skills::SkillRegistry> skill_registry, bool quick)
      : context_(std::move(context)),
        tool_name_(std::move(tool_name)),
        args_(std::move(args)),
        executor_(std::move(executor)),
        skill_registry_(std::move(skill_registry)),
        quick_(quick) {}

  CommandProgress& progress() { return progress_; }

  Result<Value> execute(const platform::CancellationToken& cancel) override {
    // An attempt the lane gave up before it began (its time-out passed while it waited for a
    // worker) must not run the tool behind the caller's back.
    if (cancel.is_cancelled()) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    // Run anywhere but on the caller's thread as it submitted the command, the call waited in
    // the lane.
    if (std::this_thread::get_id() != submitter_) {
      context_.approval = tools::after_wait(std::move(context_.approval));
    }
    progress_.started = true;
    if (auto refusal = internal::skill_refusal(skill_registry_.get(), tool_name_)) {
      return platform::Error(*refusal +
                             " Active skills restrict tools to their allowed-tools lists.");
    }
    auto result = executor_->execute_with_context(tool_name_, args_, context_, cancel);
    if (!result.ok()) return std::move(result).error();
    // The outcome goes to the caller whole through `progress_`; the reply, which only the caller
    // reads, is just the exit code, so the output is never copied into it.
    Value reply(nlohmann::json(result->exit_code));
    {
      std::lock_guard lock(progress_.mu);
      progress_.result = std::move(result).value();
    }
    return reply;
  }

  std::string_view command_type() const override { return tool_name_; }
  Value payload() const override { return args_; }
  void on_handed_out() override { progress_.started = true; }
  // A tool's effects (a file appended to, a request sent) would happen again on another run: only
  // a failure before the tool ran may be retried, and never one the lane's time-out ended.
  bool may_run_again(bool timed_out) const override { return !timed_out && !progress_.started; }
  bool runs_in_place() const override { return quick_; }

 private:
  tools::ToolContext context_;
  std::string tool_name_;
  Value args_;
  std::shared_ptr<tools::ToolExecutor> executor_;
  std::shared_ptr<skills::SkillRegistry> skill_registry_;
  CommandProgress progress_;
  const bool quick_;
  const std::thread::id submitter_ = std::this_thread::get_id();
};

// The innermost text of a lane's time-out of a tool call. The call may have had effects, so the
// model is told only that it timed out, with no word that it may simply try again.
constexpr std::string_view kMayHaveRun = "the call may have run in part; it was not run again";
// Tells the lane's time-out from a direct call's (also kTimedOut), whatever a tool's own error
// text says.
constexpr platform::ErrorMark kLaneTimeOut{"lane time-out"};

platform::Error lane_time_out(const std::string& tool_name, std::chrono::nanoseconds after) {
  const uint64_t ms = platform::whole_ms(after);
  return platform::Error(platform::ErrorKind::kTimedOut, std::string(kMayHaveRun))
      .mark(kLaneTimeOut)
      .context("Tool '" + tool_name + "' timed out after " + std::to_string(ms) + "ms");
}

}  // namespace

bool internal::is_lane_time_out(const platform::Error& error) {
  return error.is(platform::ErrorKind::kTimedOut) && error.has_mark(kLaneTimeOut);
}

namespace {

// How long the loop waits for a direct call without going to sleep: about what a worker takes to
// wake and run a call that does little.
constexpr std::chrono::microseconds kQuickToolSpin{100};

// Whether `tool_name` names a tool that says it ends quickly and heeds its token.
bool finishes_quickly(const tools::ToolExecutor& executor, std::string_view tool_name) {
  const std::shared_ptr<tools::Tool> tool = executor.registry()->get(tool_name);
  return tool != nullptr && tool->finishes_quickly();
}

// Whether a direct call of `tool_name` may run on the calling thread: only a tool that ends
// quickly and heeds its token, and only with no time-out to enforce (nothing on this thread could
// stop the call when it passes). A queued call has the lane's scheduler to enforce the lane's
// time-out by cancelling the call's token, which such a tool heeds.
bool runs_in_place(const tools::ToolExecutor& executor, std::string_view tool_name,
                   std::optional<uint64_t> timeout_ms) {
  return !timeout_ms && finishes_quickly(executor, tool_name);
}

// `context` for a call that may wait before it runs (CallApproval::waited).
tools::ToolContext waiting(tools::ToolContext context) {
  context.approval = tools::after_wait(std::move(context.approval));
  return context;
}

// Runs the call on a task of its own so that a time-out or a cancel can abandon it. An abandoned
// task is cancelled and left to end on its own: nothing waits for a tool that ignores its token.
// A tool that ends quickly and heeds its token runs in place instead: handing it to a worker
// would cost more than the call (a sleeping worker's wake-up), and a cancel ends it as soon.
Result<tools::ToolResult> run_direct(const std::shared_ptr<tools::ToolExecutor>& executor,
                                     std::string_view tool_name, const Value& args,
                                     const tools::ToolContext& context,
                                     std::optional<uint64_t> timeout_ms,
                                     const platform::CancellationToken& cancel) {
  if (runs_in_place(*executor, tool_name, timeout_ms)) {
    // As on a task: a cancelled call has no result but the cancel, whatever the tool returned.
    if (cancel.is_cancelled()) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    auto result = executor->execute_with_context(tool_name, args, context, cancel);
    if (cancel.is_cancelled()) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    return result;
  }
  // Handed to a worker, the call may wait for one.
  auto task = platform::spawn(
      [executor, name = std::string(tool_name), args,
       context = waiting(context)](const platform::CancellationToken& token) {
        return executor->execute_with_context(name, args, context, token);
      },
      cancel);
  const platform::Deadline deadline =
      timeout_ms ? platform::deadline_after_ms(*timeout_ms) : platform::kNoDeadline;
  // Most calls are over in microseconds once a worker has them: waiting for those without
  // sleeping spares the loop two context switches per call. A cancel still ends the wait below.
  (void)task.finishes_within(kQuickToolSpin);
  auto joined = task.join(cancel, deadline);
  const bool gave_up = !joined.ok() && (joined.error().is(platform::ErrorKind::kCancelled) ||
                                        joined.error().is(platform::ErrorKind::kTimedOut));
  if (!gave_up) return joined;
  // The tool may have finished just as the wait ended: its result stands.
  if (task.is_finished()) return task.join();
  task.abort();
  task.detach();
  if (cancel.is_cancelled()) {
    return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
  }
  return platform::Error(platform::ErrorKind::kTimedOut, "Tool '" + std::string(tool_name) +
                                                             "' timed out after " +
                                                             std::to_string(*timeout_ms) + "ms");
}

}  // namespace

namespace internal {

Result<tools::ToolResult> execute_tool(const RunServices& services, std::string_view tool_name,
                                       const Value& args, const tools::ToolContext& context,
                                       const platform::CancellationToken& cancel) {
  const std::string name(tool_name);
  if (const auto& command_queue = services.command_queue) {
    // A quick tool runs on this thread when its lane is idle: this thread would only wait.
    auto command = std::make_shared<ToolCommand>(
        context, name, args, services.tool_executor, services.config.skill_registry,
        finishes_quickly(*services.tool_executor, tool_name));
    CommandProgress* const progress = &command->progress();
    // Cancelling the run gives the command up inside the queue too: it does not start, or stops.
    auto reply_rx = command_queue->submit_by_tool(tool_name, command, cancel);
    auto got = reply_rx.recv(cancel);
    if (got.status == platform::RecvStatus::kCancelled) {
      return platform::Error(platform::ErrorKind::kCancelled, kCancelledMessage);
    }
    if (got.ok()) {
      queue::SessionLaneQueue::Reply& reply = *got.value;
      if (reply.ok()) {
        {
          // Run by the queue: the outcome as the tool gave it, as a direct call has it.
          std::lock_guard lock(progress->mu);
          if (progress->result) return std::move(*progress->result);
        }
        // Answered by a host.
        const nlohmann::json& value = reply->get();
        auto output = value.is_object() ? value.find("output") : value.end();
        if (!value.is_object() || output == value.end() || !output->is_string()) {
          return platform::Error("Queue result missing 'output' field for tool '" + name + "'");
        }
        tools::ToolResult result;
        result.name = name;
        result.output = output->get<std::string>();
        auto code = value.find("exit_code");
        if (code != value.end() && code->is_number_integer()) {
          result.exit_code = static_cast<int32_t>(code->get<int64_t>());
        }
        auto metadata = value.find("metadata");
        if (metadata != value.end() && !metadata->is_null()) result.metadata = Value(*metadata);
        return result;
      }
      // A command that ran, or that a host was given, has its outcome: the host's refusal or a
      // time-out is the call's result, never a reason to run the tool here as well. A time-out
      // may have passed as the tool began, so it is the outcome even of a call not seen to start.
      const lane::LaneError& error = reply.error();
      if (error.kind() == lane::LaneError::Kind::kTimeout) {
        return lane_time_out(name, error.duration());
      }
      if (progress->started) return error.to_error();
      KLOG_WARN(internal::kTarget)
          << "Queue execution failed for tool '" << platform::echo_excerpt(name)
          << "', falling back to direct: " << reply.error().message();
    } else if (progress->started) {
      // The queue dropped a command it had already run (or was running): running it again
      // here could repeat its effects.
      return platform::Error("Queue channel closed for tool '" + name +
                             "' after the command started");
    } else {
      KLOG_WARN(internal::kTarget) << "Queue channel closed for tool '"
                                   << platform::echo_excerpt(name) << "', falling back to direct";
    }
  }
  return run_direct(services.tool_executor, tool_name, args, context,
                    services.config.tool_timeout_ms, cancel);
}

void OutputForwarder::started(platform::Task<void> task) {
  std::lock_guard lock(mu_);
  task_ = std::move(task);
}

platform::Task<void> OutputForwarder::take() {
  std::lock_guard lock(mu_);
  return std::move(task_);
}

StreamedContext streamed_context(const tools::ToolContext& base, const RunEventOutlet& events,
                                 std::string call_id, std::string tool_name,
                                 std::shared_ptr<security::SecurityProvider> security,
                                 const platform::CancellationToken& run_done) {
  StreamedContext out{base, nullptr};
  if (!events.present()) return out;
  auto [tx, rx] = platform::bounded<tools::ToolStreamEvent>(64);
  out.context.event_tx = std::move(tx);
  platform::CancellationToken answered = run_done.child_token();
  out.forwarder = std::make_shared<OutputForwarder>(answered);
  // What the forwarder needs, held by the channel until the first increment starts it (or until
  // every sender is gone, when nothing can come any more).
  struct Pending {
    platform::Receiver<tools::ToolStreamEvent> rx;
    RunEventOutlet events;
    std::string id;
    std::string name;
    std::shared_ptr<security::SecurityProvider> security;
    platform::CancellationToken run_done;
    platform::CancellationToken answered;  // a child of run_done
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(rx), events, std::move(call_id),
                                                   std::move(tool_name), std::move(security),
                                                   run_done, std::move(answered)});
  platform::Receiver<tools::ToolStreamEvent>& receiver = pending->rx;
  receiver.on_first_value([pending, owner = std::weak_ptr(out.forwarder)]() mutable {
    auto task = platform::spawn([p = std::move(pending)] {
      // A secret split between two increments must not slip through: as with streamed text, the
      // output is redacted through a window that holds back what could still be the start of
      // one, and the held rest goes out once the tool's output has ended.
      std::optional<security::StreamSanitizer> redacting;
      if (p->security) redacting.emplace(*p->security);
      auto forward = [&p](std::string delta) {
        return p->events.send(AgentEvent::ToolOutputDelta{p->id, p->name, std::move(delta)},
                              p->run_done) ||
               !p->run_done.is_cancelled();
      };
      auto flush = [&] {
        if (!redacting) return true;
        std::string rest = redacting->finish();
        return rest.empty() || forward(std::move(rest));
      };
      // Ends when every copy of the call's context is gone, or with the run.
      const platform::CancellationToken* wait_on = &p->answered;
      while (true) {
        auto got = p->rx.recv(*wait_on);
        if (!got.ok()) {
          if (got.status == platform::RecvStatus::kClosed) {
            (void)flush();
            return;
          }
          if (p->run_done.is_cancelled()) return;
          // The call is answered but its context lives on: what has come so far goes out whole,
          // and anything later is forwarded until the run ends.
          std::vector<tools::ToolStreamEvent> queued;
          p->rx.try_recv_all(queued);
          for (auto& event : queued) {
            std::string delta = redacting ? redacting->push(event.delta) : std::move(event.delta);
            if (!delta.empty() && !forward(std::move(delta))) return;
          }
          if (!flush()) return;
          wait_on = &p->run_done;
          continue;
        }
        std::string delta = std::move(got.value->delta);
        if (redacting) {
          delta = redacting->push(delta);
          if (delta.empty()) continue;  // held back until later output decides it
        }
        if (!forward(std::move(delta))) return;
      }
    });
    // A forwarder started after its call was answered is waited for by nobody: it ends with the
    // run, or when the last copy of the context goes.
    if (auto forwarder = owner.lock()) forwarder->started(std::move(task));
  });
  return out;
}

}  // namespace internal

}  // namespace kelvra::core::agent
