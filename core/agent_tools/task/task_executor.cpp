#include "core/agent_tools/task/task_executor.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/agent_loop.hpp"
#include "core/agent_tools/task/internal/params.hpp"
#include "core/events/agent_event.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/output_cap.hpp"
#include "platform/channel.hpp"
#include "platform/drain.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "platform/quote.hpp"
#include "platform/runtime.hpp"
#include "platform/time.hpp"

namespace kelvra::core::tools::task {

namespace {

using nlohmann::json;
using permissions::PermissionDecision;
using platform::Error;
using platform::Result;

constexpr const char* kTarget = "kelvra_code_core::tools::task";
// Slots of the channel between a child run and its forwarder; a full channel slows the child.
constexpr size_t kChildEventSlots = 100;
// How long an abandoned parallel call waits for its cancelled children to end.
constexpr auto kCancelledChildrenGrace = std::chrono::seconds(5);
// What lets a child run a call that its rules leave to a confirmation it cannot get: a child runs
// under its agent type's rules, whatever the session's own setting.
constexpr const char* kChildConfirmationHint =
    "A sub-agent runs under its agent type's rules, not the session's: the calling model lets it "
    "run what the session allows by passing \"permissive\": true in a task call, or the host "
    "gives the agent type rules that allow this tool (permissions in its definition).";
// Beyond this a setting of the parallel children is taken for a mistake.
constexpr std::size_t kMostParallelTasks = 4096;

// The checker of a child: its agent type's policy, bounded by the session's.
class ChildPolicy : public permissions::PermissionChecker {
 public:
  ChildPolicy(std::shared_ptr<permissions::PermissionChecker> parent,
              permissions::PermissionPolicy own, bool permissive)
      : parent_(std::move(parent)), own_(std::move(own)), permissive_(permissive) {}

  PermissionDecision check(std::string_view tool_name,
                           const platform::json::Value& args) const override {
    return decide(tool_name, args, nullptr, nullptr);
  }

  // Both policies judge the call's one lookup where they can: only what both saw alike counts
  // as seen.
  PermissionDecision decide(std::string_view tool_name, const platform::json::Value& args,
                            const permissions::CallPaths* looked,
                            std::vector<permissions::HeldPath>* seen) const override {
    std::vector<permissions::HeldPath> parent_seen;
    std::vector<permissions::HeldPath> own_seen;
    const PermissionDecision parent =
        parent_ ? parent_->decide(tool_name, args, looked, &parent_seen) : PermissionDecision::Ask;
    const PermissionDecision own = own_.decide(tool_name, args, looked, &own_seen);
    if (seen != nullptr) {
      *seen = std::move(own_seen);
      std::erase_if(*seen, [&](const permissions::HeldPath& mine) {
        return parent_ && std::none_of(parent_seen.begin(), parent_seen.end(),
                                       [&](const permissions::HeldPath& theirs) {
                                         return mine.place == theirs.place &&
                                                mine.regular == theirs.regular &&
                                                mine.identity.same_file(theirs.identity);
                                       });
      });
    }
    if (parent == PermissionDecision::Deny || own == PermissionDecision::Deny) {
      return PermissionDecision::Deny;
    }
    if (own == PermissionDecision::Ask) {
      return permissive_ && parent == PermissionDecision::Allow ? PermissionDecision::Allow
                                                                : PermissionDecision::Ask;
    }
    // Where the session would ask, the child has nobody to ask.
    return parent;
  }

  // Either policy's restriction holds: what one would deny or ask of a program is not waved
  // through by the other.
  std::optional<PermissionDecision> restriction(std::string_view tool_name,
                                                const platform::json::Value& args) const override {
    const std::optional<PermissionDecision> parent =
        parent_ ? parent_->restriction(tool_name, args) : std::nullopt;
    const std::optional<PermissionDecision> own = own_.restriction(tool_name, args);
    if (parent == PermissionDecision::Deny || own == PermissionDecision::Deny) {
      return PermissionDecision::Deny;
    }
    if (parent || own) return PermissionDecision::Ask;
    return std::nullopt;
  }

