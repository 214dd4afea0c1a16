// Agent teams from Python: team settings, the shared task board and its task snapshots, teams
// under construction, the runners that bind members to sessions and run the team loop, and the
// results of a run.
#include "python/src/teams.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent_api/team_member.hpp"
#include "core/agent_teams/team.hpp"
#include "core/permissions/policy.hpp"
#include "core/tools/own_files.hpp"
#include "platform/files.hpp"
#include "python/src/session.hpp"

namespace kelvra::py {

namespace teams = core::agent_teams;

// Builds a fresh registry and loads the folders into it one by one, through a file reader tied to
// the workspace and permission checker. An empty `dirs` skips the loop, so the caller gets the
// registry just as `create()` made it, not null.
std::shared_ptr<core::subagent::AgentRegistry> registry_from_dirs(
    const std::vector<std::string>& dirs, const std::filesystem::path& workspace,
    std::shared_ptr<core::permissions::PermissionChecker> checker) {
  auto registry = core::subagent::AgentRegistry::create();
  const core::tools::OwnFiles files(workspace, std::move(checker));
  const std::vector<std::filesystem::path> folders(dirs.begin(), dirs.end());
  // The paths go through `distinct_folders` first, so that a folder named twice by the caller is
  // not loaded twice.
  for (const std::filesystem::path& dir : platform::distinct_folders(folders)) {
    registry->load_dir(dir, files.reader());
  }
  return registry;
}

// Copies the shared pointer out while the borrow is held. The borrow ends on return, yet the
// result keeps the engine's agent alive, so callers can go on using it without touching the Python
// object again.
std::shared_ptr<core::agent_api::Agent> agent_argument(py::handle value, const char* arg) {
  const PyAgent& given = arg_instance<PyAgent>(value, arg, "Agent");
  SharedBorrow borrow(given);
  return given.agent;
}

// None and an empty list come out alike, as no folders; anything else must pass as a list of
// strings.
std::vector<std::string> dirs_argument(py::handle value, const char* arg) {
  if (value.is_none()) return {};
  return arg_str_list(value, arg);
}

namespace {

// Holds its settings by value. The Team constructor copies them, so changing a TeamConfig
// afterwards does not reach a team already built from it.
struct PyTeamConfig : Borrowable {
  teams::TeamConfig config;
};

// Owns a copy of the task. Later changes on the board do not show here; callers fetch the task
// again to see them.
struct PyTeamTask : Borrowable {
  teams::TeamTask task;
};

// Shares ownership of a live board, unlike the task snapshots, so a board taken from a Team or a
// runner stays valid after that object is gone.
struct PyTeamTaskBoard : Borrowable {
  std::shared_ptr<teams::TeamTaskBoard> board;
};

struct PyTeamRunResult : Borrowable {
  teams::TeamRunResult result;
};

// A team under construction, until a runner takes it.
struct TeamCore {
  // Guards `team`, which goes from full to empty once and is not refilled. Methods must test it
  // and use it under the same lock, or a runner could take the team in between.
  std::mutex mu;
  std::optional<teams::AgentTeam> team;
  // Settings whose member channels would have no slot: the team exists, but takes no member.
  bool refuses_members = false;
};

// The wrapper holds a shared core, so a call can copy the pointer, end its borrow and work on the
// core under the core's own lock.
struct PyTeam : Borrowable {
  std::shared_ptr<TeamCore> core;
};

struct RunnerCore {
  // Guards the use of `runner`, and is held for the whole of a run. `with_agent` needs no lock to
  // read, since it is set before the runner object is handed to Python and does not change
  // afterwards.
  std::mutex mu;
  std::unique_ptr<teams::TeamRunner> runner;
  bool with_agent = false;  // made by create(agent, ...): members can be added by agent name
};

struct PyTeamRunner : Borrowable {
  std::shared_ptr<RunnerCore> core;
};

// Raised by add_member and task_board. The other Team methods answer for a consumed team without
// raising: remove_member gives False, member_count gives 0 and the repr reads "Team(consumed)".
constexpr const char* kConsumed = "Team has been consumed by a TeamRunner";

// Returns a copy of the shared pointer, made under a brief borrow. The core then outlives the call
// even if the Python object is dropped, and no borrow is held while the caller waits for a lock or
// runs a team.
template <typename T>
auto core_of(const T& self) {
  SharedBorrow borrow(self);
  return self.core;
}

// The runner's lock. A run holds it for as long as it runs and its members may call back into
// Python, so a caller that finds it taken waits with the interpreter lock released.
std::unique_lock<std::mutex> lock_runner(RunnerCore& core) {
  // A free lock is taken at once without giving up the interpreter lock; the costlier path below
  // is for contention.
  std::unique_lock lock(core.mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Must come before the wait. An engine thread blocked here could be one that the running team
    // needs in order to finish, and the lock is not freed until the run ends.
    internal::refuse_blocking_on_engine_thread();
    // Without this, the run could not call back into Python and would never finish, leaving both
    // sides stuck. The interpreter lock is taken again at the end of this block, with the runner's
    // lock already held; that cannot deadlock with other callers here, as they too let go of the
    // interpreter lock before waiting.
    GilReleased released;
    lock.lock();
  }
  return lock;
}

py::object task_object(teams::TeamTask task) {
  PyTeamTask out;
  out.task = std::move(task);
  return py::cast(std::move(out));
}

// Copies each task into its own Python object, so the list is independent of the vector it came
// from. An empty vector gives an empty list, not None.
py::list task_list(const std::vector<teams::TeamTask>& tasks) {
  py::list out;
  for (const auto& task : tasks) out.append(task_object(task));
  return out;
}

py::object board_object(std::shared_ptr<teams::TeamTaskBoard> board) {
  PyTeamTaskBoard out;
  out.board = std::move(board);
  return py::cast(std::move(out));
}

// Does for boards what `core_of` does for cores: the borrow covers the pointer copy and has ended
// before the board is called.
std::shared_ptr<teams::TeamTaskBoard> board_of(const PyTeamTaskBoard& self) {
  SharedBorrow borrow(self);
  return self.board;
}

// Compares against `task_status_name`, the same function that fills `TeamTask.status`, so a status
// read from a task can be passed straight back to by_status. The match is exact: "done" is found,
// "Done" is not. A new status has to be added to this list, and to the error text in by_status, to
// be accepted.
std::optional<teams::TaskStatus> parse_status(std::string_view text) {
  for (auto status :
       {teams::TaskStatus::kOpen, teams::TaskStatus::kInProgress, teams::TaskStatus::kInReview,
        teams::TaskStatus::kDone, teams::TaskStatus::kRejected}) {
    if (teams::task_status_name(status) == text) return status;
  }
  return std::nullopt;
}

// Parses a member's place in the team, which is unrelated to the `role` prompt slot of add_lead
// and its siblings. Text that does not parse raises ValueError with the text quoted, before the
// caller has taken any lock.
teams::TeamRole role_argument(py::handle role) {
  std::string text = arg_str(role, "role");
  auto parsed = teams::parse_team_role(text);
  if (!parsed) {
    throw py::value_error("Invalid role '" + text + "'. Expected: lead, worker, reviewer");
  }
  return *parsed;
}

// The keyword overrides of a member added from the default context; none when all are omitted.
std::optional<teams::TeamMemberOptions> member_options(py::handle workspace, py::handle model,
                                                       py::handle role, py::handle guidelines,
                                                       py::handle response_style, py::handle extra,
                                                       py::handle max_tool_rounds) {
  // Presence is what counts, not the value. With `extra` alone, `any_slot` is true and the options
  // carry a slot record with one entry filled; with `max_tool_rounds` alone, `any_slot` is false
  // and `prompt_slots` stays unset, but the options are still returned.
  teams::TeamMemberOptions options;
  options.workspace = arg_opt_str(workspace, "workspace");
  options.model = arg_opt_str(model, "model");
  core::prompts::SystemPromptSlots slots;
  slots.role = arg_opt_str(role, "role");
  slots.guidelines = arg_opt_str(guidelines, "guidelines");
  slots.response_style = arg_opt_str(response_style, "response_style");
  slots.extra = arg_opt_str(extra, "extra");
  options.max_tool_rounds = arg_opt_u64(max_tool_rounds, "max_tool_rounds");
  // Worked out before `slots` is moved from, because the test for "nothing given" below needs it
  // again.
  const bool any_slot = slots.role || slots.guidelines || slots.response_style || slots.extra;
  if (any_slot) options.prompt_slots = std::move(slots);
  if (!options.workspace && !options.model && !any_slot && !options.max_tool_rounds) {
    return std::nullopt;
  }
  return options;
}

using AddMember = core::error::CodeResult<void> (teams::TeamRunner::*)(
    std::string_view, const std::optional<teams::TeamMemberOptions>&);

// Registers one of the three add methods; they share this body and differ in the engine method
// `add` points to. The lambda captures that pointer by value, as it is called long after
// registration has returned.
void def_add_member(py::class_<PyTeamRunner>& cls, const char* name, AddMember add,
                    const char* doc) {
  cls.def(
      name,
      [add](const PyTeamRunner& self, py::handle agent_name, py::handle workspace, py::handle model,
            py::handle role, py::handle guidelines, py::handle response_style, py::handle extra,
            py::handle max_tool_rounds) {
        // Arguments are converted before the runner's lock is sought, so a bad one raises straight
        // away instead of after waiting for a run to end.
        std::string agent = arg_str(agent_name, "agent_name");
        auto options = member_options(workspace, model, role, guidelines, response_style, extra,
                                      max_tool_rounds);
        auto core = core_of(self);
        // A runner built from a Team has no agent or registry to look the name up in, so it is
        // turned away here; its members are attached with bind_session or bind_agent.
        if (!core->with_agent) {
          throw std::runtime_error(
              "no default agent context: make the runner with TeamRunner.create(agent, "
              "workspace)");
        }
        // Called for its effect, with the result dropped, ahead of the lock. bind_agent does the
        // same before it opens a session, while bind_session, which is given an existing session,
        // does not.
        get_runtime();
        auto lock = lock_runner(*core);
        value_or_raise(((*core->runner).*add)(agent, options), "");
      },
      py::arg("agent_name"), py::kw_only(), py::arg("workspace") = py::none(),
      py::arg("model") = py::none(), py::arg("role") = py::none(),
      py::arg("guidelines") = py::none(), py::arg("response_style") = py::none(),
      py::arg("extra") = py::none(), py::arg("max_tool_rounds") = py::none(),
      method_doc(name,
                 "(self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
                 "response_style=None, extra=None, max_tool_rounds=None)",
                 doc));
}

// The shared tail of the three add methods' docstrings. It describes the keywords declared in
// `def_add_member`, so the two have to change together.
const std::string kAddDoc =
    "\n\nArgs:\n"
    "    agent_name: The agent definition's name.\n"
    "    workspace: The member's workspace (default: the runner's).\n"
    "    model: Model override \"provider/model\" (default: the definition's, then the\n"
    "        agent's).\n"
    "    role: Custom role or identity prompt slot.\n"
    "    guidelines: Custom coding guidelines prompt slot.\n"
    "    response_style: Custom response style prompt slot.\n"
    "    extra: Extra instructions prompt slot (default: the definition's prompt).\n"
    "    max_tool_rounds: Tool-round limit (default: the definition's step limit, then the\n"
    "        agent's configuration).";

}  // namespace

// Takes the result by value and moves it into the wrapper, so the Python object owns its tasks and
// does not depend on the runner that produced them.
py::object make_team_run_result(teams::TeamRunResult result) {
  PyTeamRunResult out;
  out.result = std::move(result);
  return py::cast(std::move(out));
}

KELVRA_PY_CLASS(TeamConfig) {
  using Self = PyTeamConfig;
  // The defaults are written out here, in the `py::arg` values and in the `__init__` signature
  // text. Only the `py::arg` values take effect; the other two are documentation and must be kept
  // in step by hand.
  auto cls = make_class<Self>(
      m, "TeamConfig", "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)",
      "Team configuration.\n\n"
      "Args:\n"
      "    max_tasks: Maximum number of tasks on the board.\n"
      "    channel_buffer: Slots of each member's message channel.\n"
      "    max_rounds: Most rounds of a team run.\n"
      "    poll_interval_ms: Interval at which waiting workers and the reviewer poll the board.");
  cls.def(py::init([](py::handle max_tasks, py::handle channel_buffer, py::handle max_rounds,
                      py::handle poll_interval_ms) {
            Self self;
            // The fields are converted one by one with the argument's name passed along. No lower
            // limit is applied at this point: a `channel_buffer` of 0 is stored as it is and dealt
            // with when a Team is built.
            self.config.max_tasks = arg_u64(max_tasks, "max_tasks");
            self.config.channel_buffer = arg_u64(channel_buffer, "channel_buffer");
            self.config.max_rounds = arg_u64(max_rounds, "max_rounds");
            self.config.poll_interval_ms = arg_u64(poll_interval_ms, "poll_interval_ms");
            return self;
          }),
          py::arg("max_tasks") = 50, py::arg("channel_buffer") = 128, py::arg("max_rounds") = 10,
          py::arg("poll_interval_ms") = 200,
          method_doc("__init__",
                     "(self, max_tasks=50, channel_buffer=128, max_rounds=10, "
                     "poll_interval_ms=200)",
                     nullptr));
  // The accessor returns a reference to the field itself and takes its object as `auto&`, so the
  // same lambda can serve for reading and for assignment.
  def_field(cls, "max_tasks", [](auto& s) -> auto& { return s.config.max_tasks; }, "value");
  def_field(
      cls, "channel_buffer", [](auto& s) -> auto& { return s.config.channel_buffer; }, "value");
  def_field(cls, "max_rounds", [](auto& s) -> auto& { return s.config.max_rounds; }, "value");
  def_field(
      cls, "poll_interval_ms", [](auto& s) -> auto& { return s.config.poll_interval_ms; }, "value");
  // Shows three of the four settings, leaving out `channel_buffer`. The defaults print as
  // TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200).
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    return "TeamConfig(max_tasks=" + std::to_string(s.config.max_tasks) +
           ", max_rounds=" + std::to_string(s.config.max_rounds) +
           ", poll_interval_ms=" + std::to_string(s.config.poll_interval_ms) + ")";
  });
  finish_class(cls, true);
}

