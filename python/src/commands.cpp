// Session.register_command and list_commands, with the adapter that makes a Python callable a
// slash command; schedule_task, list_scheduled_tasks and cancel_scheduled_task over the
// session's scheduler; register_agent_dir, which adds agent types to the live session.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/commands/commands.hpp"
#include "core/scheduler/scheduler.hpp"
#include "python/src/callable.hpp"
#include "python/src/callbacks.hpp"

namespace kelvra::py {
namespace {

using core::commands::CommandContext;
using core::commands::CommandOutput;

// Builds a new dict for each call, so a handler may change it without touching the engine's
// context. Needs the interpreter lock; execute calls it inside its try block, so a failed
// conversion ends as an error reply.
py::dict context_dict(const CommandContext& ctx) {
  py::dict out;
  out["session_id"] = py::str(ctx.session_id);
  // A path may hold bytes that are not UTF-8. lossy_str puts U+FFFD in their place, where a strict
  // conversion would fail the whole command.
  out["workspace"] = lossy_str(ctx.workspace);
  out["model"] = py::str(ctx.model);
  out["history_len"] = py::int_(ctx.history_len);
  out["total_tokens"] = py::int_(ctx.total_tokens);
  out["total_cost"] = py::float_(ctx.total_cost);
  out["tool_names"] = to_py_list(ctx.tool_names);
  return out;
}

// Holds the name and description as C++ strings, so the engine can read them without the
// interpreter lock; only execute enters Python. The handler's reference is tied to the session's
// set of references and can be empty while the command still exists.
class PySlashCommand final : public core::commands::SlashCommand {
 public:
  PySlashCommand(std::string name, std::string description, py::object handler,
                 std::shared_ptr<PyRefSet> owner)
      : name_(std::move(name)),
        description_(std::move(description)),
        handler_(std::move(handler), std::move(owner)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }

  // Failures inside the try block come back as reply text starting with "Command error:", so a
  // faulty handler does not throw into the engine.
  CommandOutput execute(std::string_view args, const CommandContext& ctx) override {
    // Declared before the Python objects below, so it is destroyed after them and they are
    // released while the thread is still in the interpreter. If entry is refused, the method
    // returns before touching Python.
    PythonEntry python;
    if (!python.entered()) return CommandOutput::reply("Command error: the interpreter is gone");
    release_dropped_refs();
    if (!handler_.get()) return CommandOutput::reply("Command error: the handler was released");
    try {
      // The view need not end in a null byte, so its size is passed along with its data.
      py::object result = handler_.get()(py::str(args.data(), args.size()), context_dict(ctx));
      // Only a str is accepted; str() is not applied to other results. With no argument name the
      // message has no "argument '...'" prefix: a handler that returns None gives "Command error:
      // TypeError: 'NoneType' object cannot be converted to 'str'".
      return CommandOutput::reply(arg_str(result, nullptr));
    } catch (py::error_already_set& e) {
      // Takes in every Python exception the handler raises, those derived straight from
      // BaseException included, and a reply with a lone surrogate, which has no UTF-8 form. It
      // must stand before the std::exception clause, which would catch these too.
      return CommandOutput::reply("Command error: " + exception_text(e));
    } catch (const py::type_error& e) {
      // The conversion of a result that is not a str.
      return CommandOutput::reply(std::string("Command error: TypeError: ") + e.what());
    } catch (const std::exception& e) {
      return CommandOutput::reply(std::string("Command error: ") + e.what());
    }
  }

