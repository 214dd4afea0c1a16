// Agent: made from a configuration, it opens sessions on workspaces.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/agent_api/agent.hpp"
#include "core/agent_api/options.hpp"
#include "core/subagent/agent_definition.hpp"
#include "core/tools/own_files.hpp"
#include "platform/files.hpp"
#include "python/src/options_conversion.hpp"
#include "python/src/queue_config.hpp"
#include "python/src/session.hpp"
#include "python/src/session_options.hpp"
#include "python/src/teams.hpp"

namespace kelvra::py {
namespace {

using core::agent_api::SessionOptions;

// The keyword settings of Agent.session, converted before anything is built.
struct SessionKeywords {
  // An empty optional stands for a keyword that was not given, which keeps it apart from a given
  // False, zero or empty list.
  std::optional<std::string> model;
  std::optional<bool> builtin_skills;
  std::optional<std::vector<std::string>> skill_dirs;
  std::optional<std::vector<std::string>> agent_dirs;
  std::optional<core::queue::SessionQueueConfig> queue_config;
  std::optional<bool> permissive;
  std::optional<bool> planning;
  std::optional<bool> goal_tracking;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;

  // Asks whether a keyword was given, not what it holds: permissive=False alone already makes this
  // true, and the session then gets an options object built from the keywords. A new keyword has
  // to be added here too, or it would be ignored when it is the only one given.
  bool any() const {
    return model || builtin_skills || skill_dirs || agent_dirs || queue_config || permissive ||
           planning || goal_tracking || max_parse_retries || tool_timeout_ms ||
           circuit_breaker_threshold;
  }
};

// The keywords that also apply next to a SessionOptions object, in their order. A flag given as
// False never switches off what is on.
SessionOptions apply_overrides(SessionOptions options, const SessionKeywords& k) {
  // value_or(false) treats a missing flag and a False alike, so only True has an effect. With
  // planning already on in the options, planning=False leaves it on.
  if (k.permissive.value_or(false)) options = std::move(options).with_permissive_policy();
  if (k.planning.value_or(false)) options.planning = true;
  if (k.goal_tracking.value_or(false)) options.goal_tracking = true;
  // The numbers are tested for being given, not for their value, so a zero also replaces what the
  // options hold. When the keyword is missing, the value from the options stays.
  if (k.max_parse_retries) options.max_parse_retries = k.max_parse_retries;
  if (k.tool_timeout_ms) options.tool_timeout_ms = k.tool_timeout_ms;
  if (k.circuit_breaker_threshold) options.circuit_breaker_threshold = k.circuit_breaker_threshold;
  return options;
}

// Options from the keywords alone, in their order: builtin skills before the skill directories,
// so that the directories load into the registry holding the built-in skills.
// A skill folder in `workspace` has its files opened as the read tool opens a file.
SessionOptions options_from_keywords(const SessionKeywords& k, const std::string& workspace) {
  SessionOptions options;
  if (k.model) options.model = k.model;
  if (k.builtin_skills.value_or(false)) options = std::move(options).with_builtin_skills();
  // A missing list is treated as an empty one, so the loop below simply does nothing.
  const std::vector<std::string> given = k.skill_dirs.value_or(std::vector<std::string>{});
  // Made once, outside the loop, so that all skill directories are loaded with readers taken from
  // the same object, bound to this workspace.
  const core::tools::OwnFiles files(workspace, nullptr);
  for (const std::filesystem::path& dir :
       platform::distinct_folders(std::vector<std::filesystem::path>(given.begin(), given.end()))) {
    options = std::move(options).with_skills_from_dir(dir, files.reader());
  }
  for (const std::string& dir : k.agent_dirs.value_or(std::vector<std::string>{})) {
    options = std::move(options).with_agent_dir(dir);
  }
  if (k.queue_config) options = std::move(options).with_queue_config(*k.queue_config);
  // Applied last, so the limits and flags given as keywords go on top of whatever the steps before
  // have set. The path with a SessionOptions object uses the same function, which keeps the two in
  // step.
  return apply_overrides(std::move(options), k);
}

// `arg` is passed on so that an error about the list can name the keyword it came from.
std::optional<std::vector<std::string>> arg_opt_str_list(py::handle value, const char* arg) {
  return arg_optional(value, [arg](py::handle v) { return arg_str_list(v, arg); });
}

// A copy of the record of a SessionOptions argument (TypeError for anything else).
PySessionOptions options_argument(py::handle value, const char* arg) {
  // A copy is needed because the callers move the record into the engine's options; moving from
  // the Python object itself would empty it, and the user could not use it for a second session.
  return copy_session_options(arg_instance<PySessionOptions>(value, arg, "SessionOptions"));
}

std::shared_ptr<core::agent_api::Agent> agent_of(const PyAgent& self) {
  // The borrow covers only the copying of the pointer and ends on return. The caller's own
  // shared_ptr then keeps the engine's agent alive for the rest of the call, without holding on to
  // the Python object.
  SharedBorrow borrow(self);
  return self.agent;
}

}  // namespace

// A Python host has no way to confirm a call; the model (and through it the user) is told what
// lets tools run instead.
constexpr const char* kConfirmationHint =
    "A Python host lets tools run by opening the session with permissive=True (every tool "
    "allowed), or with Agent.session_for_agent and an agent type whose permissions allow this "
    "tool; sub-agents and team slots take permissive=True with permissive_deny=[...] for the "
    "tools to refuse. To ask its user before a call, a host allows the tool and registers a "
    "pre_tool_use hook (a confirmer) that blocks what the user refuses.";

// The methods that open sessions share one order: convert all arguments, take the agent with
// agent_of, call get_runtime, build the engine's options, then call the engine and wrap its
// result. Keeping the conversions first means that a wrong argument raises before any store or
// queue has been created.
KELVRA_PY_CLASS(Agent) {
  auto cls = make_class<PyAgent>(
      m, "Agent", nullptr,
      "AI coding agent. Create with `Agent.create()`, then call `agent.session()`.");

  cls.def_static(
      "create",
      [](py::handle config_source) {
        // Converted to a std::string first, so that the function given to block_on touches no
        // Python object.
        std::string source = arg_str(config_source, "config_source");
        // The hint is handed over here, once, when the agent is made; the methods that open
        // sessions do not pass it again.
        auto agent =
            block_on([&] { return core::agent_api::Agent::create(source, kConfirmationHint); });
        PyAgent out;
        // A failure becomes a Python exception at this point, so a PyAgent is never returned
        // without an agent inside.
        out.agent = value_or_raise(std::move(agent), "Failed to create agent: ");
        return py::cast(std::move(out));
      },
      py::arg("config_source"),
      method_doc("create", "(config_source)",
                 "Create an Agent from a config file path or inline HCL string.\n\n"
                 "Args:\n"
                 "    config_source: Path to a .hcl file, or an inline HCL string."));

  cls.def(
      "session",
      [](const PyAgent& self, py::handle workspace, py::handle options, py::handle model,
         py::handle builtin_skills, py::handle skill_dirs, py::handle agent_dirs,
         py::handle queue_config, py::handle permissive, py::handle planning,
         py::handle goal_tracking, py::handle max_parse_retries, py::handle tool_timeout_ms,
         py::handle circuit_breaker_threshold) {
        std::string path = arg_str(workspace, "workspace");
        // All keywords are converted even when `options` is given and some of them will be
        // ignored, so a value of the wrong type raises in either case.
        SessionKeywords k;
        k.model = arg_opt_str(model, "model");
        k.builtin_skills = arg_opt_flag(builtin_skills, "builtin_skills");
        k.skill_dirs = arg_opt_str_list(skill_dirs, "skill_dirs");
        k.agent_dirs = arg_opt_str_list(agent_dirs, "agent_dirs");
        k.permissive = arg_opt_flag(permissive, "permissive");
        k.planning = arg_opt_flag(planning, "planning");
        k.goal_tracking = arg_opt_flag(goal_tracking, "goal_tracking");
        k.max_parse_retries = arg_opt_u32(max_parse_retries, "max_parse_retries");
        k.tool_timeout_ms = arg_opt_u64(tool_timeout_ms, "tool_timeout_ms");
        k.circuit_breaker_threshold =
            arg_opt_u32(circuit_breaker_threshold, "circuit_breaker_threshold");
        // Only a SessionQueueConfig record is accepted here. It is turned into the engine's own
        // type at once, so the keywords hold no reference to the Python object.
        k.queue_config = arg_optional(queue_config, [](py::handle v) {
          return record_of<PySessionQueueConfig>(v, "queue_config", "SessionQueueConfig");
        });
        std::optional<PySessionOptions> given;
        // None means that no options were given; anything else has to be a SessionOptions, or
        // options_argument raises a TypeError.
        if (!options.is_none()) given = options_argument(options, "options");
        // Taken only after the last conversion, so a call with a bad argument never gets as far as
        // borrowing the agent.
        auto agent = agent_of(self);
        // The conversion and the assembly create stores and queues on the shared runtime; the
        // lock stays held.
        get_runtime();
        // Stays empty when neither options nor any keyword was given, which lets the engine tell a
        // plain call from one with an options object full of defaults.
        std::optional<SessionOptions> engine_options;
        if (given) {
          // The options object wins over the keywords that describe the session's content. In
          // session(ws, options=o, model="m", planning=True) the session uses `o` with planning
          // switched on, and "m" is dropped.
          engine_options = apply_overrides(build_core_session_options(std::move(*given)), k);
        } else if (k.any()) {
          // The workspace path goes along because skill files are opened relative to its rules.
          engine_options = options_from_keywords(k, path);
        }
        auto session = agent->session(path, std::move(engine_options));
        // The prefix is empty, so no context is put in front of the engine's error text, unlike in
        // create and resume_session.
        return make_session_object(value_or_raise(std::move(session), ""));
      },
      py::arg("workspace"), py::arg("options") = py::none(), py::arg("model") = py::none(),
      py::arg("builtin_skills") = py::none(), py::arg("skill_dirs") = py::none(),
      py::arg("agent_dirs") = py::none(), py::arg("queue_config") = py::none(),
      py::arg("permissive") = py::none(), py::arg("planning") = py::none(),
      py::arg("goal_tracking") = py::none(), py::arg("max_parse_retries") = py::none(),
      py::arg("tool_timeout_ms") = py::none(), py::arg("circuit_breaker_threshold") = py::none(),
      method_doc(
          "session",
          "(self, workspace, options=None, model=None, builtin_skills=None, skill_dirs=None, "
          "agent_dirs=None, queue_config=None, permissive=None, planning=None, "
          "goal_tracking=None, max_parse_retries=None, tool_timeout_ms=None, "
          "circuit_breaker_threshold=None)",
          "Bind to a workspace directory, returning a Session.\n\n"
          "Args:\n"
          "    workspace: The workspace directory.\n"
          "    options: A SessionOptions with the session's settings; when given, model,\n"
          "        builtin_skills, skill_dirs, agent_dirs and queue_config are ignored.\n"
          "    model: Model override as \"provider/model\" (e.g. \"openai/gpt-4o\").\n"
          "    builtin_skills: Enable the built-in skills.\n"
          "    skill_dirs: Directories to scan for skill files.\n"
          "    agent_dirs: Directories to scan for agent files.\n"
          "    queue_config: A SessionQueueConfig for lane-based tool execution.\n"
          "    permissive: Allow all tools without confirmation.\n"
          "    planning: Enable planning mode.\n"
          "    goal_tracking: Enable goal tracking.\n"
          "    max_parse_retries: Consecutive parse errors before the run aborts.\n"
          "    tool_timeout_ms: Per-tool execution timeout in milliseconds.\n"
          "    circuit_breaker_threshold: LLM API failures before the run aborts."));

  cls.def(
      "resume_session",
      [](const PyAgent& self, py::handle session_id, py::handle options, py::handle permissive) {
        std::string id = arg_str(session_id, "session_id");
        // Options are required here, with no test for None: passing None raises a TypeError like
        // any other wrong type. The store to read from is named in them, so there is nothing to
        // resume without them.
        PySessionOptions given = options_argument(options, "options");
        // Only `permissive` is filled in. The other keywords stay unset, so apply_overrides
        // changes nothing else in the given options.
        SessionKeywords k;
        k.permissive = arg_opt_flag(permissive, "permissive");
        auto agent = agent_of(self);
        get_runtime();
        auto session = agent->resume_session(
            id, apply_overrides(build_core_session_options(std::move(given)), k));
        // "Failed to resume session" already says what a session error's own prefix would.
        if (!session && session.error().kind() == core::error::CodeErrorKind::Session) {
          throw std::runtime_error("Failed to resume session: " + session.error().message());
        }
        return make_session_object(
            value_or_raise(std::move(session), "Failed to resume session: "));
      },
      py::arg("session_id"), py::arg("options"), py::arg("permissive") = py::none(),
      method_doc("resume_session", "(self, session_id, options, permissive=None)",
                 "Resume a previously saved session by ID.\n\n"
                 "``options.session_store`` must point to the store in which the session was\n"
                 "saved, for example::\n\n"
                 "    opts = SessionOptions()\n"
                 "    opts.session_store = FileSessionStore(\"./sessions\")\n"
                 "    session = agent.resume_session(\"my-session\", opts, permissive=True)\n\n"
                 "The session comes back with its id, its workspace and its history as last\n"
                 "saved: by `Session.save`, or after each `send` when ``auto_save`` is set (a\n"
                 "stream saves nothing). A session that was never saved is not found.\n\n"
                 "Args:\n"
                 "    session_id: The id the session was saved under.\n"
                 "    options: A SessionOptions naming the store (and the session's settings).\n"
                 "    permissive: Allow all tools without confirmation, as for ``session``."));

  cls.def(
      "session_for_agent",
      [](const PyAgent& self, py::handle workspace, py::handle agent_name, py::handle agent_dirs,
         py::handle options) {
        std::string path = arg_str(workspace, "workspace");
        std::string name = arg_str(agent_name, "agent_name");
        // Without directories the list is empty, and the name is then looked up among the built-in
        // agents alone.
        std::vector<std::string> dirs =
            arg_opt_str_list(agent_dirs, "agent_dirs").value_or(std::vector<std::string>{});
        std::optional<PySessionOptions> given;
        if (!options.is_none()) given = options_argument(options, "options");
        auto agent = agent_of(self);
        get_runtime();
        std::optional<SessionOptions> engine_options;
        // Built before the registry, which needs the permission checker from these options.
        // Without options the checker is null. No keyword overrides apply in this method, so all
        // settings come from the options or from the agent's definition.
        if (given) engine_options = build_core_session_options(std::move(*given));
        // This registry serves the lookup alone: the session builds its own from its options. A
        // folder in the workspace has its files opened as the session's own would be.
        auto registry = registry_from_dirs(
            dirs, path, engine_options ? engine_options->permission_checker : nullptr);
        // Held by value, so the definition does not depend on the registry that it was looked up
        // in.
        std::optional<core::subagent::AgentDefinition> definition = registry->get(name);
        if (!definition) {
          // A recorded load failure for this name is preferred, since it tells the user why a
          // definition that does exist cannot be used. Only without one is the name reported as
          // not found.
          throw std::runtime_error(
              registry->load_failure(name).value_or("agent '" + name + "' not found"));
        }
        // The options are moved away here, so their permission checker has to be read before this
        // line, as the registry lookup does.
        auto session = agent->session_for_agent(path, *definition, std::move(engine_options));
        return make_session_object(value_or_raise(std::move(session), ""));
      },
      py::arg("workspace"), py::arg("agent_name"), py::arg("agent_dirs") = py::none(),
      py::arg("options") = py::none(),
      method_doc("session_for_agent",
                 "(self, workspace, agent_name, agent_dirs=None, options=None)",
                 "Create a session pre-configured from a named agent definition.\n\n"
                 "The agent is looked up by name among the built-in agents (explore, general,\n"
                 "plan, title, summary) and those defined by the files of ``agent_dirs``; the\n"
                 "session takes the agent's permissions, system prompt, model and step limit\n"
                 "wherever ``options`` leaves them unset.\n\n"
                 "Args:\n"
                 "    workspace: The workspace directory.\n"
                 "    agent_name: The agent definition's name, matched exactly.\n"
                 "    agent_dirs: Directories of agent definition files to read first.\n"
                 "    options: A SessionOptions with the session's settings."));

  cls.def(
      "refresh_mcp_tools",
      [](const PyAgent& self) {
        // The local pointer keeps the agent alive during the refresh, even if Python drops its
        // object meanwhile. Capturing it by reference is enough, because block_on returns only
        // after the work is done.
        auto agent = agent_of(self);
        block_on([&] { agent->refresh_mcp_tools(); });
      },
      method_doc("refresh_mcp_tools", "(self)",
                 "Re-fetch the tool definitions of all connected global MCP servers and update\n"
                 "the agent-level cache.\n\n"
                 "Sessions created after the call see the refreshed tool list; existing sessions\n"
                 "are unaffected."));

  // A fixed text that ignores the object, so it needs no borrow and shows nothing of the
  // configuration, which may hold keys.
  cls.def("__repr__", [](const PyAgent&) { return "Agent(...)"; });
  finish_class(cls, false);
}

}  // namespace kelvra::py
