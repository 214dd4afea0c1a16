// Orchestrator, its sub-agent handles and event streams, the configurations and slots they are
// spawned from, and the info and activity snapshots of sub-agents.
#include "python/src/orchestrator.hpp"

#include <Python.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "core/events/session_lane.hpp"
#include "platform/json/json.hpp"
#include "platform/time.hpp"
#include "python/src/queue_config.hpp"
#include "python/src/session.hpp"
#include "python/src/teams.hpp"

namespace kelvra::py {

// Resets the engine by hand instead of leaving it to member destruction, so the interpreter lock
// can be released first. If engine teardown waits for a thread that itself needs the interpreter
// lock, keeping the lock here would leave both waiting. Py_IsInitialized is asked first, because
// the last owner may go away after the interpreter has shut down.
OrchestratorCore::~OrchestratorCore() {
  if (Py_IsInitialized() && PyGILState_Check()) {
    // Declared before the reset and destroyed at the end of this block, so the interpreter lock is
    // held again when the remaining members are destroyed.
    GilReleased released;
    engine.reset();
  } else {
    // This thread does not hold the interpreter lock, or there is no interpreter left. Releasing a
    // lock that is not held is a fatal error in CPython, so the engine is simply reset.
    engine.reset();
  }
}

namespace {

namespace orch = core::orchestrator;

// A snapshot of one activity, detached from the engine: both fields are filled once by
// make_activity and do not follow the sub-agent afterwards.
struct PySubAgentActivity : Borrowable {
  std::string activity_type;
  // Empty for an activity without data; Python then reads None.
  std::optional<std::string> data;
};

// Holds the engine's record by value, as it was when the list or lookup ran. To see a later state,
// Python has to ask the orchestrator again.
struct PySubAgentInfo : Borrowable {
  orch::SubAgentInfo info;
};

// A handle or a stream: the engine object behind a lock of its own, and the orchestrator kept
// alive for as long as the handle or stream is.
template <typename Engine>
struct Locked {
  // Guards `engine` only. It is separate from the orchestrator's own lock, so a call on a handle
  // does not wait for a long orchestrator call such as run_team to give up its lock.
  std::mutex mu;
  // Held by value, unlike the engine in OrchestratorCore, which is reached through a dereference.
  // The two overloads of `locked` exist for this difference.
  Engine engine;
  // Set at construction and not changed afterwards. A stream takes it over from its handle, so the
  // orchestrator survives even when Python has dropped both the Orchestrator and the handle and
  // kept just the stream.
  std::shared_ptr<OrchestratorCore> keep;