  bool read_denied(std::string_view path) const override {
    return (parent_ && parent_->read_denied(path)) || own_.read_denied(path);
  }

  // The type's own rules say why first (they judge the child's calls first), then the
  // session's, for a call the session's rules keep from the child.
  std::string explain(std::string_view tool_name, const platform::json::Value& args,
                      const permissions::CallPaths* looked) const override {
    const PermissionDecision own = own_.decide(tool_name, args, looked, nullptr);
    if (own != PermissionDecision::Allow && !(own == PermissionDecision::Ask && permissive_)) {
      return own_.explain(tool_name, args, looked);
    }
    return parent_ ? parent_->explain(tool_name, args, looked) : std::string();
  }
  std::string explain_held(const permissions::HeldPath& held,
                           PermissionDecision kind) const override {
    if (parent_ && parent_->covers_held(held, kind)) return parent_->explain_held(held, kind);
    return own_.explain_held(held, kind);
  }

  // The type's own ask rules give way where a permissive type's parent allows, as they do above.
  bool covers_held(const permissions::HeldPath& held, PermissionDecision kind) const override {
    if (parent_ && parent_->covers_held(held, kind)) return true;
    return (kind != PermissionDecision::Ask || !permissive_) && own_.covers_held(held, kind);
  }

 private:
  std::shared_ptr<permissions::PermissionChecker> parent_;
  permissions::PermissionPolicy own_;
  bool permissive_;
};

// Whether the type's policy refuses every call of the tool, whatever its arguments: such a tool
// is not offered to the child at all.
bool refused_outright(const permissions::PermissionPolicy& policy, std::string_view tool) {
  if (!policy.enabled) return false;
  const platform::json::Value no_args(nlohmann::json::object());
  // A rule's tool part alone, whatever pattern it has for the arguments.
  auto names = [&](const permissions::PermissionRule& rule) {
    return permissions::PermissionRule{rule.rule(), rule.tool_name(), std::nullopt}.matches(
        tool, no_args);
  };
  for (const auto& rule : policy.deny) {
    if ((!rule.arg_pattern() || *rule.arg_pattern() == "*") && names(rule)) return true;
  }
  if (policy.default_decision != PermissionDecision::Deny) return false;
  return std::none_of(policy.allow.begin(), policy.allow.end(), names) &&
         std::none_of(policy.ask.begin(), policy.ask.end(), names);
}

// Whether the call of `end` was refused rather than run (its metadata says so).
bool was_refused(const agent::AgentEvent::ToolEnd& end) {
  if (!end.metadata || !(*end.metadata)->is_object()) return false;
  auto it = (*end.metadata)->find("refused");
  return it != (*end.metadata)->end() && it->is_boolean() && it->get<bool>();
}

void publish(const AgentEventSender& tx, agent::AgentEvent event) {
  if (tx) (void)tx->send(std::move(event));  // nobody listening is no failure
}

// Where one task reports. The calling run's reader (when there is one) gets the task framed by
// its start and end, and the child's own events as "subagent_progress" of the task: the child's
// turn and tool events would read as the caller's own (its "agent_end" would end a stream), and
// its text increments are no progress. Its status is the kind of the child's event, with the tool
// for tool events ("tool_start: read"); its metadata the event itself. Without a run the events
// go to the context's broadcast unchanged.
class TaskReporter {
 public:
  TaskReporter(const ToolContext& ctx, const platform::CancellationToken& cancel)
      : run_(ctx.run_events), broadcast_(ctx.agent_event_tx), cancel_(cancel) {}

  bool listened() const { return run_ != nullptr || broadcast_ != nullptr; }

  // The frame reaches a reader even when the task was cancelled: its end closes its start.
  void frame(agent::AgentEvent event) const {
    if (run_) {
      (void)run_->send(std::move(event), platform::CancellationToken::none());
    } else {
      publish(broadcast_, std::move(event));
    }
  }

