// Attributes and methods reached by name objects (usually interned ones,
// PYGLUE_NAME), looked up on every call and with every error raised: what a
// body writes as `o.name`, `o.name = v` and `o.name(...)` in Python.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/lookups.hpp"
#include "pyglue/python_calls.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// o.name
inline py::object get_attr(py::handle o, PyObject *name) { return steal(getattr_raw(o.ptr(), name)); }

// o.name = value
inline void set_attr(py::handle o, PyObject *name, py::handle value) {
    // A store may run Python code: __setattr__, a descriptor, the finaliser of the value it replaces.
    if (!name || call_or_stay([&] { return PyObject_SetAttr(o.ptr(), name, value.ptr()); }) < 0)
        throw py::error_already_set();
}

// o.name() and o.name(arg), called the way the interpreter calls a method
// (no bound method made for a plain function).
inline py::object call_method(py::handle o, PyObject *name) {
    if (!name) throw py::error_already_set();
    return steal(call_method_no_args(o.ptr(), name));
}
inline py::object call_method(py::handle o, PyObject *name, py::handle arg) {
    if (!name) throw py::error_already_set();
    return steal(call_method_one_arg(o.ptr(), name, arg.ptr()));
}

}  // namespace pyglue