  Locked(Engine e, std::shared_ptr<OrchestratorCore> k)
      : engine(std::move(e)), keep(std::move(k)) {}
};

// Copies of this record share one Locked object, and with it one lock and one engine handle.
struct PySubAgentHandle : Borrowable {
  std::shared_ptr<Locked<orch::SubAgentHandle>> core;
};

// Has a Locked object of its own, made in SubAgentHandle.events, so a thread blocked in recv does
// not hold the lock of the handle the stream came from.
struct PySubAgentEventStream : Borrowable {
  std::shared_ptr<Locked<orch::SubAgentEventStream>> core;
};

// Copies the shared pointer out of a Python-owned record. The borrow lasts just for the copy,
// while the returned pointer keeps the core alive during the engine call, even if another thread
// drops the Python object once the interpreter lock is released.
template <typename T>
auto core_of(const T& self) {
  SharedBorrow borrow(self);
  return self.core;
}

// Runs `step` on the engine object with the interpreter lock released and the object's lock held.
template <typename Core, typename F>
auto locked(const std::shared_ptr<Core>& core, F&& step) {
  // The order matters: the interpreter lock is released first and `mu` is taken inside. Waiting
  // for `mu` with the interpreter lock held could deadlock against a thread that owns `mu` and
  // needs the interpreter. For the same reason `step` must not touch Python objects; callers
  // convert arguments before and build results after.
  return block_on([&] {
    std::lock_guard lock(core->mu);
    return step(*core->engine);
  });
}
// More specialised than the overload above, so the compiler picks it for handles and streams. It
// passes `engine` itself, where the other one dereferences it for an OrchestratorCore.
template <typename Engine, typename F>
auto locked(const std::shared_ptr<Locked<Engine>>& core, F&& step) {
  return block_on([&] {
    std::lock_guard lock(core->mu);
    return step(core->engine);
  });
}

// Creates a Python object, so it needs the interpreter lock and must stay outside the steps given
// to `locked`.
py::object make_activity(const orch::SubAgentActivity& activity) {
  PySubAgentActivity out;
  out.activity_type = std::string(activity.name());
  out.data = activity.data();
  return py::cast(std::move(out));
}

// Takes the record by value so that callers can move an entry of the engine's result into the
// Python object without a second copy.
py::object make_info(orch::SubAgentInfo info) {
  PySubAgentInfo out;
  out.info = std::move(info);
  return py::cast(std::move(out));
}

// Wraps a freshly spawned engine handle with a new lock. `keep` is the orchestrator's core, which
// from here on lives at least as long as this handle.
py::object make_handle(orch::SubAgentHandle handle, std::shared_ptr<OrchestratorCore> keep) {
  PySubAgentHandle out;
  out.core = std::make_shared<Locked<orch::SubAgentHandle>>(std::move(handle), std::move(keep));
  return py::cast(std::move(out));
}

// The constructor arguments that SubAgentConfig and AgentSlot share, applied in their order.
struct ConfigArgs {
  // These are unowned references, valid just while the constructor call that received the
  // arguments is running. Both constructors fill them by position, and they all have the same
  // type, so a changed order here would still compile and would put values into the wrong
  // settings.
  py::handle description, permissive, permissive_deny, max_steps, timeout_ms, parent_id, workspace,
      agent_dirs, skill_dirs, lane_config;
};

// Works on either record type as long as the field names agree. The record arrives with the values
// `make` gave it, and an argument left at None keeps that value. `permissive` is the exception: it
// has no absent state and is written each time.
template <typename Record>
void apply_config_args(Record& record, const ConfigArgs& a) {
  // Everything is converted before the record changes, so a bad argument changes nothing.
  auto description = arg_opt_str(a.description, "description");
  bool permissive = arg_flag(a.permissive, "permissive");
  auto deny = arg_optional(a.permissive_deny,
                           [](py::handle v) { return arg_str_list(v, "permissive_deny"); });
  // Stays an optional until it is stored, so absent and zero are different: None leaves the record
  // alone, while 0 is a present value and passes the test below.
  auto max_steps = arg_opt_u64(a.max_steps, "max_steps");
  auto timeout_ms = arg_opt_u64(a.timeout_ms, "timeout_ms");
  auto parent_id = arg_opt_str(a.parent_id, "parent_id");
  auto workspace = arg_opt_str(a.workspace, "workspace");
  auto agent_dirs =
      arg_optional(a.agent_dirs, [](py::handle v) { return arg_str_list(v, "agent_dirs"); });
  auto skill_dirs =
      arg_optional(a.skill_dirs, [](py::handle v) { return arg_str_list(v, "skill_dirs"); });
  std::optional<core::queue::SessionQueueConfig> lane;
  // None leaves `lane` empty, and the record then keeps the lane configuration it had. Otherwise
  // the argument has to be a SessionQueueConfig; the two strings name the argument and the
  // expected class for the error.
  if (!a.lane_config.is_none()) {
    lane = record_of<PySessionQueueConfig>(a.lane_config, "lane_config", "SessionQueueConfig");
  }
  // From here on there are just assignments of converted values. A new setting needs its
  // conversion above this point, or a bad value could leave the record half changed.
  if (description) record.description = std::move(*description);
  record.permissive = permissive;
  // Tests presence, not content: a present but empty list replaces the record's list, and an
  // absent one leaves it.
  if (deny) record.permissive_deny = std::move(*deny);
  if (max_steps) record.max_steps = max_steps;
  if (timeout_ms) record.timeout_ms = timeout_ms;
  if (parent_id) record.parent_id = std::move(parent_id);
  if (workspace) record.workspace = std::move(*workspace);
  if (agent_dirs) record.agent_dirs = std::move(*agent_dirs);
  if (skill_dirs) record.skill_dirs = std::move(*skill_dirs);
  if (lane) record.lane_config = std::move(lane);
}

// Shared by the two __repr__ methods, so that SubAgentConfig and AgentSlot write a missing limit
// in the same way.
std::string max_steps_text(const std::optional<uint64_t>& max_steps) {
  return option_text(max_steps, [](uint64_t n) { return std::to_string(n); });
}

// The dict of one external task waiting for a sub-agent.
py::dict external_task_dict(const core::queue::ExternalTask& task) {
  // Runs after `locked` has returned, since building a dict needs the interpreter lock.
  py::dict out;
  out["task_id"] = task.task_id;
  out["command_type"] = task.command_type;
  // The payload goes out as JSON text, not as nested Python objects, so the receiver has to decode
  // it. The `result` of complete_external_task comes back in the same form.
  out["payload"] = platform::json::dump(task.payload);
  out["lane"] = std::string(core::queue::session_lane_name(task.lane));
  return out;
}

// An event as the dict of its JSON form, "event_type" first.
py::object event_dict(const orch::OrchestratorEvent& event) {
  // Goes through JSON text, so Python gets plain dicts, lists, strings and numbers, and a new kind
  // of event needs no binding code here as long as orch::to_json can write it.
  std::string text;
  // Covers the encoding step alone. An error raised while Python loads the text passes through
  // unchanged, without this prefix.
  try {
    text = platform::json::dump(orch::to_json(event));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to encode event json: ") + e.what());
  }
  py::dict loaded = json_loads(text);
  py::dict out;
  const char* kType = "event_type";
  // A Python dict keeps the place of a key's first insertion. The loop below writes "event_type" a
  // second time with the same value, but it stays in front: {"id": "a", "event_type": "x"} comes
  // out with the keys event_type, id.
  if (loaded.contains(kType)) out[kType] = loaded[kType];
  for (auto item : loaded) out[item.first] = item.second;
  return out;
}

// Defines one control method that takes a sub-agent id. `signal` is a factory, not a value: it
// runs inside each call and makes a new signal. The lambda keeps `prefix` as a bare pointer for
// the life of the method, so it must be a string literal or something that lives as long.
void register_control(py::class_<PyOrchestrator>& cls, const char* name, const char* doc,
                      orch::ControlSignal (*signal)(), const char* prefix) {
  cls.def(
      name,
      [signal, prefix](const PyOrchestrator& self, py::handle id) {
        // The id is copied into a C++ string while the interpreter lock is held, because the step
        // below runs without it.
        std::string sub = arg_str(id, "id");
        auto core = core_of(self);
        auto result =
            locked(core, [&](orch::AgentOrchestrator& o) { return o.send_control(sub, signal()); });
        // Raising a Python error needs the interpreter lock, so a failed result is carried out of
        // the step as a value and turned into an exception here.
        value_or_raise(std::move(result), prefix);
      },
      py::arg("id"), method_doc(name, "(self, id)", doc));
}

// The counterpart of register_control for a handle. It needs no id, because the engine handle
// already stands for one sub-agent, and it takes the handle's lock instead of the orchestrator's.
// `prefix` has to outlive the method here too.
void register_handle_control(py::class_<PySubAgentHandle>& cls, const char* name, const char* doc,
                             orch::ControlSignal (*signal)(), const char* prefix) {
  cls.def(
      name,
      [signal, prefix](const PySubAgentHandle& self) {
        auto core = core_of(self);
        auto result =
            locked(core, [&](orch::SubAgentHandle& h) { return h.send_control(signal()); });
        value_or_raise(std::move(result), prefix);
      },
      method_doc(name, "(self)", doc));
}

}  // namespace

// Binds the orchestrator. The engine methods follow one path: convert the arguments, copy the core
// pointer, run the engine call without the interpreter lock, then raise or build Python objects
// with it. Python gets an instance from `create`, as no constructor is defined here.
KELVRA_PY_CLASS(Orchestrator) {
  auto cls = make_class<PyOrchestrator>(m, "Orchestrator", nullptr,
                                        "Agent Orchestrator for main-sub agent coordination.");
  cls.def_static(
      "create",
      [](py::handle agent) {
        PyOrchestrator out;
        if (agent.is_none()) {
          out.core = std::make_shared<OrchestratorCore>(orch::AgentOrchestrator::new_memory());
        } else {
          out.core = std::make_shared<OrchestratorCore>(
              orch::AgentOrchestrator::from_agent(agent_argument(agent, "agent")));
          // Recorded because run_team has to know later whether real sessions are possible. It is
          // set just after the engine was made from the agent, so a failure there leaves no
          // half-made orchestrator behind.
          out.with_agent = true;
        }
        return out;
      },
      py::arg("agent") = py::none(),
      method_doc("create", "(agent=None)",
                 "Create a new orchestrator.\n\n"
                 "Without an agent the orchestrator runs in placeholder mode: sub-agents make\n"
                 "no model calls and complete with a placeholder output. With an Agent each\n"
                 "sub-agent runs a real session created from it."));

  // The common end of spawn_subagent and spawn, which differ just in how they get a
  // SubAgentConfig. A failed spawn raises before a handle is made; a successful one gives the
  // handle a share in the orchestrator's core.
  auto spawn = [](const PyOrchestrator& self, const orch::SubAgentConfig& config) {
    auto core = core_of(self);
    auto result =
        locked(core, [&](orch::AgentOrchestrator& o) { return o.spawn_subagent(config); });
    return make_handle(value_or_raise(std::move(result), "Spawn failed: "), core);
  };
  cls.def(
      "spawn_subagent",
      [spawn](const PyOrchestrator& self, py::handle config) {
        return spawn(self, record_of<PySubAgentConfig>(config, "config", "SubAgentConfig"));
      },
      py::arg("config"), method_doc("spawn_subagent", "(self, config)", "Spawn a new SubAgent."));
  cls.def(
      "spawn",
      [spawn](const PyOrchestrator& self, py::handle slot) {
        // `config()` turns the slot into the same type that spawn_subagent takes, so both ways of
        // spawning behave alike from here on.
        return spawn(self, record_of<PyAgentSlot>(slot, "slot", "AgentSlot").config());
      },
      py::arg("slot"),
      method_doc("spawn", "(self, slot)",
                 "Spawn a subagent from a unified `AgentSlot` declaration.\n\n"
                 "The slot's role is not used: a slot spawns the same sub-agent with or\n"
                 "without one."));

  cls.def(
      "run_team",
      [](const PyOrchestrator& self, py::handle goal, py::handle workspace, py::handle slots) {
        std::string text = arg_str(goal, "goal");
        std::string path = arg_str(workspace, "workspace");
        std::vector<orch::AgentSlot> members;
        // Each slot becomes a C++ record before the run starts, because the run itself cannot read
        // Python objects.
        for (const py::object& slot : arg_object_list(slots, "slots")) {
          members.push_back(record_of<PyAgentSlot>(slot, "slots", "AgentSlot"));
        }
        // Comes after the argument conversions, so a wrong argument is reported first, even on an
        // orchestrator without an agent.
        if (!self.with_agent) {
          throw std::runtime_error(
              "Team run failed: run_team needs an Orchestrator made with an Agent: "
              "Orchestrator.create(agent)");
        }
        auto core = core_of(self);
        // The whole run holds the orchestrator's lock. Ctrl-C ends it.
        auto result = block_on_interruptible([&](const platform::CancellationToken& cancel) {
          // Until the run ends, another thread that calls a method taking this lock, such as
          // active_count, cancel_subagent or wait_all, waits here. Handles spawned earlier have
          // their own locks. The captured strings and slots are locals that outlive the blocking
          // call.
          std::lock_guard lock(core->mu);
          return core->engine->run_team(text, path, members, cancel);
        });
        return make_team_run_result(value_or_raise(std::move(result), "Team run failed: "));
      },
      py::arg("goal"), py::arg("workspace"), py::arg("slots"),
      method_doc("run_team", "(self, goal, workspace, slots)",
                 "Run a goal through a Lead \u2192 Worker \u2192 Reviewer team built from "
                 "AgentSlots.\n\n"
                 "Each slot becomes one member, named by its role (worker when it has none) and\n"
                 "its position: lead-0, worker-1, ... Every member works in ``workspace``."));
  cls.def(
      "active_count",
      [](const PyOrchestrator& self) {
        auto core = core_of(self);
        return locked(core, [](orch::AgentOrchestrator& o) { return o.active_count(); });
      },
      method_doc("active_count", "(self)", "Get active SubAgent count."));
  cls.def(
      "list_subagents",
      [](const PyOrchestrator& self) {
        auto core = core_of(self);
        // The engine returns the whole list under one hold of the lock, so the entries belong to
        // one moment. The Python list is built afterwards, with the interpreter lock held again.
        auto infos = locked(core, [](orch::AgentOrchestrator& o) { return o.list_subagents(); });
        py::list out;
        for (auto& info : infos) out.append(make_info(std::move(info)));
        return out;
      },
      method_doc("list_subagents", "(self)", "Get all SubAgent information list."));
  cls.def(
      "get_subagent_info",
      [](const PyOrchestrator& self, py::handle id) -> py::object {
        std::string sub = arg_str(id, "id");
        auto core = core_of(self);
        auto info =
            locked(core, [&](orch::AgentOrchestrator& o) { return o.get_subagent_info(sub); });
        // An id without a record gives None and not an exception, unlike the control methods,
        // which raise when the engine reports a failure.
        if (!info) return py::none();
        return make_info(std::move(*info));
      },
      py::arg("id"),
      method_doc("get_subagent_info", "(self, id)", "Get specific SubAgent information."));
  cls.def(
      "get_active_activities",
      [](const PyOrchestrator& self) {
        auto core = core_of(self);
        auto activities =
            locked(core, [](orch::AgentOrchestrator& o) { return o.get_active_activities(); });
        py::list out;
        for (const auto& [id, activity] : activities) {
          // Each entry is an (id, SubAgentActivity) tuple, the activity copied into its own
          // snapshot object.
          out.append(py::make_tuple(id, make_activity(activity)));
        }
        return out;
      },
      method_doc("get_active_activities", "(self)", "Get all active SubAgent activities."));
  cls.def(
      "get_all_states",
      [](const PyOrchestrator& self) {
        auto core = core_of(self);
        auto states = locked(core, [](orch::AgentOrchestrator& o) { return o.get_all_states(); });
        py::list out;
        // The state is written out as text, so Python gets no live state object that could change
        // later.
        for (const auto& [id, state] : states) out.append(py::make_tuple(id, state.debug_text()));
        return out;
      },
      method_doc("get_all_states", "(self)",
                 "Get all SubAgent states.\n\n"
                 "A list of (id, state) tuples, each state written as SubAgentHandle.state\n"
                 "writes it."));

  // The three controls differ just in the signal factory and the error prefix. The method on
  // SubAgentHandle does the same for a caller who holds the handle instead of the id.
  register_control(cls, "pause_subagent", "Pause a SubAgent.", &orch::ControlSignal::pause,
                   "Pause failed: ");
  register_control(cls, "resume_subagent", "Resume a SubAgent.", &orch::ControlSignal::resume,
                   "Resume failed: ");
  register_control(cls, "cancel_subagent", "Cancel a SubAgent.", &orch::ControlSignal::cancel,
                   "Cancel failed: ");

  cls.def(
      "wait_all",
      [](const PyOrchestrator& self) {
        auto core = core_of(self);
        // Each count is taken under the lock, and the lock is free while the wait sleeps, so
        // that other threads can resume or cancel the sub-agents it waits for. Ctrl-C ends the
        // wait; the sub-agents run on.
        block_on_interruptible([&](const platform::CancellationToken& cancel) {
          // The count is checked before the first sleep, so the call returns at once when nothing
          // is active.
          for (;;) {
            {
              // The inner braces end the guard's scope before the sleep. Without them the lock
              // would be held through each pause, and a resume or cancel from another thread would
              // have to wait for it.
              std::lock_guard lock(core->mu);
              if (core->engine->active_count() == 0) return;
            }
            // A false result means the token was cancelled during the sleep. The poll sets the
            // delay: if the last sub-agent finishes 30 ms into a pause, the wait notices about 70
            // ms later.
            if (!platform::sleep_for(std::chrono::milliseconds(100), cancel)) return;
          }
        });
      },
      method_doc("wait_all", "(self)",
                 "Wait for all SubAgents to complete.\n\n"
                 "A paused sub-agent counts as active: the wait ends once it is resumed and\n"
                 "finishes, or is cancelled. Ctrl-C ends the wait with KeyboardInterrupt and\n"
                 "leaves the sub-agents running."));

  cls.def(
      "pending_external_tasks_for",
      [](const PyOrchestrator& self, py::handle subagent_id) {
        std::string sub = arg_str(subagent_id, "subagent_id");
        auto core = core_of(self);
        // An engine copy of the tasks is taken under the lock, so a task in the returned list may
        // already have been completed by another thread when Python reads it.
        auto tasks = locked(
            core, [&](orch::AgentOrchestrator& o) { return o.pending_external_tasks_for(sub); });
        py::list out;
        for (const auto& task : tasks) out.append(external_task_dict(task));
        return out;
      },
      py::arg("subagent_id"),
      method_doc("pending_external_tasks_for", "(self, subagent_id)",
                 "Return any external tasks currently waiting for the given SubAgent.\n\n"
                 "Each task is a dict with \"task_id\", \"command_type\", \"payload\" (JSON text)\n"
                 "and \"lane\"."));
  cls.def(
      "complete_external_task",
      [](const PyOrchestrator& self, py::handle subagent_id, py::handle task_id, py::handle success,
         py::handle result, py::handle error) {
        std::string sub = arg_str(subagent_id, "subagent_id");
        std::string task = arg_str(task_id, "task_id");
        core::queue::ExternalTaskResult outcome;
        // All five arguments are converted before the engine is called, so a wrong type raises
        // while the task is still pending.
        outcome.success = arg_flag(success, "success");
        if (auto text = arg_opt_str(result, "result")) {
          // Text that is not JSON completes the task with null.
          auto parsed = platform::json::parse(*text);
          if (parsed) outcome.result = std::move(*parsed);
        }
        outcome.error = arg_opt_str(error, "error");
        auto core = core_of(self);
        return locked(core, [&](orch::AgentOrchestrator& o) {
          // Moving `outcome` out is fine because the step runs once per call. The engine's answer
          // is returned as it is, without value_or_raise, so the caller has to look at the return
          // value to learn whether a task was completed.
          return o.complete_external_task(sub, task, std::move(outcome));
        });
      },
      py::arg("subagent_id"), py::arg("task_id"), py::arg("success"),
      py::arg("result") = py::none(), py::arg("error") = py::none(),
      method_doc("complete_external_task",
                 "(self, subagent_id, task_id, success, result=None, error=None)",
                 "Complete an external task dispatched to a remote worker.\n\n"
                 "``result`` is JSON text (text that is not JSON counts as null). Returns\n"
                 "True when a pending task with that id was completed."));

  cls.def("__repr__", [](const PyOrchestrator&) { return "Orchestrator(...)"; });
  finish_class(cls, false);
}

// Binds an editable configuration record. The constructor starts from `make` with the two required
// texts and lays the optional arguments over it; the fields defined below give Python access to
// the same record, which spawn_subagent later reads.
KELVRA_PY_CLASS(SubAgentConfig) {
  using Self = PySubAgentConfig;
  auto cls =
      make_class<Self>(m, "SubAgentConfig",
                       "(agent_type, prompt, description=None, permissive=False, "
                       "permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, "
                       "workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)",
                       "SubAgent configuration for orchestrator.");
  cls.def(py::init([](py::handle agent_type, py::handle prompt, py::handle description,
                      py::handle permissive, py::handle permissive_deny, py::handle max_steps,
                      py::handle timeout_ms, py::handle parent_id, py::handle workspace,
                      py::handle agent_dirs, py::handle skill_dirs, py::handle lane_config) {
            Self self;
            self.config = orch::SubAgentConfig::make(arg_str(agent_type, "agent_type"),
                                                     arg_str(prompt, "prompt"));
            // The braces fill ConfigArgs by position, so this order must match the order of its
            // fields.
            apply_config_args(self.config,
                              {description, permissive, permissive_deny, max_steps, timeout_ms,
                               parent_id, workspace, agent_dirs, skill_dirs, lane_config});
            return self;
          }),
          py::arg("agent_type"), py::arg("prompt"), py::arg("description") = py::none(),
          py::arg("permissive") = false, py::arg("permissive_deny") = py::none(),
          py::arg("max_steps") = py::none(), py::arg("timeout_ms") = py::none(),
          py::arg("parent_id") = py::none(), py::arg("workspace") = py::none(),
          py::arg("agent_dirs") = py::none(), py::arg("skill_dirs") = py::none(),
          py::arg("lane_config") = py::none(),
          method_doc("__init__",
                     "(self, agent_type, prompt, description=None, permissive=False, "
                     "permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, "
                     "workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)",
                     nullptr));
  // Returning `auto&` from an `auto&` parameter keeps constness, so one accessor can serve a const
  // record for reading and a mutable one for writing.
  def_field(cls, "agent_type", [](auto& s) -> auto& { return s.config.agent_type; }, "value");
  def_field(cls, "description", [](auto& s) -> auto& { return s.config.description; }, "value");
  def_field(cls, "prompt", [](auto& s) -> auto& { return s.config.prompt; }, "value");
  def_field(cls, "permissive", [](auto& s) -> auto& { return s.config.permissive; }, "value");
  def_field(
      cls, "permissive_deny", [](auto& s) -> auto& { return s.config.permissive_deny; }, "value");
  def_field(cls, "max_steps", [](auto& s) -> auto& { return s.config.max_steps; }, "value");
  def_field(cls, "timeout_ms", [](auto& s) -> auto& { return s.config.timeout_ms; }, "value");
  def_field(cls, "parent_id", [](auto& s) -> auto& { return s.config.parent_id; }, "value");
  def_field(cls, "workspace", [](auto& s) -> auto& { return s.config.workspace; }, "value");
  def_field(cls, "agent_dirs", [](auto& s) -> auto& { return s.config.agent_dirs; }, "value");
  def_field(cls, "skill_dirs", [](auto& s) -> auto& { return s.config.skill_dirs; }, "value");
  // The record stores the engine's queue configuration, while Python knows the wrapper class. This
  // field therefore needs the wrapper type and its name in addition to the accessor.
  def_copied<PySessionQueueConfig>(
      cls, "lane_config", [](auto& s) -> auto& { return s.config.lane_config; }, "value",
      "SessionQueueConfig");
  cls.def("__repr__", [](const Self& s) {
    // Held over the whole expression, so the fields shown belong to one unchanged state of the
    // record.
    SharedBorrow borrow(s);
    return "SubAgentConfig(agent_type=" + debug_quote(s.config.agent_type) +
           ", permissive=" + flag_text(s.config.permissive) +
           ", max_steps=" + max_steps_text(s.config.max_steps) + ")";
  });
  finish_class(cls, true);
}

// Binds the same settings as SubAgentConfig plus an optional role. It defines no properties here:
// the values come in through the constructor and are used by Orchestrator.spawn, which ignores the
// role, and run_team, which names members by it.
KELVRA_PY_CLASS(AgentSlot) {
  using Self = PyAgentSlot;
  auto cls = make_class<Self>(
      m, "AgentSlot",
      "(agent_type, prompt, role=None, description=None, permissive=False, "
      "permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, workspace=None, "
      "agent_dirs=None, skill_dirs=None, lane_config=None)",
      "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
      "When `role` is None the slot describes a standalone subagent.\n"
      "Valid role values: \"lead\", \"worker\", \"reviewer\".");
  cls.def(
      py::init([](py::handle agent_type, py::handle prompt, py::handle role, py::handle description,
                  py::handle permissive, py::handle permissive_deny, py::handle max_steps,
                  py::handle timeout_ms, py::handle parent_id, py::handle workspace,
                  py::handle agent_dirs, py::handle skill_dirs, py::handle lane_config) {
        Self self;
        self.config =
            orch::AgentSlot::make(arg_str(agent_type, "agent_type"), arg_str(prompt, "prompt"));
        // Converted before the shared settings and parsed after them. `self` is still a local
        // here, so an error at either step discards it and Python sees no partly filled slot.
        auto role_text = arg_opt_str(role, "role");
        apply_config_args(self.config,
                          {description, permissive, permissive_deny, max_steps, timeout_ms,
                           parent_id, workspace, agent_dirs, skill_dirs, lane_config});
        // Any other text leaves the slot without a role, as None does.
        if (role_text) {
          // Unknown text raises nothing: role="boss" gives a slot without a role, which run_team
          // treats as a worker. A misspelt "reviewer" therefore shows up just in the repr or in
          // the member names.
          auto parsed = core::agent_teams::parse_team_role(*role_text);
          if (parsed) self.config.role = *parsed;
        }
        return self;
      }),
      py::arg("agent_type"), py::arg("prompt"), py::arg("role") = py::none(),
      py::arg("description") = py::none(), py::arg("permissive") = false,
      py::arg("permissive_deny") = py::none(), py::arg("max_steps") = py::none(),
      py::arg("timeout_ms") = py::none(), py::arg("parent_id") = py::none(),
      py::arg("workspace") = py::none(), py::arg("agent_dirs") = py::none(),
      py::arg("skill_dirs") = py::none(), py::arg("lane_config") = py::none(),
      method_doc("__init__",
                 "(self, agent_type, prompt, role=None, description=None, permissive=False, "
                 "permissive_deny=None, max_steps=None, timeout_ms=None, parent_id=None, "
                 "workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)",
                 nullptr));
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    // Quotes are added inside the callback, so a present role is written as quoted text and a
    // missing one is left to option_text.
    std::string role = option_text(s.config.role, [](core::agent_teams::TeamRole r) {
      return debug_quote(core::agent_teams::team_role_name(r));
    });
    return "AgentSlot(agent_type=" + debug_quote(s.config.agent_type) + ", role=" + role +
           ", permissive=" + flag_text(s.config.permissive) +
           ", max_steps=" + max_steps_text(s.config.max_steps) + ")";
  });
  finish_class(cls, true);
}