  void child(const TaskResult& task, agent::AgentEvent event) const {
    if (!run_) return publish(broadcast_, std::move(event));
    using E = agent::AgentEvent;
    if (event.is<E::TextDelta>() || event.is<E::ToolInputDelta>() ||
        event.is<E::ToolOutputDelta>()) {
      return;
    }
    std::string status(event.type());
    if (const auto* start = event.as<E::ToolStart>()) status += ": " + start->name;
    if (const auto* end = event.as<E::ToolEnd>()) {
      status += ": " + end->name;
      if (was_refused(*end)) status += " (refused)";
    }
    (void)run_->send(E::SubagentProgress{task.task_id, task.session_id, std::move(status),
                                         agent::to_json(event)},
                     cancel_);
  }

 private:
  std::shared_ptr<const RunEventSink> run_;
  AgentEventSender broadcast_;
  platform::CancellationToken cancel_;
};

std::optional<subagent::AgentDefinition> find_agent(const TaskExecutor::Parts& parts,
                                                    const std::string& name) {
  if (!parts.agent_registry) return std::nullopt;
  return parts.agent_registry->get(name);
}

std::string new_task_id() { return "task-" + platform::uuid_v4(); }

TaskResult failed_entry(std::string agent, std::string output) {
  return TaskResult{new_task_id(), "", std::move(agent), std::move(output), false};
}

}  // namespace

namespace internal {

Result<uint64_t> read_max_steps(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint64_t>(v.get<int64_t>());
  return Error("invalid type for `max_steps`: expected a non-negative integer or null");
}

}  // namespace internal

ToolContext caller_view(const ToolContext& ctx) {
  ToolContext view;
  view.workspace = ctx.workspace;
  view.agent_event_tx = ctx.agent_event_tx;
  view.run_events = ctx.run_events;
  view.call_gate = ctx.call_gate;
  view.sandbox = ctx.sandbox;
  view.command_env = ctx.command_env;
  view.process_scope = ctx.process_scope;
  view.search_config = ctx.search_config;
  return view;
}

Result<TaskParams> TaskParams::from_json(const platform::json::Value& value) {
  const json& v = *value;
  static constexpr const char* kKeys[] = {"agent",      "description", "prompt",
                                          "background", "max_steps",   "permissive"};
  TaskParams p;
  std::string* texts[] = {&p.agent, &p.description, &p.prompt};
  bool* flags[] = {&p.background, nullptr, &p.permissive};
  // The value of each key, from the object or the array form; null pointers for absent ones.
  const json* values[6] = {};
  if (v.is_array()) {
    if (v.size() < 3 || v.size() > 6) {
      return Error("invalid length " + std::to_string(v.size()) +
                   ", expected an array of 3 to 6 task settings");
    }
    for (size_t i = 0; i < v.size(); ++i) values[i] = &v[i];
  } else if (v.is_object()) {
    for (size_t i = 0; i < 6; ++i) {
      auto it = v.find(kKeys[i]);
      if (it != v.end()) values[i] = &*it;
    }
  } else {
    return Error("invalid type: expected an object of task settings");
  }
  for (size_t i = 0; i < 3; ++i) {
    if (values[i] == nullptr) return Error(std::string("missing field `") + kKeys[i] + "`");
    if (!values[i]->is_string()) {
      return Error(std::string("invalid type for `") + kKeys[i] + "`: expected a string");
    }
    *texts[i] = values[i]->get<std::string>();
  }
  for (size_t i : {3, 5}) {
    if (values[i] == nullptr) continue;
    if (!values[i]->is_boolean()) {
      return Error(std::string("invalid type for `") + kKeys[i] + "`: expected a boolean");
    }
    *flags[i - 3] = values[i]->get<bool>();
  }
  if (values[4] != nullptr && !values[4]->is_null()) {
    KELVRA_ASSIGN_OR_RETURN(p.max_steps, internal::read_max_steps(*values[4]));
  }
  return p;
}

// The session's turns for children: at most max_parallel_tasks() run at once. Whoever wants a
// turn while all are taken waits in line, in the order asked: a foreground call on its own thread,
// a background task as an entry only, so that thousands waiting hold no thread.
class TaskExecutor::Turns : public std::enable_shared_from_this<TaskExecutor::Turns> {
 public:
  // Called with a turn held when its time comes; false hands the turn to the next in line (the
  // one who asked has gone).
  using Waiter = std::function<bool()>;

