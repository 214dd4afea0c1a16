// The Session methods over the session's lane queue: its load, metrics and dead letters, the
// handler of each lane, the tasks it hands to the host and their answers, and Python callables
// run in a lane as queued commands.
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/queue/command.hpp"
#include "core/queue/types.hpp"
#include "lane/dlq.hpp"
#include "lane/metrics.hpp"
#include "lane/queue.hpp"
#include "platform/json/containers.hpp"
#include "platform/json/json.hpp"
#include "python/src/callable.hpp"
#include "python/src/callbacks.hpp"
#include "python/src/queue_config.hpp"

namespace kelvra::py {
namespace {

using core::agent_api::AgentSession;
using platform::json::Value;

// What one call of a queued callable gave. A wrapper of its own, so that the blocking job's
// outcome stays apart from the failures of joining the job.
struct CallOutcome {
  platform::Result<Value> value;
};

// Calls the callable with no arguments and reads its return value through json.dumps. Runs on a
// blocking thread of the runtime, which takes the interpreter lock for the whole call.
CallOutcome call_queued(const PyRef& callable) {
  PythonEntry python;
  if (!python.entered()) {
    return {platform::Error("Python callable failed: the interpreter is shutting down")};
  }
  release_dropped_refs();
  // The callable runs as blocking work of its own, so it may wait on the engine again.
  BlockingAllowed allowed;
  py::object returned;
  if (!callable.get()) return {platform::Error("Python callable failed: it was released")};
  try {
    returned = callable.get()();
  } catch (py::error_already_set& e) {
    return {platform::Error("Python callable failed: " + exception_text(e))};
  }
  py::object json;
  try {
    json = py::module_::import("json");
  } catch (py::error_already_set& e) {
    return {platform::Error("Failed to import json: " + exception_text(e))};
  }
  py::object dumped;
  try {
    dumped = json.attr("dumps")(returned);
  } catch (py::error_already_set& e) {
    return {platform::Error("Failed to serialize result: " + exception_text(e))};
  }
  std::string text;
  try {
    text = dumped.cast<std::string>();
  } catch (const std::exception& e) {
    return {platform::Error(std::string("Failed to extract json string: ") + e.what())};
  }
  auto parsed = platform::json::parse(text);
  if (!parsed) return {platform::Error("Failed to parse json: " + parsed.error().message())};
  return {std::move(parsed).value()};
}

// A Python callable as a command of the lane queue. Any object is accepted; one that cannot be
// called fails when the queue runs it.
class PythonCommand final : public core::queue::SessionCommand {
 public:
  PythonCommand(py::object callable, std::shared_ptr<PyRefSet> owner)
      : callable_(std::make_shared<PyRef>(std::move(callable), std::move(owner))) {}

  platform::Result<Value> execute(const platform::CancellationToken& cancel) override {
    // The call goes to a blocking thread of its own: the lane's worker only waits for it, and
    // when the lane gives up on the run (its time-out) the callable runs on to its end there,
    // with its result dropped.
    auto job = get_runtime().spawn_blocking(
        [callable = callable_] { return call_queued(*callable); }, cancel);
    auto joined = job.join(cancel);
    if (!joined) return platform::Error("Task join error: " + joined.error().display());
    return std::move(joined).value().value;
  }

  std::string_view command_type() const override { return "python"; }

