#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(kelvra_code, m) {
  m.doc() = "KELVRA Code - Native AI coding agent library for Python.";
}