// Has no constructor for Python: tasks come from board queries and run results by way of
// `task_object`. Its fields are read-only because a write would change the copy and not the board.
KELVRA_PY_CLASS(TeamTask) {
  using Self = PyTeamTask;
  auto cls =
      make_class<Self>(m, "TeamTask", nullptr, "A task on the team board (read-only snapshot).");
  def_readonly(cls, "id", [](const Self& s) { return py::cast(s.task.id); });
  def_readonly(cls, "description", [](const Self& s) { return py::cast(s.task.description); });
  def_readonly(cls, "posted_by", [](const Self& s) { return py::cast(s.task.posted_by); });
  // May be absent, as may `result` below, so both go through `to_py` rather than a plain cast.
  def_readonly(cls, "assigned_to", [](const Self& s) { return to_py(s.task.assigned_to); });
  def_readonly(
      cls, "status",
      [](const Self& s) { return py::cast(std::string(teams::task_status_name(s.task.status))); },
      "Task status: \"open\", \"in_progress\", \"in_review\", \"done\" or \"rejected\".");
  def_readonly(cls, "result", [](const Self& s) { return to_py(s.task.result); });
  def_readonly(cls, "created_at", [](const Self& s) { return py::cast(s.task.created_at); });
  def_readonly(cls, "updated_at", [](const Self& s) { return py::cast(s.task.updated_at); });
  // The description is cut at a limit of 60 and then quoted, in that order, so the cut cannot
  // split an escape or drop the closing quote.
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    return "TeamTask(id='" + s.task.id + "', status='" +
           std::string(teams::task_status_name(s.task.status)) +
           "', description=" + debug_quote(cut_text(s.task.description, 60)) + ")";
  });
  finish_class(cls, false);
}

