#include "python/src/descriptors.hpp"

#include <structmember.h>

#include <cstddef>
#include <string>

namespace kelvra::py {
namespace {

// The binding layer makes each method a builtin function whose bound `self` is its internal
// function record, so help() prints "from <record type>" after every signature, and a static
// method or a module function alike. A MethodObject holds that function and stands in for it:
// calls go straight through (vectorcall, no extra frame), while the names, the signature and
// the docstring introspection reads are the class's own.
struct MethodObject {
  PyObject ob_base;  // what PyObject_HEAD declares
  vectorcallfunc vectorcall;
  PyObject* function;  // the binding's function
  PyObject* owner;     // the class of a method or static method; the module of a function
  PyObject* qualname;  // "Session.send", "builtin_skills"
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(as_method(self)->function, args, nargsf, kwnames);
}

// On an instance: a bound method, as for a function defined in Python. On the class (and for a
// static method or a function, always): the object itself.
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}
PyObject* function_get(PyObject* self, PyObject*, PyObject*) { return Py_NewRef(self); }

int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_method(self)->function);
  Py_VISIT(as_method(self)->owner);
  Py_VISIT(as_method(self)->qualname);
  return 0;
}

int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->function);
  Py_CLEAR(as_method(self)->owner);
  Py_CLEAR(as_method(self)->qualname);
  return 0;
}

void method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* from_function(PyObject* self, const char* name) {
  return PyObject_GetAttrString(as_method(self)->function, name);
}

PyObject* get_doc(PyObject* self, void*) { return from_function(self, "__doc__"); }
// The special methods that take only the instance: without a signature of their own they show
// the one the interpreter's own slots show.
constexpr const char* kUnaryMethods[] = {"__repr__", "__str__",   "__iter__",
                                         "__next__", "__aiter__", "__anext__",
                                         "__len__",  "__bool__",  "__hash__"};

PyObject* get_text_signature(PyObject* self, void*) {
  PyObject* signature = from_function(self, "__text_signature__");
  if (signature != Py_None) return signature;
  PyObject* name = from_function(self, "__name__");
  if (!name) {
    Py_DECREF(signature);
    return nullptr;
  }
  for (const char* unary : kUnaryMethods) {
    if (PyUnicode_CompareWithASCIIString(name, unary) == 0) {
      Py_DECREF(signature);
      signature = PyUnicode_FromString("($self, /)");
      break;
    }
  }
  Py_DECREF(name);
  return signature;
}
PyObject* get_name(PyObject* self, void*) { return from_function(self, "__name__"); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_method(self)->qualname); }

PyObject* get_module(PyObject* self, void*) {
  PyObject* owner = as_method(self)->owner;
  if (PyModule_Check(owner)) return PyModule_GetNameObject(owner);
  return PyObject_GetAttrString(owner, "__module__");
}

// The class a method belongs to, as the interpreter's own method descriptors name it.
PyObject* get_objclass(PyObject* self, void*) {
  PyObject* owner = as_method(self)->owner;
  if (PyModule_Check(owner)) {
    PyErr_SetString(PyExc_AttributeError, "a module function has no __objclass__");
    return nullptr;
  }
  return Py_NewRef(owner);
}

PyObject* method_repr(PyObject* self) {
  PyObject* owner = as_method(self)->owner;
  PyObject* name = from_function(self, "__name__");
  if (!name) return nullptr;
  PyObject* out = nullptr;
  if (Py_TYPE(self)->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) {
    PyObject* owner_name = PyObject_GetAttrString(owner, "__qualname__");
    if (owner_name) {
      out = PyUnicode_FromFormat("<method '%U' of '%U' objects>", name, owner_name);
      Py_DECREF(owner_name);
    }
  } else {
    out = PyUnicode_FromFormat("<function %U>", as_method(self)->qualname);
  }
  Py_DECREF(name);
  return out;
}