  // One turn held; handing it back lets the next in line start.
  class Held {
   public:
    explicit Held(std::shared_ptr<Turns> turns) : turns_(std::move(turns)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (turns_) turns_->hand_back();
    }

   private:
    std::shared_ptr<Turns> turns_;
  };

  // Runs `waiter` now when a turn is free, else when one frees. A waiter of a background task
  // passes its token: once it is cancelled the waiter may be dropped without being called.
  void take_or_wait(Waiter waiter,
                    platform::CancellationToken token = platform::CancellationToken::none()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (running_ >= max_parallel_tasks()) {
        waiting_.push_back(Waiting{std::move(waiter), std::move(token)});
        return;
      }
      ++running_;
    }
    if (!waiter()) hand_back();
  }

  // Waits on the caller's thread for a turn; none when `cancel` fires first.
  std::optional<Held> take(const platform::CancellationToken& cancel) {
    auto [tx, rx] = platform::oneshot<bool>();
    auto sender = std::make_shared<platform::OneshotSender<bool>>(std::move(tx));
    take_or_wait([sender] { return sender->send(true).status == platform::SendStatus::kSent; });
    if (rx.recv(cancel).status == platform::RecvStatus::kValue) return Held(shared_from_this());
    // Given up; a turn granted in between is handed on.
    rx.close();
    if (rx.try_recv().status == platform::RecvStatus::kValue) hand_back();
    return std::nullopt;
  }

  Held held() { return Held(shared_from_this()); }

  // The session's background work until it is cancelled: every background task's token is a
  // child of its token.
  struct Work {
    platform::CancellationToken token;
    std::size_t live = 0;  // its tasks not yet ended; guarded by the turns' lock
    // Set before the token is cancelled: cancelling reaches the tasks' tokens one by one, and a
    // running task that ends meanwhile must not start one whose token is not reached yet.
    std::atomic<bool> cancelled{false};
  };

  // Counts one background task among the session's until it is destroyed, whether the task ran
  // or was dropped unstarted.
  class Counted {
   public:
    Counted(std::shared_ptr<Turns> turns, std::shared_ptr<Work> work)
        : turns_(std::move(turns)), work_(std::move(work)) {}
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { turns_->background_ended(*work_); }
    // Whether the task's work has been cancelled, its token perhaps not yet.
    bool cancelled() const { return work_->cancelled.load(); }

   private:
    std::shared_ptr<Turns> turns_;
    std::shared_ptr<Work> work_;
  };