KELVRA_PY_CLASS(TeamRunResult) {
  using Self = PyTeamRunResult;
  auto cls = make_class<Self>(m, "TeamRunResult", nullptr,
                              "Result returned by `TeamRunner.run_until_done()`.");
  // Builds a new list at each read. Appending to it from Python leaves the result unchanged, and
  // code that loops over it repeatedly does better to keep the list in a variable.
  def_readonly(cls, "done_tasks", [](const Self& s) { return task_list(s.result.done_tasks); });
  def_readonly(cls, "rejected_tasks",
               [](const Self& s) { return task_list(s.result.rejected_tasks); });
  def_readonly(cls, "rounds", [](const Self& s) { return py::cast(s.result.rounds); });
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    return "TeamRunResult(done=" + std::to_string(s.result.done_tasks.size()) +
           ", rejected=" + std::to_string(s.result.rejected_tasks.size()) +
           ", rounds=" + std::to_string(s.result.rounds) + ")";
  });
  finish_class(cls, false);
}

// A thin layer over the engine's board: arguments are converted, the board is fetched with
// `board_of` and the answer is turned into Python values. None of these methods takes the runner's
// lock, so a board object obtained beforehand can be queried while a run is going on.
KELVRA_PY_CLASS(TeamTaskBoard) {
  using Self = PyTeamTaskBoard;
  auto cls =
      make_class<Self>(m, "TeamTaskBoard", nullptr, "Shared task board for team coordination.");
  cls.def(
      "post",
      [](const Self& self, py::handle description, py::handle posted_by, py::handle assign_to) {
        std::string text = arg_str(description, "description");
        std::string poster = arg_str(posted_by, "posted_by");
        auto assignee = arg_opt_str(assign_to, "assign_to");
        return to_py(board_of(self)->post(std::move(text), std::move(poster), assignee));
      },
      py::arg("description"), py::arg("posted_by"), py::arg("assign_to") = py::none(),
      method_doc("post", "(self, description, posted_by, assign_to=None)",
                 "Post a new task. Returns the task ID, or None if the board is full."));
  // The returned task is a snapshot taken at the claim. To report on it, pass its `id` to
  // `complete`; the snapshot itself does not change. None means there was nothing to claim.
  cls.def(
      "claim",
      [](const Self& self, py::handle member_id) -> py::object {
        auto task = board_of(self)->claim(arg_str(member_id, "member_id"));
        if (!task) return py::none();
        return task_object(std::move(*task));
      },
      py::arg("member_id"),
      method_doc("claim", "(self, member_id)",
                 "Claim the next open or rejected task for a member."));
  cls.def(
      "complete",
      [](const Self& self, py::handle task_id, py::handle result) {
        std::string id = arg_str(task_id, "task_id");
        return board_of(self)->complete(id, arg_str(result, "result"));
      },
      py::arg("task_id"), py::arg("result"),
      method_doc("complete", "(self, task_id, result)",
                 "Mark a task as complete with a result. Returns True if found."));
  cls.def(
      "approve",
      [](const Self& self, py::handle task_id) {
        return board_of(self)->approve(arg_str(task_id, "task_id"));
      },
      py::arg("task_id"),
      method_doc("approve", "(self, task_id)",
                 "Approve a task (reviewer action). Returns True if found in InReview state."));
  cls.def(
      "reject",
      [](const Self& self, py::handle task_id) {
        return board_of(self)->reject(arg_str(task_id, "task_id"));
      },
      py::arg("task_id"),
      method_doc("reject", "(self, task_id)",
                 "Reject a task back to the workers (reviewer action). Returns True if found in\n"
                 "InReview state; the task loses its assignee and can be claimed again."));
  cls.def(
      "get",
      [](const Self& self, py::handle task_id) -> py::object {
        auto task = board_of(self)->get(arg_str(task_id, "task_id"));
        if (!task) return py::none();
        return task_object(std::move(*task));
      },
      py::arg("task_id"), method_doc("get", "(self, task_id)", "Get a task by ID."));
  // An unknown status raises ValueError rather than giving an empty list, so a misspelt name
  // cannot be mistaken for a status that no task has.
  cls.def(
      "by_status",
      [](const Self& self, py::handle status) {
        std::string text = arg_str(status, "status");
        auto parsed = parse_status(text);
        if (!parsed) {
          throw py::value_error("Invalid task status '" + text +
                                "'. Expected: open, in_progress, in_review, done, rejected");
        }
        return task_list(board_of(self)->by_status(*parsed));
      },
      py::arg("status"),
      method_doc("by_status", "(self, status)", "Get all tasks with a given status string."));
  cls.def(
      "by_assignee",
      [](const Self& self, py::handle member_id) {
        return task_list(board_of(self)->by_assignee(arg_str(member_id, "member_id")));
      },
      py::arg("member_id"),
      method_doc("by_assignee", "(self, member_id)", "Get all tasks assigned to a member."));
  // The tuple is positional, in the order of the list in `parse_status`. Python callers unpack it
  // by place, so a new count in the middle would shift their values without an error.
  cls.def(
      "stats",
      [](const Self& self) {
        auto s = board_of(self)->stats();
        return py::make_tuple(s.open, s.in_progress, s.in_review, s.done, s.rejected);
      },
      method_doc("stats", "(self)",
                 "Summary stats as (open, in_progress, in_review, done, rejected)."));
  // Python also uses the length for truth when a class has no `__bool__`, so an empty board tests
  // false; callers checking for a board at all should compare with None.
  cls.def("__len__", [](const Self& self) { return board_of(self)->len(); });
  cls.def("__repr__", [](const Self& self) {
    auto board = board_of(self);
    auto s = board->stats();
    return "TeamTaskBoard(total=" + std::to_string(board->len()) +
           ", open=" + std::to_string(s.open) + ", in_progress=" + std::to_string(s.in_progress) +
           ", in_review=" + std::to_string(s.in_review) + ", done=" + std::to_string(s.done) +
           ", rejected=" + std::to_string(s.rejected) + ")";
  });
  finish_class(cls, false);
}