// Binds the handle that spawn and spawn_subagent return. Its calls take the handle's own lock, so
// a sub-agent can still be watched or signalled through it while another thread holds the
// orchestrator's lock.
KELVRA_PY_CLASS(SubAgentHandle) {
  using Self = PySubAgentHandle;
  auto cls =
      make_class<Self>(m, "SubAgentHandle", nullptr, "SubAgent handle for control and monitoring.");
  cls.def_property_readonly("id", [](const Self& self) {
    auto core = core_of(self);
    return locked(core, [](orch::SubAgentHandle& h) { return h.id(); });
  });
  cls.def(
      "state",
      [](const Self& self) {
        auto core = core_of(self);
        // The text is made inside the step, so the state is read in full under the lock and just a
        // string leaves it.
        return locked(core, [](orch::SubAgentHandle& h) { return h.state().debug_text(); });
      },
      method_doc("state", "(self)",
                 "Get current state (non-blocking).\n\n"
                 "One of \"Initializing\", \"Running\", \"Paused\", \"Cancelled\",\n"
                 "'Completed { success: true, output: \"...\" }' (success false for a run that\n"
                 "failed) and 'Error { message: \"...\" }', the texts quoted with escapes."));
  register_handle_control(cls, "pause", "Pause execution.", &orch::ControlSignal::pause,
                          "Pause failed: ");
  register_handle_control(cls, "resume", "Resume execution.", &orch::ControlSignal::resume,
                          "Resume failed: ");
  register_handle_control(cls, "cancel", "Cancel execution.", &orch::ControlSignal::cancel,
                          "Cancel failed: ");
  cls.def(
      "wait",
      [](const Self& self) {
        auto core = core_of(self);
        // The handle's lock is held for no poll's sleep: pause, resume, cancel and state of
        // this handle stay usable from other threads while one waits.
        // Ctrl-C ends the wait, and the sub-agent with it.
        auto output = block_on_interruptible([&](const platform::CancellationToken& cancel) {
          // Copies the engine handle under the lock and lets the lock go when the lambda returns.
          // Waiting on `core->engine` directly would mean either holding the lock for the whole
          // run or using the shared object without it.
          orch::SubAgentHandle handle = [&] {
            std::lock_guard lock(core->mu);
            return core->engine;
          }();
          auto waited = handle.wait(cancel);
          // Reached after the wait has returned, so the sub-agent is told to stop when the token
          // ended the wait. The outcome of that cancel is dropped, because the wait's own result
          // is what gets reported. wait_all differs: there an interrupt leaves the sub-agents
          // running.
          if (cancel.is_cancelled()) (void)handle.cancel();
          return waited;
        });
        return value_or_raise(std::move(output), "Wait failed: ");
      },
      method_doc("wait", "(self)", "Wait for completion and get result."));
  cls.def(
      "events",
      [](const Self& self) {
        auto core = core_of(self);
        auto stream = locked(core, [](orch::SubAgentHandle& h) { return h.events(); });
        PySubAgentEventStream out;
        // `keep` can be read outside the lock, since it is not written after construction. The
        // stream gets its own share of the orchestrator and does not depend on the handle staying
        // alive.
        out.core =
            std::make_shared<Locked<orch::SubAgentEventStream>>(std::move(stream), core->keep);
        return out;
      },
      method_doc("events", "(self)",
                 "Subscribe to sub-agent events.\n\n"
                 "The stream replays the sub-agent's recent events first, then follows it."));
  cls.def("__repr__", [](const Self&) { return "SubAgentHandle(...)"; });
  finish_class(cls, false);
}

