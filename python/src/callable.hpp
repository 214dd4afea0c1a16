// Python objects held by engine code: a strong reference that engine threads may copy and drop
// without the interpreter lock, and the text an exception raised by a host callable is reported
// with.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "python/src/common.hpp"

namespace kelvra::py {

// A strong reference to a Python object, owned by an engine-side adapter. It is made with the
// interpreter lock held; it may be destroyed on any thread, with or without the lock and with
// engine locks held (a registry replacing an entry drops the old one under its own lock). The
// reference is therefore never released in the destructor: it is handed to a queue that is
// emptied the next time the lock is held at a point that holds no engine lock (the next adapter
// call, or the interpreter's pending-call hook on the main thread).
//
// A reference kept for a Python object that owns the engine object holding it (a session's hook
// handler, kept by the session's engine side) belongs to that owner's PyRefSet, so that Python's
// collector sees it: otherwise a handler that refers back to its own session makes a cycle the
// collector cannot see, and the session lives, with its processes, until the interpreter ends.
class PyRefSet;

class PyRef {
 public:
  explicit PyRef(py::object object, std::shared_ptr<PyRefSet> owner = nullptr);
  ~PyRef();
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  // The object; only with the interpreter lock held. Null once the collector has cleared the
  // owner's references (the owner is then garbage, and so is what holds this).
  py::handle get() const { return object_; }

 private:
  friend class PyRefSet;
  PyObject* object_;
  std::shared_ptr<PyRefSet> owner_;
};

// The references that the engine objects of one Python object keep, reported to the collector
// from that object's tp_traverse and dropped by its tp_clear. Engine threads drop references
// without the interpreter lock, so the set has a lock of its own; it is never held while Python
// code runs.
class PyRefSet {
 public:
  // Calls `visit` on every object kept; stops at and returns the first non-zero result, as
  // tp_traverse does. With the interpreter lock held.
  int traverse(visitproc visit, void* arg);
  // Lets every object kept go, as tp_clear does; the references stay empty. With the
  // interpreter lock held.
  void clear();

 private:
  friend class PyRef;
  std::mutex mu_;
  std::vector<PyRef*> refs_;
};

// The instance of the module's class T behind `self`, or null while it has none (being made, or
// its value already gone).
template <typename T>
T* instance_value(PyObject* self) {
  try {
    return &py::cast<T&>(py::handle(self));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The setup of a class T whose instances own engine objects that keep Python objects: its
// instances are tracked by the collector, report what `t.refs` (a std::shared_ptr<PyRefSet>)
// holds while `t.owns_refs_alone()` says nothing but this instance keeps those engine objects,
// and let it go when the collector clears them. While another holder keeps them (a call still
// running, another handle), the references are not reported, so they are never taken for
// garbage while something outside the cycle can still use them.
template <typename T>
py::custom_type_setup collectable_type() {
  return py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      Py_VISIT(Py_TYPE(self));  // an instance of a heap type keeps its type
      const T* value = instance_value<T>(self);
      if (value == nullptr || !value->refs || !value->owns_refs_alone()) return 0;
      return value->refs->traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) -> int {
      // Only what was reported: engine objects that another holder still uses keep their
      // callables, whatever else of this instance's is garbage.
      const T* value = instance_value<T>(self);
      if (value != nullptr && value->refs && value->owns_refs_alone()) value->refs->clear();
      return 0;
    };
  });
}

// Releases the references whose holders were dropped since the last call. The caller holds the
// interpreter lock and no engine lock.
void release_dropped_refs();

// Whether the interpreter can still be entered from an engine thread; false once it is
// shutting down, when taking its lock would never return.
bool interpreter_alive();

// The interpreter lock taken by an engine thread for a call into Python, for the length of the
// scope; not taken once the interpreter exits or has begun to (entered() is then false and the
// caller does without Python), where taking it would leave the thread waiting for good or have
// CPython end it.
class PythonEntry {
 public:
  PythonEntry();
  PythonEntry(const PythonEntry&) = delete;
  PythonEntry& operator=(const PythonEntry&) = delete;

  bool entered() const { return gil_.has_value(); }

 private:
  std::optional<py::gil_scoped_acquire> gil_;
};

// "ValueError: bad value": the exception type's qualified name, ": " and the exception's str.
// Called with the interpreter lock held.
std::string exception_text(const py::error_already_set& error);

}  // namespace kelvra::py