  // One more background task: its count and its token, a child of the session's background
  // work, so that cancel_background() reaches it wherever it is.
  struct Admitted {
    std::shared_ptr<Counted> counted;
    platform::CancellationToken token;
  };
  Result<Admitted> admit_background() {
    std::shared_ptr<Work> work;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (background_ended_) return Error(platform::ErrorKind::kCancelled, kBackgroundTasksEnded);
      if (background_ >= kMaxBackgroundTasks) return Error(kBackgroundTasksFull);
      ++background_;
      ++work_->live;
      work = work_;
    }
    platform::CancellationToken token = work->token.child_token();
    return Admitted{std::make_shared<Counted>(shared_from_this(), std::move(work)),
                    std::move(token)};
  }
  std::size_t background() const {
    std::lock_guard<std::mutex> lock(mu_);
    return background_;
  }

  // Cancels the background tasks admitted so far, and drops those still waiting; with `for_good`
  // no later one is admitted. Whether there was any.
  bool cancel_background(bool for_good) {
    std::shared_ptr<Work> work;
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      work = work_;
      work->cancelled = true;
      // Only tasks of the work cancelled now count: those cancelled before may still be ending.
      any = work->live > 0;
      if (for_good) {
        background_ended_ = true;
      } else {
        work_ = std::make_shared<Work>();
      }
    }
    work->token.cancel();
    std::vector<Waiting> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->token.is_cancelled()) {
          dropped.push_back(std::move(*it));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Dropped here, outside the lock: each gives its count back as it goes.
    dropped.clear();
    return any;
  }

 private:
  void hand_back() {
    for (;;) {
      Waiter next;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (waiting_.empty()) {
          --running_;
          return;
        }
        next = std::move(waiting_.front().waiter);
        waiting_.pop_front();
      }
      if (next()) return;
    }
  }

  void background_ended(Work& work) {
    std::lock_guard<std::mutex> lock(mu_);
    --background_;
    --work.live;
  }

  struct Waiting {
    Waiter waiter;
    platform::CancellationToken token;  // a background task's; none for a foreground call
  };

  mutable std::mutex mu_;
  std::size_t running_ = 0;
  std::deque<Waiting> waiting_;
  std::size_t background_ = 0;
  std::shared_ptr<Work> work_ = std::make_shared<Work>();
  bool background_ended_ = false;
};

TaskExecutor::TaskExecutor(Parts parts)
    : parts_(std::move(parts)), turns_(std::make_shared<Turns>()) {}

Result<TaskResult> TaskExecutor::execute(const TaskParams& params, const ToolContext& ctx,
                                         const platform::CancellationToken& cancel) const {
  std::optional<subagent::AgentDefinition> def = find_agent(parts_, params.agent);
  if (!def) {
    if (parts_.agent_registry) {
      if (auto failure = parts_.agent_registry->load_failure(params.agent)) return Error(*failure);
    }
    return Error("Unknown agent type: '" + params.agent + "'");
  }
  // Cancelled while waiting: the run ends at once, and reports so, without a turn.
  std::optional<Turns::Held> turn = turns_->take(cancel);
  return run_child(*def, params, ctx, cancel);
}