// Binds the receiving end of a subscription. Threads that share one stream take turns, as recv
// holds the stream's lock while it waits for an event.
KELVRA_PY_CLASS(SubAgentEventStream) {
  using Self = PySubAgentEventStream;
  auto cls = make_class<Self>(m, "SubAgentEventStream", nullptr,
                              "SubAgent event stream for monitoring sub-agent events.");
  cls.def(
      "recv",
      [](const Self& self, py::handle timeout_ms) -> py::object {
        // The default replaces a missing value just; an explicit 0 stays 0 and gives a deadline
        // that is due at once.
        const uint64_t limit = arg_opt_u64(timeout_ms, "timeout_ms").value_or(1000);
        auto core = core_of(self);
        // Fixed before the stream's lock is taken, so time spent waiting for another receiver
        // counts. With the default of 1000 ms, a 400 ms wait for the lock leaves about 600 ms for
        // an event.
        const platform::Deadline deadline = platform::deadline_after_ms(limit);
        auto event = block_on_interruptible([&](const platform::CancellationToken& cancel) {
          std::lock_guard lock(core->mu);
          return core->engine.recv(cancel, deadline);
        });
        if (!event) return py::none();
        // The event is turned into a dict after the stream's lock is free, so a large event does
        // not hold up another receiver.
        return event_dict(*event);
      },
      py::arg("timeout_ms") = py::none(),
      method_doc("recv", "(self, timeout_ms=None)",
                 "Receive next event (blocking with timeout).\n\n"
                 "Returns the event as a dict, or None when none comes within ``timeout_ms``\n"
                 "milliseconds (default 1000). Every dict has \"event_type\" and \"id\" (the\n"
                 "sub-agent's), then the keys of its kind:\n\n"
                 "    sub_agent_started: agent_type, description, config, parent_id (when set)\n"
                 "    sub_agent_state_changed: old_state, new_state\n"
                 "    sub_agent_progress: step, total_steps, message\n"
                 "    sub_agent_internal_event: type and the fields of the sub-agent's own event\n"
                 "    planning_started: goal\n"
                 "    planning_completed: plan\n"
                 "    tool_execution_started: tool_id, tool_name, args\n"
                 "    tool_execution_completed: tool_id, tool_name, result, exit_code, "
                 "duration_ms\n"
                 "    control_signal_received: signal\n"
                 "    control_signal_applied: signal, success, error (when it failed)\n"
                 "    external_task_pending: task_id, lane, command_type, payload, timeout_ms\n"
                 "    external_task_completed: task_id, success\n"
                 "    sub_agent_completed: success, output, duration_ms, token_usage (when "
                 "known)\n\n"
                 "sub_agent_completed is a sub-agent's last event. A state in\n"
                 "sub_agent_state_changed is \"Initializing\", \"Running\", \"Paused\" or\n"
                 "\"Cancelled\", or {\"Completed\": {\"output\": str, \"success\": bool}} or\n"
                 "{\"Error\": {\"message\": str}}; a signal is {\"type\": \"pause\"} (or\n"
                 "\"resume\", \"cancel\", ...)."));
  cls.def("__repr__", [](const Self&) { return "SubAgentEventStream(...)"; });
  finish_class(cls, false);
}

