#include "python/src/options_conversion.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "core/plugin/plugin.hpp"
#include "core/prompts/prompts.hpp"
#include "core/skills/registry.hpp"
#include "core/skills/skill.hpp"
#include "core/store/session_store.hpp"
#include "core/tovrin/executor.hpp"
#include "python/src/holders.hpp"
#include "python/src/parser_config.hpp"

namespace kelvra::py {
namespace {

using core::agent_api::SessionOptions;

// One line on standard error, not through the logging facade: the host sees it whatever its
// logging setup.
void warn(const std::string& line) {
  std::string text = "kelvra-code: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The holder of `object` when it is an instance of the module's class Holder, else null. The
// fields are copied under the holder's shared borrow by the caller.
template <typename Holder>
const Holder* holder_of(const std::optional<py::object>& object) {
  if (!object || !py::isinstance<Holder>(*object)) return nullptr;
  return &object->cast<const Holder&>();
}
template <typename Holder>
const Holder* holder_of(const py::object& object) {
  if (!py::isinstance<Holder>(object)) return nullptr;
  return &object.cast<const Holder&>();
}

SessionOptions with_session_store(SessionOptions options, const std::optional<py::object>& store) {
  if (const auto* file = holder_of<PyFileSessionStore>(store)) {
    std::string dir;
    {
      SharedBorrow borrow(*file);
      dir = file->dir;
    }
    return std::move(options).with_file_session_store(dir);
  }
  if (holder_of<PyMemorySessionStore>(store)) {
    // A new, empty store for this session alone.
    return std::move(options).with_session_store(
        std::make_shared<core::store::MemorySessionStore>());
  }
  return options;
}

SessionOptions with_plugins(SessionOptions options, const std::vector<py::object>& plugins) {
  for (const py::object& object : plugins) {
    const auto* plugin = holder_of<PySkillPlugin>(object);
    if (!plugin) {
      warn("unknown plugin type — skipping");
      continue;
    }
    std::string name;
    std::vector<std::string> skills;
    {
      SharedBorrow borrow(*plugin);
      name = plugin->name;
      skills = plugin->skills;
    }
    // The texts are parsed when the session loads the plugin.
    options = std::move(options).with_plugin(
        std::make_shared<core::plugin::SkillPlugin>(std::move(name), "1.0.0", std::move(skills)));
  }
  return options;
}

// The inline skills join the registry that builtin_skills and skill_dirs filled, so that those
// stay; a later skill of a name replaces an earlier one.
SessionOptions with_inline_skills(SessionOptions options,
                                  const std::vector<InlineSkill>& inline_skills) {
  if (inline_skills.empty()) return options;
  std::shared_ptr<core::skills::SkillRegistry> registry =
      options.skill_registry ? options.skill_registry
                             : std::make_shared<core::skills::SkillRegistry>();
  for (const InlineSkill& entry : inline_skills) {
    std::string text =
        "---\nname: " + entry.name + "\nkind: " + entry.kind + "\n---\n" + entry.content;
    std::optional<core::skills::Skill> skill = core::skills::Skill::parse(text);
    if (!skill) {
      warn("failed to parse inline skill '" + entry.name + "' — skipping");
      continue;
    }
    registry->register_unchecked(std::make_shared<const core::skills::Skill>(std::move(*skill)));
  }
  return std::move(options).with_skill_registry(std::move(registry));
}

// The engine transport a transport object names; nullopt for an object of another class.
std::optional<tovrin::Transport> transport_of(const std::optional<py::object>& object) {
  auto bearer = [](const std::optional<std::string>& token) -> std::optional<tovrin::AuthConfig> {
    if (!token) return std::nullopt;
    return tovrin::AuthConfig{{tovrin::AuthMethod::BearerToken{*token}}};
  };
  if (const auto* stdio = holder_of<PyStdioTransport>(object)) {
    SharedBorrow borrow(*stdio);
    return tovrin::Transport{tovrin::Transport::Stdio{stdio->program, stdio->args}};
  }
  if (const auto* http = holder_of<PyHttpTransport>(object)) {
    SharedBorrow borrow(*http);
    return tovrin::Transport{tovrin::Transport::Http{http->url, bearer(http->auth_token)}};
  }
  if (const auto* socket = holder_of<PyWebSocketTransport>(object)) {
    SharedBorrow borrow(*socket);
    return tovrin::Transport{tovrin::Transport::WebSocket{socket->url, bearer(socket->auth_token)}};
  }
  if (const auto* unix_socket = holder_of<PyUnixSocketTransport>(object)) {
    SharedBorrow borrow(*unix_socket);
    return tovrin::Transport{tovrin::Transport::UnixSocket{unix_socket->path}};
  }
  return std::nullopt;
}

// The supervision executor for the options' transport: connected and handshaken here, so that a
// harness that cannot be reached or refuses never supervises the session, which then opens
// without supervision. The wait releases the interpreter lock: a host may serve its harness from
// another Python thread of the same process.
SessionOptions with_supervision(SessionOptions options, const std::optional<py::object>& object) {
  std::optional<tovrin::Transport> transport = transport_of(object);
  if (!transport) return options;
  std::string error;
  try {
    auto made =
        block_on([&] { return core::tovrin::TovrinHookExecutor::make(std::move(*transport)); });
    if (made.ok()) return std::move(options).with_hook_executor(std::move(made).value());
    error = made.error().display();
  } catch (const std::exception& e) {
    error = e.what();
  }
  warn("failed to create TOVRIN executor: " + error + " — continuing without TOVRIN");
  return options;
}

}  // namespace

SessionOptions build_core_session_options(PySessionOptions py_options) {
  SessionOptions options;
  if (py_options.model) options.model = py_options.model;
  if (py_options.builtin_skills) options = std::move(options).with_builtin_skills();
  for (const std::string& dir : py_options.skill_dirs) {
    options = std::move(options).with_skills_from_dir(dir);
  }
  for (const std::string& dir : py_options.agent_dirs) {
    options = std::move(options).with_agent_dir(dir);
  }
  if (py_options.queue_config) {
    options = std::move(options).with_queue_config(*py_options.queue_config);
  }
  if (py_options.auto_compact) options.auto_compact = true;
  if (py_options.auto_compact_threshold) {
    options = std::move(options).with_auto_compact_threshold(*py_options.auto_compact_threshold);
  }
  if (const auto* memory = holder_of<PyFileMemoryStore>(py_options.memory_store)) {
    SharedBorrow borrow(*memory);
    options.file_memory_dir = memory->dir;
  }
  options = with_session_store(std::move(options), py_options.session_store);
  if (holder_of<PyDefaultSecurityProvider>(py_options.security_provider)) {
    options = std::move(options).with_default_security();
  }
  // A DocumentParserRegistry gives the options a new handle to the very registry it holds
  // (shared, not copied); an object of another class is ignored.
  if (const auto* parsers =
          holder_of<PyDocumentParserRegistry>(py_options.document_parser_registry)) {
    options.document_parser_registry = parsers->registry;
  }
  options = with_plugins(std::move(options), py_options.plugins);
  if (py_options.role || py_options.guidelines || py_options.response_style || py_options.extra) {
    core::prompts::SystemPromptSlots slots;
    slots.role = py_options.role;
    slots.guidelines = py_options.guidelines;
    slots.response_style = py_options.response_style;
    slots.extra = py_options.extra;
    options = std::move(options).with_prompt_slots(std::move(slots));
  }
  options = with_inline_skills(std::move(options), py_options.inline_skills);
  if (py_options.max_tool_rounds) options.max_tool_rounds = py_options.max_tool_rounds;
  if (py_options.planning) options.planning = true;
  if (py_options.goal_tracking) options.goal_tracking = true;
  if (py_options.max_parse_retries) options.max_parse_retries = py_options.max_parse_retries;
  if (py_options.tool_timeout_ms) options.tool_timeout_ms = py_options.tool_timeout_ms;
  if (py_options.circuit_breaker_threshold) {
    options.circuit_breaker_threshold = py_options.circuit_breaker_threshold;
  }
  options.max_background_processes = py_options.max_background_processes;
  // Copied even without a model: the engine then warns and ignores them.
  if (py_options.temperature) options.temperature = py_options.temperature;
  if (py_options.thinking_budget) options.thinking_budget = py_options.thinking_budget;
  if (py_options.continuation_enabled)
    options.continuation_enabled = py_options.continuation_enabled;
  if (py_options.max_continuation_turns) {
    options.max_continuation_turns = py_options.max_continuation_turns;
  }
  if (py_options.session_id) options.session_id = py_options.session_id;
  if (py_options.auto_save) options.auto_save = true;
  return with_supervision(std::move(options), py_options.tovrin_transport);
}

}  // namespace kelvra::py