TaskResult TaskExecutor::run_child(const subagent::AgentDefinition& def, const TaskParams& params,
                                   const ToolContext& ctx,
                                   const platform::CancellationToken& cancel) const {
  TaskResult result;
  result.task_id = new_task_id();
  result.session_id = "subagent-" + result.task_id;
  result.agent = params.agent;

  const TaskReporter report(ctx, cancel);
  report.frame(agent::AgentEvent::SubagentStart{result.task_id, result.session_id, "", params.agent,
                                                params.description});

  // The type's policy, placed in the workspace so that its path rules see where paths point.
  permissions::PermissionPolicy own = def.permissions;
  own.workspace = std::filesystem::absolute(parts_.workspace).lexically_normal().string();

  // A fresh executor with the built-in workspace tools and the session's MCP tools: no Skill
  // tool, no delegation.
  auto executor = std::make_shared<ToolExecutor>(parts_.workspace);
  for (const std::shared_ptr<Tool>& tool : parts_.child_builtins) {
    executor->registry()->register_builtin(tool);
  }
  if (parts_.mcp_tools) {
    for (std::shared_ptr<Tool>& tool : parts_.mcp_tools()) {
      if (!refused_outright(own, tool->name())) {
        executor->registry()->register_tool(std::move(tool));
      }
    }
  }
  if (!own.deny.empty() || !own.allow.empty()) {
    executor->set_guard_policy(std::make_shared<const permissions::PermissionPolicy>(own));
  }

  agent::AgentConfig config = agent::AgentConfig::make_default();
  config.tools = executor->registry()->definitions();
  config.prompt_slots = prompts::SystemPromptSlots{};
  config.prompt_slots.extra = def.prompt;
  config.max_tool_rounds = params.max_steps.value_or(def.max_steps.value_or(kDefaultTaskSteps));
  config.permission_checker =
      std::make_shared<ChildPolicy>(parts_.limits.permission_checker, own, params.permissive);
  config.security_provider = parts_.limits.security_provider;
  config.outer_gate = ctx.call_gate;
  config.confirmation_hint = kChildConfirmationHint;

  ToolContext child_ctx =
      child_context(ctx, ChildPlace::kOwnSession, parts_.workspace, result.session_id);

  agent::AgentLoop loop(std::move(config), std::move(child_ctx), parts_.llm_client,
                        std::move(executor));

  std::optional<agent::EventSender> child_tx;
  // A drain, not a thread: a child waiting on its model holds no reader thread.
  platform::Drain<agent::AgentEvent> forwarder;
  if (report.listened()) {
    auto [tx, rx] = platform::bounded<agent::AgentEvent>(kChildEventSlots);
    child_tx = std::move(tx);
    forwarder = platform::Drain<agent::AgentEvent>(
        std::move(rx), [&report, &result](std::vector<agent::AgentEvent>& burst) {
          for (agent::AgentEvent& event : burst) report.child(result, std::move(event));
        });
  }

  // The child's token is its own, so that ending the child never touches the caller's.
  const platform::CancellationToken child_cancel = cancel.child_token();
  auto run =
      loop.execute_with_session({}, params.prompt, std::nullopt, std::move(child_tx), child_cancel);
  // The run has released its event sender, so the forwarder ends once it has passed everything
  // on; waiting for it keeps "subagent_end" after the child's own events.
  (void)forwarder.wait();

  if (run.ok()) {
    // A child's answer is a tool's text to its parent: held to the same cap.
    result.output = std::move(run->text);
    cap_output(result.output, kRestOfAnswer);
    result.success = true;
  } else {
    result.output = "Task failed: " + run.error().display();
    result.success = false;
  }
  report.frame(agent::AgentEvent::SubagentEnd{result.task_id, result.session_id, result.agent,
                                              result.output, result.success});
  return result;
}

Result<std::string> TaskExecutor::execute_background(
    const TaskParams& params, const ToolContext& ctx,
    const platform::CancellationToken& /*cancel*/) const {
  KELVRA_ASSIGN_OR_RETURN(Turns::Admitted admitted, turns_->admit_background());
  std::string id = new_task_id();
  ToolContext view = caller_view(ctx);
  // Its events go on after the call has answered, perhaps after the calling run has ended: they
  // go to the session's broadcast.
  view.run_events = nullptr;
  // Its calls are judged by the calling run's hooks and rules, whether or not that run goes on.
  if (view.call_gate) {
    if (std::shared_ptr<ToolCallGate> lasting = view.call_gate->lasting()) {
      view.call_gate = std::move(lasting);
    }
  }
  // Starts the task once it has its turn; one cancelled while it waited never starts.
  auto start = [self = shared_from_this(), params, view = std::move(view), id,
                counted = admitted.counted, token = admitted.token] {
    if (counted->cancelled() || token.is_cancelled()) return false;
    // The turn and the count go with the task, whether it runs or is dropped unstarted.
    auto turn = std::make_shared<Turns::Held>(self->turns_->held());
    platform::spawn(
        [self, params, view, id, counted, turn](platform::CancellationToken own) {
          std::optional<subagent::AgentDefinition> def = find_agent(self->parts_, params.agent);
          if (!def) {
            KLOG_ERROR(kTarget) << "Background task " << id << " failed: Unknown agent type: '"
                                << platform::echo_excerpt(params.agent) << "'";
            return;
          }
          (void)self->run_child(*def, params, view, own);
        },
        token)
        .detach();
    return true;
  };
  turns_->take_or_wait(std::move(start), admitted.token);
  return id;
}

