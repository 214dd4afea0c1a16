// The Session methods through which Python takes part in a session's work: hook handlers
// (hooks.cpp), slash commands and scheduled prompts (commands.cpp), the session's memory
// (memory.cpp), and the session's lane queue with queued Python commands (queue.cpp).
//
// The engine calls the adapters of Python callables on its own threads. Each adapter takes the
// interpreter lock only around the Python call, and the engine calls them holding none of its
// locks, so no thread ever waits for the interpreter lock while holding a lock that a Python
// thread may be waiting for.
#pragma once

#include "python/src/common.hpp"
#include "python/src/session.hpp"

namespace kelvra::py {

void define_hook_methods(py::class_<PySession>& cls);
void define_command_methods(py::class_<PySession>& cls);
void define_memory_methods(py::class_<PySession>& cls);
void define_queue_methods(py::class_<PySession>& cls);

}  // namespace kelvra::py
