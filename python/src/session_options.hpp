// SessionOptions: the settings a host collects for one session before opening it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/queue/config.hpp"
#include "python/src/common.hpp"

namespace kelvra::py {

// A skill given inline through add_instruction or add_persona.
struct InlineSkill {
  std::string name;
  std::string kind;  // "instruction" or "persona"
  std::string content;
};

// The options record. Its Python object references (stores, provider, registry, plugins,
// transport) are shared, not copied, by a copy of the record; copying or destroying one needs the
// interpreter lock.
struct PySessionOptions : Borrowable {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<core::queue::SessionQueueConfig> queue_config;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  std::optional<py::object> memory_store;
  std::optional<py::object> session_store;
  std::optional<py::object> security_provider;
  std::optional<py::object> document_parser_registry;
  std::vector<py::object> plugins;
  std::optional<std::string> role;
  std::optional<std::string> guidelines;
  std::optional<std::string> response_style;
  std::optional<std::string> extra;
  std::optional<std::uint64_t> max_tool_rounds;
  bool planning = false;
  bool goal_tracking = false;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<std::uint64_t> max_background_processes;
  std::optional<float> temperature;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<std::uint32_t> max_continuation_turns;
  std::optional<std::string> session_id;
  bool auto_save = false;
  std::optional<py::object> tovrin_transport;
  std::vector<InlineSkill> inline_skills;
};

// A copy of the options under a shared borrow, as a session takes it when it is opened.
PySessionOptions copy_session_options(const PySessionOptions& options);

}  // namespace kelvra::py