bool TaskExecutor::cancel_background() const { return turns_->cancel_background(false); }

void TaskExecutor::end_background() const { (void)turns_->cancel_background(true); }

std::size_t TaskExecutor::background_tasks() const { return turns_->background(); }

std::size_t max_parallel_tasks() {
  static const std::size_t most = platform::count_from_environment(
      kMaxParallelTasksVariable, kDefaultMaxParallelTasks, kMostParallelTasks);
  return std::max<std::size_t>(most, 1);
}

std::vector<TaskResult> TaskExecutor::execute_parallel(
    const std::vector<TaskParams>& tasks, const ToolContext& ctx,
    const platform::CancellationToken& cancel) const {
  // At most max_parallel_tasks() children run at once, each runner taking the next task not yet
  // started: a call of thousands of tasks must not start thousands of runs, each with its
  // threads and its model request, at one time.
  struct Shared {
    std::vector<TaskParams> tasks;
    ToolContext view;
    std::atomic<std::size_t> next{0};
    // A runner may outlive the call (a child that ignores its cancellation past the grace):
    // the results are handed over under a lock.
    std::mutex mu;
    std::vector<std::optional<Result<TaskResult>>> done;
  };
  auto shared = std::make_shared<Shared>();
  shared->tasks = tasks;
  shared->view = caller_view(ctx);
  shared->done.resize(tasks.size());
  const std::size_t runners = std::min(tasks.size(), max_parallel_tasks());
  std::vector<platform::Task<void>> running;
  running.reserve(runners);
  for (std::size_t r = 0; r < runners; ++r) {
    running.push_back(platform::spawn(
        [self = shared_from_this(), shared](platform::CancellationToken token) {
          for (;;) {
            const std::size_t i = shared->next.fetch_add(1);
            if (i >= shared->tasks.size()) return;
            const TaskParams& params = shared->tasks[i];
            // Each child as a task of its own would be: a cancelled call starts no more, and a
            // child that throws is one lost entry, not the end of its runner.
            auto child = [&]() -> TaskResult {
              auto ran = self->execute(params, shared->view, token);
              if (ran.ok()) return std::move(*ran);
              return failed_entry(params.agent, "Task failed: " + ran.error().display());
            };
            Result<TaskResult> result = platform::internal::run_task<TaskResult>(child, token);
            std::lock_guard<std::mutex> lock(shared->mu);
            shared->done[i] = std::move(result);
          }
        },
        cancel));
  }
  for (auto& runner : running) {
    auto joined = runner.join(cancel);
    if (!joined.ok() && cancel.is_cancelled()) {
      // Abandoned: the children see the same cancellation; let them end before returning.
      (void)runner.join(platform::CancellationToken::none(),
                        platform::deadline_after(kCancelledChildrenGrace));
    }
  }

  // Each slot keeps its position; an entry that ended abnormally (or never started) loses it
  // and goes last.
  std::vector<TaskResult> in_order;
  std::vector<TaskResult> lost;
  std::vector<std::optional<Result<TaskResult>>> done(tasks.size());
  {
    std::lock_guard<std::mutex> lock(shared->mu);
    for (std::size_t i = 0; i < tasks.size(); ++i) done[i] = std::move(shared->done[i]);
  }
  const std::size_t started = shared->next.load();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // No result: never started (the call was cancelled first), or still running past the grace.
    Result<TaskResult> joined =
        done[i] ? std::move(*done[i])
                : Result<TaskResult>(
                      Error(i < started ? platform::kJoinTimedOut : platform::kTaskNotStarted));
    if (joined.ok()) {
      in_order.push_back(std::move(*joined));
      continue;
    }
    KLOG_ERROR(kTarget) << "Parallel task panicked: " << joined.error().display();
    lost.push_back(failed_entry("unknown", "Task panicked: " + joined.error().display()));
  }
  for (auto& entry : lost) in_order.push_back(std::move(entry));
  return in_order;
}

}  // namespace kelvra::core::tools::task