 private:
  std::shared_ptr<PyRef> callable_;
};

// Engine JSON through json.loads; a writer failure raises RuntimeError "Serialization error: ".
template <typename Write>
py::object loads_written(Write&& write) {
  std::string text;
  try {
    text = write();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Serialization error: ") + e.what());
  }
  return json_loads(text);
}

// The loaded value, which must be a `T` (a dict, a list).
template <typename T>
py::object require_loaded(py::object loaded, const char* expected) {
  if (!py::isinstance<T>(loaded)) {
    throw std::runtime_error(std::string("Unexpected result: expected ") + expected + ", got " +
                             std::string(py::str(py::type::of(loaded).attr("__name__"))));
  }
  return loaded;
}

// A metric's floating value as JSON: a float when finite, else the integer 0.
nlohmann::ordered_json metric_number(double value) {
  return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(0);
}

// The snapshot, keys in the order written, with every name in ascending byte order (the maps' own
// order), and the integer 0 for what is not a finite number, or for the extremes of a histogram
// without samples.
nlohmann::ordered_json metrics_json(const lane::MetricsSnapshot& snapshot) {
  nlohmann::ordered_json counters = nlohmann::ordered_json::object();
  for (const auto& [name, value] : snapshot.counters) counters[name] = value;
  nlohmann::ordered_json gauges = nlohmann::ordered_json::object();
  for (const auto& [name, value] : snapshot.gauges) gauges[name] = metric_number(value);
  nlohmann::ordered_json histograms = nlohmann::ordered_json::object();
  for (const auto& [name, h] : snapshot.histograms) {
    const bool empty = h.count == 0;
    histograms[name] = {{"count", h.count},
                        {"sum", metric_number(h.sum)},
                        {"min", empty ? nlohmann::ordered_json(0) : metric_number(h.min)},
                        {"max", empty ? nlohmann::ordered_json(0) : metric_number(h.max)},
                        {"mean", metric_number(h.mean)},
                        {"p50", metric_number(h.p50)},
                        {"p90", metric_number(h.p90)},
                        {"p95", metric_number(h.p95)},
                        {"p99", metric_number(h.p99)}};
  }
  return {{"counters", std::move(counters)},
          {"gauges", std::move(gauges)},
          {"histograms", std::move(histograms)}};
}

// The message of a reply that carries no result, or none for a result.
std::optional<std::string> reply_failure(const platform::RecvResult<lane::Outcome>& reply) {
  if (!reply.ok()) return std::string("receiver dropped: Channel closed");
  if (!*reply.value) {
    // "command failed" already says what a command error's own prefix would.
    const lane::LaneError& error = reply.value->error();
    return "command failed: " +
           (error.kind() == lane::LaneError::Kind::kCommandError ? error.text() : error.message());
  }
  return std::nullopt;
}

py::object reply_object(const Value& value) {
  return loads_written([&] { return platform::json::dump(value); });
}

std::vector<std::shared_ptr<core::queue::SessionCommand>> commands_of(
    const std::vector<py::object>& callables, const std::shared_ptr<PyRefSet>& owner) {
  std::vector<std::shared_ptr<core::queue::SessionCommand>> out;
  out.reserve(callables.size());
  for (const py::object& callable : callables)
    out.push_back(std::make_shared<PythonCommand>(callable, owner));
  return out;
}

// A method returning one of the queue's record lists as a list of dicts.
template <typename Record>
void def_record_list(py::class_<PySession>& cls, const char* name,
                     std::vector<Record> (AgentSession::*read)() const, const char* doc) {
  cls.def(
      name,
      [read](const PySession& self) {
        auto session = session_of(self);
        auto records = block_on([&] { return ((*session).*read)(); });
        return require_loaded<py::list>(
            loads_written([&] { return platform::json::to_text(records); }), "list");
      },
      doc);
}

}  // namespace

void define_queue_methods(py::class_<PySession>& cls) {
  cls.def(
      "has_queue",
      [](const PySession& self) { return py::bool_(session_of(self)->lane_queue() != nullptr); },
      method_doc("has_queue", "(self)", "Check if this session has a lane queue configured."));

  cls.def(
      "set_lane_handler",
      [](const PySession& self, py::handle lane, py::handle mode, py::handle timeout_ms) {
        const auto parsed_lane = parse_lane(arg_str(lane, "lane"));
        const auto parsed_mode = parse_handler_mode(arg_str(mode, "mode"));
        const std::uint64_t timeout = arg_u64(timeout_ms, "timeout_ms");
        auto session = session_of(self);
        block_on([&] {
          session->set_lane_handler(parsed_lane, core::queue::LaneHandlerConfig{
                                                     .mode = parsed_mode, .timeout_ms = timeout});
        });
      },
      py::arg("lane"), py::arg("mode") = py::str("internal"), py::arg("timeout_ms") = 60000,
      method_doc("set_lane_handler", "(self, lane, mode='internal', timeout_ms=60000)",
                 "Configure a lane's handler mode.\n\n"
                 "Args:\n"
                 "    lane: \"control\", \"query\", \"execute\" or \"generate\".\n"
                 "    mode: \"internal\" (the queue runs the commands), \"external\" (the host\n"
                 "        receives them as external tasks) or \"hybrid\" (both).\n"
                 "    timeout_ms: How long an external task waits for the host.\n\n"
                 "Applies to commands submitted afterwards; a session without a queue ignores "
                 "it."));

  cls.def(
      "queue_stats",
      [](const PySession& self) {
        auto session = session_of(self);
        auto stats = block_on([&] { return session->queue_stats(); });
        py::object loaded = require_loaded<py::dict>(
            loads_written([&] { return platform::json::to_text(stats); }), "dict");
        // Each lane is already the key of its entry.
        for (auto item : loaded["lanes"].cast<py::dict>()) {
          py::reinterpret_borrow<py::dict>(item.second).attr("pop")("lane", py::none());
        }
        return loaded;
      },
      method_doc("queue_stats", "(self)",
                 "Get queue statistics.\n\n"
                 "Returns {\"total_pending\", \"total_active\", \"external_pending\", \"lanes\"};\n"
                 "\"lanes\" maps each lane name to {\"pending\", \"active\", "
                 "\"max_concurrency\",\n"
                 "\"handler_mode\"}."));

  cls.def(
      "queue_metrics",
      [](const PySession& self) -> py::object {
        auto session = session_of(self);
        auto snapshot = block_on([&] { return session->queue_metrics(); });
        if (!snapshot) return py::none();
        return loads_written([&] { return metrics_json(*snapshot).dump(); });
      },
      method_doc("queue_metrics", "(self)",
                 "Get a detailed metrics snapshot from the queue.\n\n"
                 "Returns {\"counters\", \"gauges\", \"histograms\"}, or None when the session has "
                 "no\nqueue or its metrics are off."));

  def_record_list(cls, "dead_letters", &AgentSession::dead_letters,
                  method_doc("dead_letters", "(self)",
                             "Get dead letters from the queue's DLQ.\n\n"
                             "Returns one dict {\"command_id\", \"command_type\", \"lane_id\", "
                             "\"error\",\n\"attempts\", \"failed_at\"} per command that failed "
                             "for good."));
  def_record_list(cls, "pending_external_tasks", &AgentSession::pending_external_tasks,
                  method_doc("pending_external_tasks", "(self)",
                             "Get pending external tasks.\n\n"
                             "Returns one dict {\"task_id\", \"session_id\", \"lane\", "
                             "\"command_type\",\n\"payload\", \"timeout_ms\"} per task waiting "
                             "for the host."));

  cls.def(
      "complete_external_task",
      [](const PySession& self, py::handle task_id, py::handle success, py::handle result,
         py::handle error) {
        std::string id = arg_str(task_id, "task_id");
        const bool ok = arg_flag(success, "success");
        if (!result.is_none() && !PyDict_Check(result.ptr())) {
          raise_wrong_type(result, "result", "dict");
        }
        std::optional<std::string> message = arg_opt_str(error, "error");
        Value value = result.is_none() ? Value(nlohmann::json::object())
                                       : py_dict_to_json(result, "Invalid JSON: ");
        auto session = session_of(self);
        const bool completed = block_on([&] {
          return session->complete_external_task(
              id, core::queue::ExternalTaskResult{
                      .success = ok, .result = std::move(value), .error = std::move(message)});
        });
        return py::bool_(completed);
      },
      py::arg("task_id"), py::arg("success") = true, py::arg("result") = py::none(),
      py::arg("error") = py::none(),
      method_doc("complete_external_task", "(self, task_id, success=True, result=None, error=None)",
                 "Complete an external task by ID.\n\n"
                 "Args:\n"
                 "    task_id: The id from pending_external_tasks().\n"
                 "    success: Whether the task succeeded.\n"
                 "    result: The task's result as a dict (None gives {}).\n"
                 "    error: The failure text when success is False.\n\n"
                 "Returns False when no task of that id waits."));

  cls.def(
      "submit",
      [](const PySession& self, py::handle lane, py::handle callable) {
        const auto parsed = parse_lane(arg_str(lane, "lane"));
        std::shared_ptr<core::queue::SessionCommand> command = std::make_shared<PythonCommand>(
            py::reinterpret_borrow<py::object>(callable), self.refs);
        auto session = session_of(self);
        auto queued = block_on([&] { return session->submit(parsed, std::move(command)); });
        auto receiver = value_or_raise(std::move(queued), "submit failed: ");
        // Ctrl-C ends the wait; the command runs on, its result dropped.
        auto reply = block_on_interruptible(
            [&](const platform::CancellationToken& cancel) { return receiver.recv(cancel); });
        release_dropped_refs();
        if (auto failure = reply_failure(reply)) throw std::runtime_error(*failure);
        return reply_object(reply.value->value());
      },
      py::arg("lane"), py::arg("callable"),
      method_doc("submit", "(self, lane, callable)",
                 "Args:\n"
                 "    lane: \"control\", \"query\", \"execute\" or \"generate\".\n"
                 "    callable: Called with no arguments on a thread of the runtime; its\n"
                 "        return value passes through json.dumps and json.loads.\n\n"
                 "Returns:\n"
                 "    The callable's result, or what the host completed the external task\n"
                 "    with when the lane hands its commands out."));

  cls.def(
      "submit_batch",
      [](const PySession& self, py::handle lane, py::handle callables) {
        const auto parsed = parse_lane(arg_str(lane, "lane"));
        auto commands = commands_of(arg_object_list(callables, "callables"), self.refs);
        auto session = session_of(self);
        auto queued = block_on([&] { return session->submit_batch(parsed, std::move(commands)); });
        auto receivers = value_or_raise(std::move(queued), "submit_batch failed: ");
        std::vector<Value> values;
        std::optional<std::string> failure;
        block_on_interruptible([&](const platform::CancellationToken& cancel) {
          // In input order; the first failure (or Ctrl-C) ends the wait, and the commands still
          // queued run on with their results dropped.
          for (auto& receiver : receivers) {
            auto reply = receiver.recv(cancel);
            failure = reply_failure(reply);
            if (failure) return;
            values.push_back(std::move(reply.value->value()));
          }
        });
        receivers.clear();
        release_dropped_refs();
        if (failure) throw std::runtime_error(*failure);
        py::list out;
        for (const Value& value : values) out.append(reply_object(value));
        return out;
      },
      py::arg("lane"), py::arg("callables"),
      method_doc("submit_batch", "(self, lane, callables)",
                 "Submit a batch of Python callables to the session's lane queue.\n\n"
                 "Returns their results in input order; the first command that fails raises."));
}

}  // namespace kelvra::py
