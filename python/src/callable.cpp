#include "python/src/callable.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelvra::py {
namespace {

std::mutex g_dropped_mu;
std::vector<PyObject*> g_dropped;
bool g_pending_call_queued = false;

int release_dropped_pending(void*) {
  release_dropped_refs();
  return 0;
}

}  // namespace

PyRef::PyRef(py::object object) : object_(object.release().ptr()) {}

PyRef::~PyRef() {
  if (!object_) return;
  bool queue_call = false;
  {
    std::lock_guard lock(g_dropped_mu);
    g_dropped.push_back(object_);
    queue_call = !g_pending_call_queued;
    g_pending_call_queued = true;
  }
  // Needs neither the interpreter lock nor a thread state; a full queue of pending calls only
  // leaves the release to the next adapter call.
  if (queue_call && interpreter_alive() &&
      Py_AddPendingCall(&release_dropped_pending, nullptr) != 0) {
    std::lock_guard lock(g_dropped_mu);
    g_pending_call_queued = false;
  }
}

void release_dropped_refs() {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard lock(g_dropped_mu);
    dropped.swap(g_dropped);
    g_pending_call_queued = false;
  }
  // Releasing may run arbitrary finalisers, which may drop further references: those land in
  // the queue again and wait for the next call.
  for (PyObject* object : dropped) Py_DECREF(object);
}

bool interpreter_alive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

std::string exception_text(const py::error_already_set& error) {
  std::string type = "Exception";
  std::string message;
  try {
    type = py::str(error.type().attr("__qualname__"));
  } catch (const py::error_already_set&) {
  }
  try {
    message = py::str(error.value());
  } catch (const py::error_already_set&) {
    message = "<exception str() failed>";
  }
  return type + ": " + message;
}

}  // namespace kelvra::py
