/*
 * Binds the search settings to Python: a top-level record with a timeout, optional health settings
 * and a table of engine settings keyed by name. The engine and health records are classes of their
 * own, built first and then handed to SearchConfig, which stores their values. Engines go in
 * through set_engine and are looked up with get_engine, since the table itself is not exposed as
 * an attribute. Arguments are converted before the exclusive borrow is taken, so a failed
 * conversion leaves the table unchanged.
 */
#include "python/src/search_config.hpp"

#include <string>

namespace kelvra::py {
namespace {

using core::config::SearchEngineConfig;

}  // namespace

KELVRA_PY_CLASS(SearchConfig) {
  using Self = PySearchConfig;
  auto cls = make_class<Self>(m, "SearchConfig", "(timeout=10, health=None)",
                              "Search engine configuration (kelvra-search integration).");
  // The arguments arrive as raw handles and are converted here by helpers that are given each
  // argument's name. The default timeout of 10 is passed through the same conversion and replaces
  // whatever the engine record starts with.
  cls.def(py::init([](py::handle timeout, py::handle health) {
            Self self;
            self.config.timeout = arg_u64(timeout, "timeout");
            // None skips the assignment, so `health` stays as the new record has it.
            if (!health.is_none()) {
              self.config.health =
                  record_of<PySearchHealthConfig>(health, "health", "SearchHealthConfig");
            }
            return self;
          }),
          py::arg("timeout") = 10, py::arg("health") = py::none(),
          method_doc("__init__", "(self, timeout=10, health=None)", nullptr));
  def_field(cls, "timeout", [](auto& s) -> auto& { return s.config.timeout; }, "timeout");
  def_copied<PySearchHealthConfig>(
      cls, "health", [](auto& s) -> auto& { return s.config.health; }, "health",
      "SearchHealthConfig");
  cls.def(
      "set_engine",
      [](Self& self, py::handle name, py::handle config) {
        std::string key = arg_str(name, "name");
        // A local copy, taken before this object is borrowed. Changing the Python config object
        // afterwards does not change the stored entry; set_engine has to be called again.
        SearchEngineConfig copy =
            record_of<PySearchEngineConfig>(config, "config", "SearchEngineConfig");
        ExclusiveBorrow borrow(self);
        // Adds the engine or replaces the one of that name: two calls with the name "a" leave one
        // entry, holding the second config.
        self.config.engine[key] = copy;
      },
      py::arg("name"), py::arg("config"),
      method_doc("set_engine", "(self, name, config)", "Set engine configuration."));
  cls.def(
      "get_engine",
      [](const Self& self, py::handle name) -> py::object {
        std::string key = arg_str(name, "name");
        // Held until the result is built, because `it` points into the map and a set_engine call
        // must not change the map meanwhile.
        SharedBorrow borrow(self);
        // Uses find, not the subscript, because a lookup must not add an entry. An unknown name
        // gives None, not a KeyError.
        auto it = self.config.engine.find(key);
        if (it == self.config.engine.end()) return py::none();
        return object_of<PySearchEngineConfig>(it->second);
      },
      py::arg("name"), method_doc("get_engine", "(self, name)", "Get engine configuration."));
  cls.def(
      "engine_names",
      [](const Self& self) {
        // Names come in the map's iteration order, and an empty map gives an empty list. Each name
        // becomes a Python string of its own, so the list stays valid after the borrow ends.
        SharedBorrow borrow(self);
        py::list names;
        for (const auto& entry : self.config.engine) names.append(py::str(entry.first));
        return names;
      },
      method_doc("engine_names", "(self)", "Get all engine names."));
  // Shows how many engines there are, not their names, and only whether health settings are
  // present. With a timeout of 10 and two engines the text begins "SearchConfig(timeout=10,
  // engines=2, ".
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    return "SearchConfig(timeout=" + std::to_string(s.config.timeout) +
           ", engines=" + std::to_string(s.config.engine.size()) +
           ", health=" + flag_text(s.config.health.has_value()) + ")";
  });
  finish_class(cls, true);
}

KELVRA_PY_CLASS(SearchEngineConfig) {
  using Self = PySearchEngineConfig;
  auto cls = make_class<Self>(m, "SearchEngineConfig", "(enabled=True, weight=1.0, timeout=None)",
                              "Configuration for a search engine.");
  // All three fields are assigned on every call, so the defaults a script sees are those in the
  // py::arg list, not the engine record's own. The signature texts repeat them by hand and must be
  // changed together with them.
  cls.def(py::init([](py::handle enabled, py::handle weight, py::handle timeout) {
            Self self;
            self.config.enabled = arg_flag(enabled, "enabled");
            self.config.weight = arg_number(weight, "weight");
            self.config.timeout = arg_opt_u64(timeout, "timeout");
            return self;
          }),
          py::arg("enabled") = true, py::arg("weight") = 1.0, py::arg("timeout") = py::none(),
          method_doc("__init__", "(self, enabled=True, weight=1.0, timeout=None)", nullptr));
  def_field(cls, "enabled", [](auto& s) -> auto& { return s.config.enabled; }, "enabled");
  def_field(cls, "weight", [](auto& s) -> auto& { return s.config.weight; }, "weight");
  def_field(cls, "timeout", [](auto& s) -> auto& { return s.config.timeout; }, "timeout");
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    const auto& c = s.config;
    // The std::string makes the first `+` a string concatenation, which the rest of the chain
    // builds on. The timeout is optional, so option_text gets a function to format the number when
    // there is one.
    return "SearchEngineConfig(enabled=" + std::string(flag_text(c.enabled)) +
           ", weight=" + plain_number(c.weight) + ", timeout=" +
           option_text(c.timeout, [](std::uint64_t t) { return std::to_string(t); }) + ")";
  });
  finish_class(cls, true);
}

KELVRA_PY_CLASS(SearchHealthConfig) {
  using Self = PySearchHealthConfig;
  auto cls = make_class<Self>(m, "SearchHealthConfig", "(max_failures=3, suspend_seconds=60)",
                              "Health monitor configuration for search engines.");
  cls.def(py::init([](py::handle max_failures, py::handle suspend_seconds) {
            Self self;
            // Read as 32 bits, so the largest count is 4294967295, while suspend_seconds is read
            // as 64 bits.
            self.config.max_failures = arg_u32(max_failures, "max_failures");
            self.config.suspend_seconds = arg_u64(suspend_seconds, "suspend_seconds");
            return self;
          }),
          py::arg("max_failures") = 3, py::arg("suspend_seconds") = 60,
          method_doc("__init__", "(self, max_failures=3, suspend_seconds=60)", nullptr));
  def_field(
      cls, "max_failures", [](auto& s) -> auto& { return s.config.max_failures; }, "max_failures");
  def_field(
      cls, "suspend_seconds", [](auto& s) -> auto& { return s.config.suspend_seconds; },
      "suspend_seconds");
  // Both fields are plain numbers, so this text shows the whole of what the constructor sets: the
  // defaults give "SearchHealthConfig(max_failures=3, suspend_seconds=60)".
  cls.def("__repr__", [](const Self& s) {
    SharedBorrow borrow(s);
    return "SearchHealthConfig(max_failures=" + std::to_string(s.config.max_failures) +
           ", suspend_seconds=" + std::to_string(s.config.suspend_seconds) + ")";
  });
  finish_class(cls, true);
}

}  // namespace kelvra::py
