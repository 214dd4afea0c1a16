// kelvra_code_probe: a test-only module built from the same conventions as kelvra_code, giving
// the Python tests a way to wait on the shared runtime and to run a Python callable on an engine
// thread before any class that waits exists to do it.
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <optional>
#include <string>

#include "python/src/common.hpp"

namespace kelvra::py {
namespace {

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Waits on the shared runtime for a task, as every waiting method does; returns the name of the
// worker thread that ran it.
std::string wait_on_runtime() {
  return block_on([] { return value_or_raise(platform::spawn(thread_name).join(), "Probe: "); });
}

// Calls `fn` on a runtime worker with the interpreter lock taken for the call, as the engine's
// callback adapters do; a Python exception comes back to the caller as it was. With
// `allow_wait`, the call runs as a queued command's does, free to wait on the runtime itself.
py::object call_on_worker(py::object fn, bool allow_wait) {
  // The callable is released under the lock too: the task's state outlives the wait.
  auto held = std::make_shared<py::object>(std::move(fn));
  auto outcome = std::make_shared<py::object>();
  auto error = std::make_shared<std::exception_ptr>();
  block_on([&] {
    auto task = platform::spawn([held, outcome, error, allow_wait] {
      std::optional<BlockingAllowed> allowed;
      if (allow_wait) allowed.emplace();
      py::gil_scoped_acquire gil;
      try {
        *outcome = (*held)();
      } catch (...) {
        *error = std::current_exception();
      }
      held->release().dec_ref();
    });
    (void)task.join();
  });
  if (*error) std::rethrow_exception(*error);
  return std::move(*outcome);
}

// Calls `fn` inline while this thread waits on the runtime (a hook running on the waiting
// thread itself).
py::object call_while_waiting(py::object fn) {
  py::object out;
  block_on([&] {
    py::gil_scoped_acquire gil;
    out = fn();
  });
  return out;
}

void panic(const std::string& message) { throw Panic(message); }

// An engine failure as a method reports it: its prefix, then the error's display text.
int fail_in_engine(const std::string& cause, const std::string& context) {
  return value_or_raise(platform::Result<int>(platform::Error(cause).context(context)),
                        "Probe failed: ");
}

// A C++ exception of no standard type.
void throw_unknown() { throw 42; }

}  // namespace
}  // namespace kelvra::py

PYBIND11_MODULE(kelvra_code_probe, m) {
  using namespace kelvra::py;
  init_conventions(m);
  m.def("wait_on_runtime", &wait_on_runtime);
  m.def("call_on_worker", &call_on_worker, pybind11::arg("fn"),
        pybind11::arg("allow_wait") = false);
  m.def("fail_in_engine", &fail_in_engine);
  m.def("throw_unknown", &throw_unknown);
  m.def("call_while_waiting", &call_while_waiting);
  m.def("on_engine_thread", &on_engine_thread);
  m.def("panic", &panic);
  m.def("panic_exception_type",
        [] { return py::reinterpret_borrow<py::object>(panic_exception_type()); });
}