// A Team is in one of two states: under construction, with its members still open to change, or
// consumed, once a TeamRunner has moved the engine's team out. There is no way back to the first.
KELVRA_PY_CLASS(Team) {
  using Self = PyTeam;
  auto cls = make_class<Self>(m, "Team", "(name, config=None)", "Multi-agent team coordinator.");
  cls.def(py::init([](py::handle name, py::handle config) {
            std::string team_name = arg_str(name, "name");
            teams::TeamConfig settings;
            if (!config.is_none())
              settings = record_of<PyTeamConfig>(config, "config", "TeamConfig");
            auto core = std::make_shared<TeamCore>();
            // Zero is accepted without an error here and remembered in the flag. The engine is
            // given 1 in its place, so with channel_buffer=0 the team is created, its board works
            // and member_count is 0, and the first add_member raises.
            if (settings.channel_buffer == 0) {
              // The team keeps its other settings; adding a member is refused.
              core->refuses_members = true;
              settings.channel_buffer = 1;
            }
            // A failed creation raises before any Python object exists, so every Team starts out
            // with `team` filled.
            core->team = value_or_raise(teams::AgentTeam::create(team_name, settings), "");
            Self self;
            self.core = std::move(core);
            return self;
          }),
          py::arg("name"), py::arg("config") = py::none(),
          method_doc("__init__", "(self, name, config=None)", nullptr));
  cls.def(
      "add_member",
      [](const Self& self, py::handle member_id, py::handle role) {
        std::string id = arg_str(member_id, "member_id");
        teams::TeamRole parsed = role_argument(role);
        auto core = core_of(self);
        std::lock_guard lock(core->mu);
        // Checked ahead of the buffer setting, so a consumed team reports that it is consumed even
        // if it would have refused members anyway.
        if (!core->team) throw std::runtime_error(kConsumed);
        if (core->refuses_members) throw std::runtime_error("channel_buffer must be at least 1");
        core->team->add_member(id, parsed);
      },
      py::arg("member_id"), py::arg("role"),
      method_doc("add_member", "(self, member_id, role)",
                 "Add a member to the team.\n\n"
                 "Args:\n"
                 "    member_id: The member's id.\n"
                 "    role: \"lead\", \"worker\" or \"reviewer\"."));
  cls.def(
      "remove_member",
      [](const Self& self, py::handle member_id) {
        std::string id = arg_str(member_id, "member_id");
        auto core = core_of(self);
        std::lock_guard lock(core->mu);
        // A consumed team has no members left to find, so the answer is False, the same as for an
        // unknown id.
        return core->team ? core->team->remove_member(id) : false;
      },
      py::arg("member_id"),
      method_doc("remove_member", "(self, member_id)",
                 "Remove a member from the team. Returns True if the member was found."));
  cls.def(
      "member_count",
      [](const Self& self) -> std::size_t {
        auto core = core_of(self);
        std::lock_guard lock(core->mu);
        return core->team ? core->team->member_count() : 0;
      },
      method_doc("member_count", "(self)", "Number of registered members."));
  cls.def(
      "task_board",
      [](const Self& self) {
        auto core = core_of(self);
        std::lock_guard lock(core->mu);
        if (!core->team) throw std::runtime_error(kConsumed);
        return board_object(core->team->task_board());
      },
      method_doc("task_board", "(self)",
                 "Get the shared task board (can be used to inspect tasks after creation)."));
  cls.def("__repr__", [](const Self& self) {
    auto core = core_of(self);
    std::lock_guard lock(core->mu);
    if (!core->team) return std::string("Team(consumed)");
    return "Team(name='" + core->team->name() +
           "', members=" + std::to_string(core->team->member_count()) + ")";
  });
  finish_class(cls, true);
}