 private:
  std::string name_;
  std::string description_;
  PyRef handler_;
};

// A snapshot: the dict does not follow the task afterwards, and next_fire_in_secs counts from when
// the task was listed.
py::dict task_dict(const core::scheduler::ScheduledTaskInfo& task) {
  py::dict out;
  out["id"] = py::str(task.id);
  out["prompt"] = lossy_str(task.prompt);
  out["interval_secs"] = py::int_(task.interval_secs);
  out["recurring"] = py::bool_(task.recurring);
  out["fire_count"] = py::int_(task.fire_count);
  out["next_fire_in_secs"] = py::int_(task.next_fire_in_secs);
  return out;
}

}  // namespace

// The lambdas take plain handles and convert them with the arg_ helpers, so that errors name the
// argument: schedule_task(5, 60) raises TypeError "argument 'prompt': 'int' object cannot be
// converted to 'str'".
void define_command_methods(py::class_<PySession>& cls) {
  cls.def(
      "register_command",
      [](const PySession& self, py::handle name, py::handle description, py::handle handler) {
        // The conversions come first, so a name or description of the wrong type raises with
        // nothing registered. Borrowing takes a new reference, which keeps the handler alive after
        // the caller drops its own.
        auto command = std::make_shared<PySlashCommand>(
            arg_str(name, "name"), arg_str(description, "description"),
            py::reinterpret_borrow<py::object>(handler), self.refs);
        session_of(self)->register_command(std::move(command));
        release_dropped_refs();
      },
      py::arg("name"), py::arg("description"), py::arg("handler"),
      method_doc("register_command", "(self, name, description, handler)",
                 "Register a custom slash command with a Python callback.\n\n"
                 "Args:\n"
                 "    name: The command's name, without the leading \"/\"; a command of the\n"
                 "        same name (a built-in one too) is replaced.\n"
                 "    description: Shown by list_commands and /help.\n"
                 "    handler: Callable taking (args: str, context: dict) and returning the\n"
                 "        reply text. The context holds session_id, workspace, model,\n"
                 "        history_len, total_tokens, total_cost and tool_names."));

  cls.def(
      "list_commands",
      [](const PySession& self) {
        py::list out;
        for (const auto& info : session_of(self)->command_registry()->list_full()) {
          py::dict row;
          row["name"] = py::str(info.name);
          row["description"] = py::str(info.description);
          // An absent usage becomes None, so the key is present in each row.
          row["usage"] = to_py(info.usage);
          out.append(std::move(row));
        }
        return out;
      },
      method_doc("list_commands", "(self)",
                 "List all registered slash commands.\n\n"
                 "Returns one dict {\"name\", \"description\", \"usage\"} per command, sorted by "
                 "name."));

  cls.def(
      "schedule_task",
      [](const PySession& self, py::handle prompt, py::handle interval_secs) {
        std::string text = arg_str(prompt, "prompt");
        // Accepts an int or an object with __index__: 60.0 raises TypeError, while -1 and 2**64
        // raise OverflowError. The duration's count is signed, so without the clamp below a value
        // such as 2**63 would turn negative in the cast.
        std::uint64_t secs = arg_u64(interval_secs, "interval_secs");
        // Beyond the duration's range the scheduler refuses it as too large, as it does any
        // interval whose fire time it cannot represent.
        const auto interval =
            secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count())
                ? std::chrono::seconds::max()
                : std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
        auto created =
            session_of(self)->cron_scheduler()->create_task(std::move(text), interval, true);
        // A refusal by the scheduler becomes a Python exception here; only a created task returns
        // an id.
        return py::str(value_or_raise(std::move(created), ""));
      },
      py::arg("prompt"), py::arg("interval_secs"),
      method_doc("schedule_task", "(self, prompt, interval_secs)",
                 "Schedule a recurring prompt to fire at a given interval.\n\n"
                 "A prompt that has come due runs, as a `send` of its own, right after the\n"
                 "session's next `send` ends; a stream runs none, so while a host only\n"
                 "streams, due prompts wait. Returns the task id."));

  cls.def(
      "list_scheduled_tasks",
      [](const PySession& self) {
        py::list out;
        for (const auto& task : session_of(self)->cron_scheduler()->list_tasks()) {
          out.append(task_dict(task));
        }
        return out;
      },
      method_doc("list_scheduled_tasks", "(self)",
                 "List all active scheduled tasks for this session.\n\n"
                 "Returns one dict {\"id\", \"prompt\", \"interval_secs\", \"recurring\", "
                 "\"fire_count\", \"next_fire_in_secs\"} per task, sorted by id."));

  cls.def(
      "cancel_scheduled_task",
      [](const PySession& self, py::handle task_id) {
        std::string id = arg_str(task_id, "task_id");
        return session_of(self)->cron_scheduler()->cancel_task(id);
      },
      py::arg("task_id"),
      method_doc("cancel_scheduled_task", "(self, task_id)",
                 "Cancel a scheduled task by ID.\n\n"
                 "Returns True when the task existed."));

  cls.def(
      "register_agent_dir",
      [](const PySession& self, py::handle path) {
        // Only a str will do: a pathlib.Path raises TypeError, since arg_str does not call
        // __fspath__. The conversion needs the interpreter lock, so it comes before the lock is
        // released.
        std::string dir = arg_str(path, "path");
        // This shared pointer keeps the session alive while the lock is released, when another
        // Python thread may drop its own hold on it. It is fetched first because self belongs to a
        // Python object.
        std::shared_ptr<core::agent_api::AgentSession> session = session_of(self);
        size_t loaded = 0;
        {
          // Reading the directory touches the disk only: other Python threads run meanwhile.
          GilReleased released;
          // Only C++ values may be used in this block, as the thread does not hold the interpreter
          // lock.
          loaded = session->register_agent_dir(dir);
        }
        // The block's end has taken the lock back, which making the Python int needs. If the
        // interpreter has begun to exit by then, the thread sleeps for good in GilReleased's
        // destructor and never gets here.
        return loaded;
      },
      py::arg("path"),
      method_doc("register_agent_dir", "(self, path)",
                 "Dynamically register agents from a directory with the live session.\n\n"
                 "Each agent definition file of the directory (not its subdirectories) is\n"
                 "registered under its name, replacing an agent type of the same name; the\n"
                 "task, parallel_task and run_team tools can run it at once. Files that do\n"
                 "not read are skipped, and a directory that cannot be read gives 0.\n\n"
                 "Returns the number of agent definitions registered."));
}

}  // namespace kelvra::py
