/*
 * Exposes one session's settings to Python as a mutable record, and lets the rest of the module
 * take a consistent copy of it. The helpers each bind one shape of member, and the class
 * definition combines them with an accessor for the member concerned. Setters written out here
 * convert the Python argument first and take the exclusive borrow only for the write, so a failed
 * conversion leaves the record as it was. The settings are only stored here; no session is
 * touched.
 */
#include "python/src/session_options.hpp"

#include <string>

#include "python/src/queue_config.hpp"

namespace kelvra::py {

// The return value is built before `borrow` is destroyed, so the whole copy is made under it.
// Strings, lists and inline skills become the copy's own: an add_persona on the original
// afterwards does not reach it.
PySessionOptions copy_session_options(const PySessionOptions& options) {
  SharedBorrow borrow(options);
  return options;
}

namespace {

using Self = PySessionOptions;

// A field holding any Python object, or none: the very object assigned is read back.
template <typename Field>
void def_object(py::class_<Self>& cls, const char* name, Field field, const char* doc) {
  // `field` is called with a const record in the getter and a mutable one in the setter, so it
  // must accept both and return a reference, as KELVRA_FIELD does; with a value returned, the swap
  // below would have no member to write to.
  def_property(
      cls, name,
      [field](const Self& s) -> py::object {
        const std::optional<py::object>& value = field(s);
        return value ? *value : py::object(py::none());
      },
      [field](Self& s, py::handle value) {
        std::optional<py::object> stored;
        // None leaves `stored` empty, so assigning None clears the member. Any other object is
        // kept without a type check here, whatever type the property's doc names.
        if (!value.is_none()) stored = py::reinterpret_borrow<py::object>(value);
        // The object replaced is let go after the borrow ends: its finaliser may read these
        // options.
        {
          ExclusiveBorrow borrow(s);
          // After the swap `stored` holds the previous object; a plain assignment could destroy it
          // right here, inside the borrow.
          std::swap(field(s), stored);
        }
      },
      doc);
}

// A number kept at 32-bit precision, or none.
template <typename Field>
void def_float(py::class_<Self>& cls, const char* name, Field field, const char* doc) {
  def_property(
      cls, name,
      [field](const Self& s) -> py::object {
        const std::optional<float>& value = field(s);
        // Widening to double shows the rounding done on assignment: 0.7 reads back as
        // 0.699999988079071, while 0.5 comes back exactly.
        return value ? py::object(py::float_(static_cast<double>(*value))) : py::object(py::none());
      },
      [field](Self& s, py::handle value) {
        std::optional<float> stored;
        // None skips the conversion and clears the member.
        if (!value.is_none()) stored = static_cast<float>(arg_number(value, "value"));
        ExclusiveBorrow borrow(s);
        field(s) = stored;
      },
      doc);
}

// Binds one method that appends an inline skill of a fixed kind. The lambda keeps the `kind`
// pointer itself, not a copy of its text, so callers must pass text that lives as long as the
// bound method, such as a string literal.
void def_add_skill(py::class_<Self>& cls, const char* method, const char* kind, const char* doc) {
  cls.def(
      method,
      [kind](Self& self, py::handle name, py::handle content) {
        std::string skill_name = arg_str(name, "name");
        std::string skill_content = arg_str(content, "content");
        ExclusiveBorrow borrow(self);
        // Entries are appended in call order without looking for an equal name: adding "a" twice
        // gives two entries. The order matters for personas, where the last one registered is
        // meant to win.
        self.inline_skills.push_back({std::move(skill_name), kind, std::move(skill_content)});
      },
      py::arg("name"), py::arg("content"), method_doc(method, "(self, name, content)", doc));
}

// NOLINTNEXTLINE(bugprone-macro-parentheses): a member name cannot be parenthesised
#define KELVRA_FIELD(member) [](auto& s) -> auto& { return s.member; }

}  // namespace

KELVRA_PY_CLASS(SessionOptions) {
  auto cls = make_class<Self>(m, "SessionOptions", "()", "Per-session configuration options.");
  cls.def(py::init([] { return Self(); }), method_doc("__init__", "(self)", nullptr));

  def_field(cls, "model", KELVRA_FIELD(model), "value",
            "Override the default model (format: \"provider/model\", e.g. \"openai/gpt-4o\").\n\n"
            "The format is checked when a session is opened with these options.");
  def_field(cls, "builtin_skills", KELVRA_FIELD(builtin_skills), "value",
            "Enable built-in skills.");
  def_field(cls, "skill_dirs", KELVRA_FIELD(skill_dirs), "value",
            "Extra directories to scan for skill files.");
  def_field(cls, "agent_dirs", KELVRA_FIELD(agent_dirs), "value",
            "Extra directories to scan for agent files.");
  // The record holds this as an engine-side value, not as a Python object like the stores below.
  def_copied<PySessionQueueConfig>(cls, "queue_config", KELVRA_FIELD(queue_config), "value",
                                   "SessionQueueConfig",
                                   "Optional queue configuration for lane-based tool execution.");
  def_field(cls, "auto_compact", KELVRA_FIELD(auto_compact), "value",
            "Enable auto-compaction when context window fills up.");
  def_float(cls, "auto_compact_threshold", KELVRA_FIELD(auto_compact_threshold),
            "Context usage share (0.0-1.0) that triggers auto-compaction.");
  def_object(cls, "memory_store", KELVRA_FIELD(memory_store),
             "Long-term memory store (a FileMemoryStore).");
  def_object(cls, "session_store", KELVRA_FIELD(session_store),
             "Session persistence store (a FileSessionStore or a MemorySessionStore).");
  def_object(cls, "security_provider", KELVRA_FIELD(security_provider),
             "Security provider; a DefaultSecurityProvider enables taint tracking\n"
             "and output sanitisation.");
  def_object(cls, "document_parser_registry", KELVRA_FIELD(document_parser_registry),
             "Document parser registry; a DocumentParserRegistry replaces the\n"
             "built-in parser registry of document-aware tools.");
  // Written out because the member is a vector of objects, with an empty list rather than None for
  // nothing set. The getter builds a new list on each read, so `options.plugins.append(p)` changes
  // only that temporary list; to add a plugin, a host assigns a whole list.
  def_property(
      cls, "plugins",
      [](const Self& s) -> py::object {
        py::list out(s.plugins.size());
        for (std::size_t i = 0; i < s.plugins.size(); ++i) out[i] = s.plugins[i];
        return out;
      },
      [](Self& s, py::handle value) {
        std::vector<py::object> plugins = arg_object_list(value, "value");
        ExclusiveBorrow borrow(s);
        // `plugins` is declared before `borrow` and so destroyed after it: the old objects swapped
        // into it are let go once the borrow has ended, and a finaliser that reads these options
        // does not meet it.
        s.plugins.swap(plugins);
      },
      "Plugins to mount onto the session (for example SkillPlugin).");
  def_field(cls, "role", KELVRA_FIELD(role), "value",
            "Custom role or identity, placed before the core system prompt.");
  def_field(cls, "guidelines", KELVRA_FIELD(guidelines), "value",
            "Coding guidelines appended after the core system prompt.");
  def_field(cls, "response_style", KELVRA_FIELD(response_style), "value",
            "Replaces the default response-format section of the system prompt.");
  def_field(cls, "extra", KELVRA_FIELD(extra), "value",
            "Freeform extra instructions appended at the end.");
  def_field(cls, "max_tool_rounds", KELVRA_FIELD(max_tool_rounds), "value",
            "Maximum number of tool-call rounds for this session.");
  def_field(cls, "planning", KELVRA_FIELD(planning), "value",
            "Enable planning mode (default: False).");
  def_field(cls, "goal_tracking", KELVRA_FIELD(goal_tracking), "value",
            "Enable goal tracking (default: False).");
  def_field(cls, "max_parse_retries", KELVRA_FIELD(max_parse_retries), "value",
            "Consecutive tool-argument parse errors before the run aborts (default: 2).");
  def_field(cls, "tool_timeout_ms", KELVRA_FIELD(tool_timeout_ms), "value",
            "Per-tool execution timeout in milliseconds.");
  def_field(cls, "circuit_breaker_threshold", KELVRA_FIELD(circuit_breaker_threshold), "value",
            "Consecutive LLM API failures before the run aborts (default: 3).");
  // The member is optional because 0 is a meaningful limit: unset leaves the default in force,
  // while 0 allows no background process.
  def_field(cls, "max_background_processes", KELVRA_FIELD(max_background_processes), "value",
            "Most live processes the session's commands may leave running in the background, "
            "all together (default: 256; 0: none). When they pass it, they are ended and the "
            "next bash result says why.");
  def_float(cls, "temperature", KELVRA_FIELD(temperature),
            "Sampling temperature. Only applied when ``model`` is also set.");
  def_field(cls, "thinking_budget", KELVRA_FIELD(thinking_budget), "value",
            "Extended-thinking token budget. Only applied when ``model`` is also set.");
  // Optional where `planning` is a plain flag: the default here is True, so unset must stay
  // distinct from an explicit False.
  def_field(cls, "continuation_enabled", KELVRA_FIELD(continuation_enabled), "value",
            "Inject a continuation message when the model stops early (default: True).");
  def_field(cls, "max_continuation_turns", KELVRA_FIELD(max_continuation_turns), "value",
            "Maximum continuation injections per execution (default: 3).");
  def_field(cls, "session_id", KELVRA_FIELD(session_id), "value",
            "Session ID (auto-generated if not set). Set to save and resume sessions by name.");
  def_field(cls, "auto_save", KELVRA_FIELD(auto_save), "value",
            "Save the session to its store after each `send` (default: False).\n\n"
            "Without it a session is saved only by `Session.save`. A streamed run saves\n"
            "nothing: it does not write the session's history.");
  def_object(cls, "tovrin_transport", KELVRA_FIELD(tovrin_transport),
             "TOVRIN transport configuration for external agent supervision.");

  def_add_skill(cls, "add_instruction", "instruction",
                "Register an instruction skill programmatically.\n\n"
                "Args:\n"
                "    name: The skill's name.\n"
                "    content: The skill's instructions (markdown).");
  def_add_skill(cls, "add_persona", "persona",
                "Register a persona skill programmatically.\n\n"
                "A persona replaces the default role section of the system prompt; when\n"
                "several are registered, the last one wins.\n\n"
                "Args:\n"
                "    name: The persona's name.\n"
                "    content: The persona text (markdown).");

  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    // Python objects are shown only by presence, so their own __repr__ does not run while the
    // borrow is held. After one add_instruction and one add_persona on new options, the text ends
    // in "inline_skills=2)".
    return "SessionOptions(model=" + option_text(s.model, debug_quote) +
           ", builtin_skills=" + flag_text(s.builtin_skills) +
           ", queue_config=" + presence_text(s.queue_config.has_value()) +
           ", auto_compact=" + flag_text(s.auto_compact) +
           ", memory_store=" + presence_text(s.memory_store.has_value()) +
           ", session_store=" + presence_text(s.session_store.has_value()) +
           ", security_provider=" + presence_text(s.security_provider.has_value()) +
           ", document_parser_registry=" + presence_text(s.document_parser_registry.has_value()) +
           ", inline_skills=" + std::to_string(s.inline_skills.size()) + ")";
  });
  finish_class(cls, true);
}

#undef KELVRA_FIELD

}  // namespace kelvra::py
