// Attributes and methods reached by name objects (usually interned ones,
// PYGLUE_NAME), looked up on every call and with every error raised: what a
// body writes as `o.name`, `o.name = v` and `o.name(...)` in Python; and the
// subscripts, lengths, membership and instance tests and comparisons it
// writes on objects that user code may have made (a dict subclass's
// __setitem__, an __eq__, a __class__ that is a property). Each may run
// Python code, so each goes through call_or_stay.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/dropping.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/python_calls.hpp"
#include "pyglue/staying_at_exit.hpp"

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

// o[key]
inline py::object get_item(py::handle o, py::handle key) {
    return steal(call_or_stay([&] { return PyObject_GetItem(o.ptr(), key.ptr()); }));
}

// o[key] = value
inline void set_item(py::handle o, py::handle key, py::handle value) {
    // Besides a __setitem__ of the caller's, the finaliser of the value it replaces.
    if (call_or_stay([&] { return PyObject_SetItem(o.ptr(), key.ptr(), value.ptr()); }) < 0)
        throw py::error_already_set();
}

// del o[key]
inline void del_item(py::handle o, py::handle key) {
    if (call_or_stay([&] { return PyObject_DelItem(o.ptr(), key.ptr()); }) < 0) throw py::error_already_set();
}

// key in o
inline bool contains(py::handle o, py::handle key) {
    int r = call_or_stay([&] { return PySequence_Contains(o.ptr(), key.ptr()); });
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// bool(a <op> b) for op Py_EQ, Py_NE, Py_LT, ...: the comparison's result
// tested for truth as `if a == b:` tests it (no shortcut for `a is b`).
inline bool compare(py::handle a, py::handle b, int op) {
    PyObject *r = call_or_stay([&] { return PyObject_RichCompare(a.ptr(), b.ptr(), op); });
    if (!r) throw py::error_already_set();
    int t = call_or_stay([r] { return PyObject_IsTrue(r); });
    drop(r);
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

// a == b as the interpreter's containers test it: the same object is equal
// without asking it, anything else by the comparison's truth.
inline bool equal(py::handle a, py::handle b) {
    int r = call_or_stay([&] { return PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ); });
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// len(o)
inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = call_or_stay([&] { return PyObject_Length(o.ptr()); });
    if (n < 0) throw py::error_already_set();
    return n;
}

// isinstance(o, cls): a metaclass's __instancecheck__, or o's __class__
// when its type is not cls, may be the caller's.
inline bool is_instance(py::handle o, py::handle cls) {
    int r = call_or_stay([&] { return PyObject_IsInstance(o.ptr(), cls.ptr()); });
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace pyglue
