// Whether an attribute an instance is asked for would still reach what the
// module set up: the class's own member, not an override in a subclass or a
// value patched onto the instance. The tick takes its direct route, and the
// class's members call one another directly, only while these say so.
// Holds the GIL; runs no Python code (the class's attribute cache and the
// instance's own dictionary are read as they are), and raises only what a
// dictionary look-up raises. Included only by the virtual actuator's module.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/attribute_lookup.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// Whether `self.<name>` would find the class's own member: nothing in the
// instance's dictionary, and the type's lookup gives the member made here.
inline bool is_own(const State &st, PyObject *self, State::Own which) {
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (pyglue::cpython::class_attribute(t, st.own_names[which].ptr()) != st.own[which].ptr()) return false;
    PyObject *dict = pyglue::cpython::instance_dict(self);
    if (dict) {
        if (PyDict_GetItemWithError(dict, st.own_names[which].ptr())) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}
inline bool instance_lacks(PyObject *o, PyObject *name) {
    PyObject *dict = pyglue::cpython::instance_dict(o);
    if (!dict) return true;
    if (PyDict_GetItemWithError(dict, name)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

// `o.<name>` for an object whose class was seen to hold nothing of that
// name and to read attributes the ordinary way (type_checked): what its own
// dictionary holds, as the interpreter's lookup would find it without first
// searching the class; anything else as the interpreter finds it.
inline obj own_attr(PyObject *o, PyObject *name) {
    PyObject *dict = pyglue::cpython::instance_dict(o);
    if (dict) {
        PyObject *v = PyDict_GetItemWithError(dict, name);
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return get_attr(o, name);
}

}  // namespace virt
}  // namespace twx