PyGetSetDef kGetSet[] = {
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__objclass__", get_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// `binds`: an instance method (bound on an instance, called with the instance first by the
// interpreter's method calls); otherwise a static method's or module function's object.
PyTypeObject* method_type(bool binds) {
  static PyTypeObject* types[2] = {nullptr, nullptr};
  PyTypeObject*& type = types[binds ? 1 : 0];
  if (type) return type;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
      {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
      {Py_tp_descr_get, reinterpret_cast<void*>(binds ? method_get : function_get)},
      {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
      {Py_tp_getset, kGetSet},
      {Py_tp_members, kMembers},
      {0, nullptr},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                       Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
  if (binds) flags |= Py_TPFLAGS_METHOD_DESCRIPTOR;
  PyType_Spec spec = {binds ? "kelvra_code.method" : "kelvra_code.function",
                      static_cast<int>(sizeof(MethodObject)), 0, flags, slots};
  PyObject* made = PyType_FromSpec(&spec);
  if (!made) throw py::error_already_set();
  type = reinterpret_cast<PyTypeObject*>(made);
  return type;
}

py::object make_method(py::handle function, py::handle owner, bool binds) {
  py::str name = function.attr("__name__");
  py::object qualname = name;
  if (PyType_Check(owner.ptr())) {
    qualname = py::str("{}.{}").format(owner.attr("__qualname__"), name);
  }
  PyTypeObject* type = method_type(binds);
  PyObject* made = type->tp_alloc(type, 0);
  if (!made) throw py::error_already_set();
  MethodObject* method = as_method(made);
  method->vectorcall = method_call;
  method->function = py::reinterpret_borrow<py::object>(function).release().ptr();
  method->owner = py::reinterpret_borrow<py::object>(owner).release().ptr();
  method->qualname = qualname.release().ptr();
  return py::reinterpret_steal<py::object>(made);
}

// A function the binding layer made: a builtin whose `self` is its record rather than a module
// or nothing, as it is for the interpreter's own builtins.
bool is_binding_function(PyObject* value) {
  if (!PyCFunction_Check(value)) return false;
  PyObject* self = PyCFunction_GET_SELF(value);
  return self && !PyModule_Check(self);
}

}  // namespace

void present_methods(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::dict members = py::reinterpret_steal<py::dict>(PyDict_Copy(type->tp_dict));
  if (!members) throw py::error_already_set();
  for (auto [key, value] : members) {
    // The binding layer's own entry point for other extensions, which it finds by the type of
    // its dictionary entry; help() does not list it (a private name).
    if (py::str(key).cast<std::string>().starts_with("_pybind11")) continue;
    if (PyInstanceMethod_Check(value.ptr())) {
      PyObject* function = PyInstanceMethod_GET_FUNCTION(value.ptr());
      if (!is_binding_function(function)) continue;
      cls.attr(key) = make_method(function, cls, true);
    } else if (PyObject_TypeCheck(value.ptr(), &PyStaticMethod_Type)) {
      py::object function = value.attr("__func__");
      if (!is_binding_function(function.ptr())) continue;
      PyObject* wrapped = PyStaticMethod_New(make_method(function, cls, false).ptr());
      if (!wrapped) throw py::error_already_set();
      cls.attr(key) = py::reinterpret_steal<py::object>(wrapped);
    }
  }
}

void hide_constructor(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (const char* name : {"__init__", "__new__"}) {
    // Straight from the dictionary: deleting the attribute would also reset the slot.
    if (PyDict_GetItemString(type->tp_dict, name) && PyDict_DelItemString(type->tp_dict, name)) {
      throw py::error_already_set();
    }
  }
  PyType_Modified(type);
}

void present_functions(py::module_& m) {
  py::dict members = py::reinterpret_steal<py::dict>(PyDict_Copy(m.attr("__dict__").ptr()));
  if (!members) throw py::error_already_set();
  for (auto [key, value] : members) {
    if (is_binding_function(value.ptr())) m.attr(key) = make_method(value, m, false);
  }
}

}  // namespace kelvra::py