// There are two ways in. The constructor takes over a Team, whose members are then bound one by
// one; `create` makes its own team and keeps an agent, workspace and registry for adding members
// by name. bind_session and bind_agent do not check which way was used.
KELVRA_PY_CLASS(TeamRunner) {
  using Self = PyTeamRunner;
  auto cls = make_class<Self>(
      m, "TeamRunner", "(team)",
      "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
      "Build it from a Team and bind each member with bind_session or bind_agent, or\n"
      "create it with a default agent context and add members with add_lead, add_worker\n"
      "and add_reviewer; then call run_until_done.");
  cls.def(py::init([](py::handle team) {
            const PyTeam& given = arg_instance<PyTeam>(team, "team", "Team");
            auto team_core = core_of(given);
            // The swap with an empty optional is what marks the Team as consumed. Moving from
            // `team` instead would leave it engaged, holding a moved-from team, and later calls
            // would take it for a live one. Under the lock, of two runners built from one Team at
            // the same time just one gets it and the other finds `taken` empty.
            std::optional<teams::AgentTeam> taken;
            {
              std::lock_guard lock(team_core->mu);
              taken.swap(team_core->team);
            }
            if (!taken) {
              throw std::runtime_error("Team has already been consumed by another TeamRunner");
            }
            Self self;
            self.core = std::make_shared<RunnerCore>();
            self.core->runner = std::make_unique<teams::TeamRunner>(std::move(*taken));
            return self;
          }),
          py::arg("team"), method_doc("__init__", "(self, team)", nullptr));
  cls.def_static(
      "create",
      [](py::handle agent, py::handle workspace, py::handle agent_dirs) {
        auto engine = agent_argument(agent, "agent");
        std::string path = arg_str(workspace, "workspace");
        std::vector<std::string> dirs = dirs_argument(agent_dirs, "agent_dirs");
        // The team has a fixed name and default settings, as `create` takes no TeamConfig. For
        // other limits, build a Team with a config and pass it to the constructor.
        auto team = value_or_raise(teams::AgentTeam::create("team", {}), "");
        Self self;
        self.core = std::make_shared<RunnerCore>();
        // The agent, path and team are moved in and the registry is handed over as a shared
        // pointer, so the runner holds what it needs to open sessions in later add calls.
        // Evaluation order among these arguments does not matter, as none reads what another moves
        // from.
        self.core->runner = std::make_unique<teams::TeamRunner>(teams::TeamRunner::with_agent(
            std::move(team), core::agent_api::member_session_opener(std::move(engine)),
            std::move(path), registry_from_dirs(dirs)));
        self.core->with_agent = true;
        return self;
      },
      py::arg("agent"), py::arg("workspace"), py::arg("agent_dirs") = py::none(),
      method_doc("create", "(agent, workspace, agent_dirs=None)",
                 "Create a runner with a default agent context.\n\n"
                 "Args:\n"
                 "    agent: The Agent whose sessions the members run.\n"
                 "    workspace: The workspace shared by all members.\n"
                 "    agent_dirs: Directories to scan for agent definition files."));
  // The joined docstring is a temporary that lives until this call returns. That is long enough,
  // because pybind11 makes its own copy of a function's docstring.
  def_add_member(cls, "add_lead", &teams::TeamRunner::add_lead,
                 (std::string("Add a Lead member bound to the named agent definition.\n\n"
                              "The member id is \"lead\".") +
                  kAddDoc)
                     .c_str());
  def_add_member(cls, "add_worker", &teams::TeamRunner::add_worker,
                 (std::string("Add a Worker member bound to the named agent definition.\n\n"
                              "Members are named \"worker-1\", \"worker-2\", ...") +
                  kAddDoc)
                     .c_str());
  def_add_member(cls, "add_reviewer", &teams::TeamRunner::add_reviewer,
                 (std::string("Add a Reviewer member bound to the named agent definition.\n\n"
                              "The member id is \"reviewer\".") +
                  kAddDoc)
                     .c_str());
  cls.def(
      "bind_session",
      [](const Self& self, py::handle member_id, py::handle session) {
        std::string id = arg_str(member_id, "member_id");
        // The session is resolved before the runner's lock is taken. The executor made below wraps
        // that same session, so the member's prompts and the caller's own sends share one
        // conversation.
        auto engine = session_of(arg_instance<PySession>(session, "session", "Session"));
        auto core = core_of(self);
        auto lock = lock_runner(*core);
        value_or_raise(core->runner->bind_session(
                           id, std::make_shared<core::agent_api::SessionMemberExecutor>(engine)),
                       "");
      },
      py::arg("member_id"), py::arg("session"),
      method_doc("bind_session", "(self, member_id, session)",
                 "Bind a `Session` to a team member.\n\n"
                 "The member's prompts run as sends of that session."));
  cls.def(
      "bind_agent",
      [](const Self& self, py::handle member_id, py::handle agent, py::handle workspace,
         py::handle agent_name, py::handle agent_dirs) {
        std::string id = arg_str(member_id, "member_id");
        auto engine = agent_argument(agent, "agent");
        std::string path = arg_str(workspace, "workspace");
        std::string name = arg_str(agent_name, "agent_name");
        std::vector<std::string> dirs = dirs_argument(agent_dirs, "agent_dirs");
        // Definition files are read before the lock is taken, so slow folders do not hold up other
        // users of the runner.
        auto registry = registry_from_dirs(dirs);
        auto opener = core::agent_api::member_session_opener(std::move(engine));
        auto core = core_of(self);
        get_runtime();
        auto lock = lock_runner(*core);
        // The opener and registry are passed by reference and go away when this call returns,
        // unlike in `create`, where the runner becomes an owner. They serve this one binding.
        value_or_raise(core->runner->bind_agent(id, *opener, path, name, *registry), "");
      },
      py::arg("member_id"), py::arg("agent"), py::arg("workspace"), py::arg("agent_name"),
      py::arg("agent_dirs") = py::none(),
      method_doc("bind_agent", "(self, member_id, agent, workspace, agent_name, agent_dirs=None)",
                 "Bind a team member to a named agent definition.\n\n"
                 "A session of that definition is created on the workspace and bound to the\n"
                 "member."));
  // Waits for the runner's lock, so during a run it does not return until the run is over. To
  // watch progress from another thread, fetch the board before calling run_until_done and query
  // that object.
  cls.def(
      "task_board",
      [](const Self& self) {
        auto core = core_of(self);
        auto lock = lock_runner(*core);
        return board_object(core->runner->team().task_board());
      },
      method_doc("task_board", "(self)", "Get the shared task board for inspection."));
  cls.def(
      "run_until_done",
      [](const Self& self, py::handle goal) {
        std::string text = arg_str(goal, "goal");
        auto core = core_of(self);
        // The callback captures `text` and `core` by reference, which holds because this frame
        // stays in place until the blocking call returns. The token is passed into the run so that
        // an interrupt can stop it.
        auto result = block_on_interruptible([&](const platform::CancellationToken& cancel) {
          // Taken inside the blocking call, so waiting behind an earlier run happens there too. It
          // is held until the run returns, which keeps bindings from changing midway and makes a
          // second run queue behind the first.
          std::lock_guard lock(core->mu);
          return core->runner->run_until_done(text, cancel);
        });
        // The callback has returned by now and the lock is free, so building the Python result or
        // raising the error does not hold up other callers.
        return make_team_run_result(value_or_raise(std::move(result), "Team execution failed: "));
      },
      py::arg("goal"),
      method_doc("run_until_done", "(self, goal)",
                 "Run the Lead \u2192 Worker \u2192 Reviewer workflow until all tasks are done.\n\n"
                 "The lead breaks the goal into tasks, workers claim and carry them out, and the\n"
                 "reviewer approves or rejects each result; rejected tasks go round again up to\n"
                 "the team's round limit."));
  // Reads nothing from the core and takes no lock, so printing a runner does not block while it is
  // running.
  cls.def("__repr__", [](const Self&) { return "TeamRunner(...)"; });
  finish_class(cls, true);
}

}  // namespace kelvra::py
