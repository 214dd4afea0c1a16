// How the module's classes and functions present themselves to Python's introspection (help(),
// pydoc, inspect): as the module's own, without the binding layer's internals.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvra::py {

namespace py = pybind11;

// Replaces each binding function in the class's dictionary (methods, static methods) with a
// method object that calls it unchanged but carries the class's own names: help() and inspect
// show `send(self, prompt, history=None)` and its docstring, with no "from <binding record>".
void present_methods(py::handle cls);

// The same for the module-level functions of `m`.
void present_functions(py::module_& m);

// For a class that cannot be constructed: drops the `__init__` and `__new__` wrappers the
// interpreter put in its dictionary for its slots, so help() lists no constructor. The slots
// themselves stay: a call of the class still reaches its refusing __new__.
void hide_constructor(py::handle cls);

}  // namespace kelvra::py
