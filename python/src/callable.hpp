// Python objects held by engine code: a strong reference that engine threads may copy and drop
// without the interpreter lock, and the text an exception raised by a host callable is reported
// with.
#pragma once

#include <string>

#include "python/src/common.hpp"

namespace kelvra::py {

// A strong reference to a Python object, owned by an engine-side adapter. It is made with the
// interpreter lock held; it may be destroyed on any thread, with or without the lock and with
// engine locks held (a registry replacing an entry drops the old one under its own lock). The
// reference is therefore never released in the destructor: it is handed to a queue that is
// emptied the next time the lock is held at a point that holds no engine lock (the next adapter
// call, or the interpreter's pending-call hook on the main thread).
class PyRef {
 public:
  explicit PyRef(py::object object);
  ~PyRef();
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  // The object; only with the interpreter lock held.
  py::handle get() const { return object_; }

 private:
  PyObject* object_;
};

// Releases the references whose holders were dropped since the last call. The caller holds the
// interpreter lock and no engine lock.
void release_dropped_refs();

// Whether the interpreter can still be entered from an engine thread; false once it is
// shutting down, when taking its lock would never return.
bool interpreter_alive();

// "ValueError: bad value": the exception type's qualified name, ": " and the exception's str.
// Called with the interpreter lock held.
std::string exception_text(const py::error_already_set& error);

}  // namespace kelvra::py
