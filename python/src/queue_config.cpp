/*
 * Reads lane and handler-mode names from Python and binds the queue's configuration record. The
 * two name readers also serve the Session methods, so both places accept the same words and raise
 * the same errors. Every method that changes the record converts its arguments first and takes the
 * exclusive borrow last, so a rejected argument leaves the record as it was. The changes are plain
 * assignments to one shared record, so where two methods set the same field the later call wins.
 */
#include "python/src/queue_config.hpp"

#include <string>

namespace kelvra::py {

using core::queue::SessionLane;
using core::queue::TaskHandlerMode;

// The comparison is case-sensitive and trims nothing: "Query" or " query" falls through to the
// throw. A new lane needs a branch here and its name in the message, which is written out by hand.
SessionLane parse_lane(std::string_view name) {
  if (name == "control") return SessionLane::Control;
  if (name == "query") return SessionLane::Query;
  if (name == "execute") return SessionLane::Execute;
  if (name == "generate") return SessionLane::Generate;
  throw py::value_error("Invalid lane '" + std::string(name) +
                        "'. Must be: control, query, execute, or generate");
}

// Works like parse_lane, with its own hand-written list of names in the error text.
TaskHandlerMode parse_handler_mode(std::string_view name) {
  if (name == "internal") return TaskHandlerMode::Internal;
  if (name == "external") return TaskHandlerMode::External;
  if (name == "hybrid") return TaskHandlerMode::Hybrid;
  throw py::value_error("Invalid handler mode '" + std::string(name) +
                        "'. Must be: internal, external, or hybrid");
}

namespace {

constexpr const char* kClassDoc =
    "Configuration for the session lane queue.\n\n"
    "Enables priority-based tool scheduling with parallel execution of read-only\n"
    "(Query-lane) tools, a dead letter queue, metrics collection and external task handling.";

constexpr const char* kSetLaneHandlerDoc =
    "Configure how a specific lane handles tasks.\n\n"
    "Args:\n"
    "    lane: Literal[\"control\", \"query\", \"execute\", \"generate\"]\n"
    "    mode: Literal[\"internal\", \"external\", \"hybrid\"]\n"
    "    timeout_ms: Timeout for external tasks in milliseconds (default: 60000)";

// A method that changes the record: its argument is converted first, then the record is changed
// under the object's exclusive borrow.
template <typename F>
auto changing(F change) {
  // `change` is captured by value because the returned lambda is stored in the class and outlives
  // this call.
  return [change](PySessionQueueConfig& self) {
    ExclusiveBorrow borrow(self);
    change(self.config);
  };
}

template <typename F>
auto changing_with_u64(F change, const char* arg) {
  // `arg` is captured as a bare pointer, so it must outlive the bound method; the callers pass
  // string literals, which do.
  return [change, arg](PySessionQueueConfig& self, py::handle value) {
    // Converted before the borrow is taken, so a value that arg_u64 rejects changes nothing.
    std::uint64_t n = arg_u64(value, arg);
    ExclusiveBorrow borrow(self);
    change(self.config, n);
  };
}

}  // namespace

KELVRA_PY_CLASS(SessionQueueConfig) {
  using Self = PySessionQueueConfig;
  using Config = core::queue::SessionQueueConfig;
  auto cls = make_class<Self>(m, "SessionQueueConfig", "()", kClassDoc);
  cls.def(py::init([] { return Self(); }), method_doc("__init__", "(self)", nullptr));
  // Overwrites the dead letter limit and the default timeout, so order matters: set_timeout(5000)
  // followed by with_lane_features() leaves 60000, while the reverse order leaves 5000. The
  // concurrency limits and lane handlers are not touched.
  cls.def("with_lane_features", changing([](Config& c) {
            c.enable_dlq = true;
            c.dlq_max_size = 1000;
            c.enable_metrics = true;
            c.enable_alerts = true;
            c.default_timeout_ms = 60000;
          }),
          method_doc("with_lane_features", "(self)",
                     "Enable all lane features (DLQ, metrics, alerts) with sensible defaults."));
  // Writes the same field as the query_max_concurrency attribute below; the execute and generate
  // limits have only their setters.
  cls.def("set_query_concurrency",
          changing_with_u64([](Config& c, std::uint64_t n) { c.query_max_concurrency = n; }, "n"),
          py::arg("n"),
          method_doc("set_query_concurrency", "(self, n)",
                     "Set max concurrency for Query lane (default: 4)."));
  cls.def("set_execute_concurrency",
          changing_with_u64([](Config& c, std::uint64_t n) { c.execute_max_concurrency = n; }, "n"),
          py::arg("n"),
          method_doc("set_execute_concurrency", "(self, n)",
                     "Set max concurrency for Execute lane (default: 2)."));
  cls.def(
      "set_generate_concurrency",
      changing_with_u64([](Config& c, std::uint64_t n) { c.generate_max_concurrency = n; }, "n"),
      py::arg("n"),
      method_doc("set_generate_concurrency", "(self, n)",
                 "Set max concurrency for Generate lane (default: 1)."));
  cls.def(
      "enable_dlq",
      [](Self& self, py::handle max_size) {
        // The size is replaced along with the flag, not merged: enable_dlq(50) followed by
        // enable_dlq() drops the limit of 50, and the 1000 from with_lane_features() is dropped in
        // the same way.
        std::optional<std::uint64_t> size = arg_opt_u64(max_size, "max_size");
        ExclusiveBorrow borrow(self);
        self.config.enable_dlq = true;
        self.config.dlq_max_size = size;
      },
      py::arg("max_size") = py::none(),
      method_doc("enable_dlq", "(self, max_size=None)",
                 "Enable dead letter queue with optional max size."));
  // Only switches on; no method bound here sets this flag, or the one for alerts, back to false.
  cls.def("enable_metrics", changing([](Config& c) { c.enable_metrics = true; }),
          method_doc("enable_metrics", "(self)", "Enable metrics collection."));
  cls.def("enable_alerts", changing([](Config& c) { c.enable_alerts = true; }),
          method_doc("enable_alerts", "(self)", "Enable queue alerts."));
  // Sets the record-wide default only. The timeout_ms given to set_lane_handler is kept in that
  // lane's own entry, and neither call changes the other's value.
  cls.def(
      "set_timeout",
      changing_with_u64([](Config& c, std::uint64_t ms) { c.default_timeout_ms = ms; },
                        "timeout_ms"),
      py::arg("timeout_ms"),
      method_doc("set_timeout", "(self, timeout_ms)", "Set default timeout for commands (ms)."));
  cls.def(
      "set_lane_handler",
      [](Self& self, py::handle lane, py::handle mode, py::handle timeout_ms) {
        // All three arguments are converted before either name is looked up, so a timeout_ms of
        // the wrong type is reported even when the lane name is unknown too.
        std::string lane_name = arg_str(lane, "lane");
        std::string mode_name = arg_str(mode, "mode");
        std::uint64_t timeout = arg_u64(timeout_ms, "timeout_ms");
        // The lane is read first, so when both names are wrong the lane's error is the one.
        SessionLane parsed_lane = parse_lane(lane_name);
        TaskHandlerMode parsed_mode = parse_handler_mode(mode_name);
        ExclusiveBorrow borrow(self);
        // Assignment through the subscript adds the lane's entry or replaces it whole, so a lane
        // has one handler and the last call decides both its mode and its timeout. Other lanes
        // keep theirs.
        self.config.lane_handlers[parsed_lane] =
            core::queue::LaneHandlerConfig{.mode = parsed_mode, .timeout_ms = timeout};
      },
      py::arg("lane"), py::arg("mode"), py::arg("timeout_ms") = 60000,
      method_doc("set_lane_handler", "(self, lane, mode, timeout_ms=60000)", kSetLaneHandlerDoc));
  def_field(
      cls, "query_max_concurrency", [](auto& s) -> auto& { return s.config.query_max_concurrency; },
      "value", "Set max concurrency for Query lane (default: 4).");
  // A summary, not the full record: alerts, the default timeout, the dead letter limit and the
  // lane handlers are left out. After set_query_concurrency(8) the text begins
  // "SessionQueueConfig(query=8, ".
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    const auto& c = s.config;
    return "SessionQueueConfig(query=" + std::to_string(c.query_max_concurrency) +
           ", execute=" + std::to_string(c.execute_max_concurrency) +
           ", generate=" + std::to_string(c.generate_max_concurrency) +
           ", dlq=" + flag_text(c.enable_dlq) + ", metrics=" + flag_text(c.enable_metrics) + ")";
  });
  finish_class(cls, true);
}

}  // namespace kelvra::py
