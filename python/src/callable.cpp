#include "python/src/callable.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelvra::py {
namespace {

// Never destroyed: engine objects holding references may outlive static destruction at exit.
struct Dropped {
  std::mutex mu;
  std::vector<PyObject*> refs;
  bool pending_call_queued = false;
};
Dropped& dropped_refs() {
  static auto* dropped = new Dropped();
  return *dropped;
}

int release_dropped_pending(void*) {
  release_dropped_refs();
  return 0;
}

}  // namespace

PyRef::PyRef(py::object object, std::shared_ptr<PyRefSet> owner)
    : object_(object.release().ptr()), owner_(std::move(owner)) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->refs_.push_back(this);
}

PyRef::~PyRef() {
  if (owner_) {
    // The owner's collector may clear the object at this moment, on the interpreter's thread.
    std::lock_guard lock(owner_->mu_);
    std::erase(owner_->refs_, this);
  }
  if (!object_) return;
  Dropped& dropped = dropped_refs();
  bool queue_call = false;
  {
    std::lock_guard lock(dropped.mu);
    dropped.refs.push_back(object_);
    queue_call = !dropped.pending_call_queued;
    dropped.pending_call_queued = true;
  }
  // Needs neither the interpreter lock nor a thread state; a full queue of pending calls only
  // leaves the release to the next adapter call.
  if (queue_call && interpreter_alive() &&
      Py_AddPendingCall(&release_dropped_pending, nullptr) != 0) {
    std::lock_guard lock(dropped.mu);
    dropped.pending_call_queued = false;
  }
}

void release_dropped_refs() {
  std::vector<PyObject*> refs;
  {
    Dropped& dropped = dropped_refs();
    std::lock_guard lock(dropped.mu);
    refs.swap(dropped.refs);
    dropped.pending_call_queued = false;
  }
  // Releasing may run arbitrary finalisers, which may drop further references: those land in
  // the queue again and wait for the next call.
  for (PyObject* object : refs) Py_DECREF(object);
}

int PyRefSet::traverse(visitproc visit, void* arg) {
  std::lock_guard lock(mu_);
  for (PyRef* ref : refs_) Py_VISIT(ref->object_);
  return 0;
}

void PyRefSet::clear() {
  std::vector<PyObject*> released;
  {
    std::lock_guard lock(mu_);
    for (PyRef* ref : refs_) {
      if (ref->object_) released.push_back(std::exchange(ref->object_, nullptr));
    }
  }
  // Outside the set's lock: a finaliser may drop further references of this set.
  for (PyObject* object : released) Py_DECREF(object);
}

bool interpreter_alive() { return Py_IsInitialized() != 0 && _Py_IsFinalizing() == 0; }

PythonEntry::PythonEntry() {
  if (!internal::enter_gate()) return;
  if (interpreter_alive()) gil_.emplace();
  internal::leave_gate();
}

std::string exception_text(const py::error_already_set& error) {
  std::string type;
  try {
    type = py::str(error.type().attr("__qualname__"));
  } catch (const py::error_already_set&) {
    type = "Exception";  // a type without a readable name
  }
  std::string message;
  try {
    message = py::str(error.value());
  } catch (const py::error_already_set&) {
    message = "<exception str() failed>";
  }
  return type + ": " + message;
}

}  // namespace kelvra::py
