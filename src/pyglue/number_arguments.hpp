// Float and optional number parameters, taken the way the interpreter takes
// them, with its message naming the argument for anything else.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Float parameter: an exact float as it is, any other number through the
// interpreter's float(); anything else is a TypeError naming the argument.
inline py::object as_float(py::handle v, const char *name) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_number(v)) raise_arg_type(name, "float", v);
    return steal(call_or_stay([&] { return PyNumber_Float(v.ptr()); }));  // __float__, __index__
}

// float(v): a value read back (a structure field, a stored setting) as the
// interpreter's float() makes it, text included; its errors propagate.
inline py::object as_real(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return steal(call_or_stay([&] { return PyNumber_Float(v.ptr()); }));
}

// int(v): a value read back, as the interpreter's int() makes it (__int__,
// __index__, text); its errors propagate.
inline py::object int_of(py::handle v) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    return steal(call_or_stay([&] { return PyNumber_Long(v.ptr()); }));
}

// a <op> b for a binary operation of the number protocol (PyNumber_Add,
// PyNumber_TrueDivide, ...): either operand's method may be the caller's.
inline py::object arithmetic(PyObject *(*op)(PyObject *, PyObject *), py::handle a, py::handle b) {
    return steal(call_or_stay([&] { return op(a.ptr(), b.ptr()); }));
}

// The same where None is also accepted (and kept).
inline py::object as_optional_float(py::handle v, const char *name) {
    return v.is_none() ? py::reinterpret_borrow<py::object>(v) : as_float(v, name);
}
inline py::object as_optional_int(py::handle v, const char *name) {
    return v.is_none() ? py::reinterpret_borrow<py::object>(v) : as_int(v, name);
}

}  // namespace pyglue