// Binds read-only access to a stored snapshot. No engine call and no engine lock is involved, so
// reading it costs little and cannot block on a running sub-agent, but the values are as old as
// the call that produced them.
KELVRA_PY_CLASS(SubAgentInfo) {
  using Self = PySubAgentInfo;
  auto cls = make_class<Self>(m, "SubAgentInfo", nullptr,
                              "SubAgent information with metadata and current activity.");
  def_readonly(cls, "id", [](const Self& s) { return py::cast(s.info.id); });
  def_readonly(cls, "agent_type", [](const Self& s) { return py::cast(s.info.agent_type); });
  def_readonly(cls, "description", [](const Self& s) { return py::cast(s.info.description); });
  def_readonly(cls, "state", [](const Self& s) { return py::cast(s.info.state); });
  // Goes through to_py because the value is optional: a sub-agent without a parent reads as None.
  def_readonly(cls, "parent_id", [](const Self& s) { return to_py(s.info.parent_id); });
  def_readonly(cls, "created_at", [](const Self& s) { return py::cast(s.info.created_at); });
  def_readonly(cls, "updated_at", [](const Self& s) { return py::cast(s.info.updated_at); });
  // Builds a new SubAgentActivity on each read, so two reads give equal contents but not the same
  // Python object. A snapshot without an activity gives None.
  def_readonly(cls, "current_activity", [](const Self& s) -> py::object {
    if (!s.info.current_activity) return py::none();
    return make_activity(*s.info.current_activity);
  });
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    // The id, type and state are written raw, without debug_quote, unlike the texts in the repr of
    // SubAgentConfig and AgentSlot.
    return "SubAgentInfo(id=" + s.info.id + ", type=" + s.info.agent_type +
           ", state=" + s.info.state + ")";
  });
  finish_class(cls, false);
}

// Binds the read-only view of an activity, reached through SubAgentInfo.current_activity or the
// tuples of get_active_activities.
KELVRA_PY_CLASS(SubAgentActivity) {
  using Self = PySubAgentActivity;
  auto cls = make_class<Self>(m, "SubAgentActivity", nullptr, "SubAgent activity type.");
  def_readonly(
      cls, "activity_type", [](const Self& s) { return py::cast(s.activity_type); },
      "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control).");
  def_readonly(
      cls, "data", [](const Self& s) { return to_py(s.data); },
      "Get activity data (JSON string for tool args, etc.).");
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    // Shows the type alone; `data` is left out, as it can be a long piece of JSON text.
    return "SubAgentActivity(type=" + s.activity_type + ")";
  });
  finish_class(cls, false);
}

}  // namespace kelvra::py
