// The module kelvra_code: its docstring, its classes in their fixed order, then builtin_skills.
#include <pybind11/pybind11.h>

#include "python/src/common.hpp"
#include "python/src/descriptors.hpp"
#include "python/src/skills.hpp"

namespace kelvra::py {
namespace {

void init_module(py::module_& m) {
  m.doc() = "KELVRA Code - Native AI coding agent library for Python.";
  init_conventions(m);
  // A failing step ends the import with its error; no later class is added.
  for (const auto& [name, registration] : ordered_class_registrations()) registration(m);
  register_builtin_skills_function(m);
  present_functions(m);
}

}  // namespace
}  // namespace kelvra::py

PYBIND11_MODULE(kelvra_code, m) {
  // Docstrings are written with their own signature lines (see method_doc), as the
  // interpreter's builtins do, so pybind11's generated ones are switched off.
  pybind11::options options;
  options.disable_function_signatures();
  kelvra::py::init_module(m);
}
