// Where attribute lookup finds a name: on the type (its MRO, through the
// interpreter's type attribute cache) and in the instance's own __dict__.
// Direct routes ask these to tell whether `obj.name` would still reach the
// member a module set up, without running any Python code.
#pragma once

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// What the type `t` and its bases hold under `name` (an exact str), as
// attribute lookup finds it there; borrowed, or null, never an error.
// Buys: one probe of the interpreter's type attribute cache, where the
// public route (getattr on the class) would bind, copy and raise.
inline PyObject *class_attribute(PyTypeObject *t, PyObject *name) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyType_Lookup(t, name);
#else
    // The classes of the MRO in order, each one's own namespace.
    PyObject *mro = t->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = PyType_GetDict((PyTypeObject *)PyTuple_GET_ITEM(mro, i));
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name) : nullptr;
        Py_XDECREF(dict);  // the class keeps its namespace
        if (found) return found;
        PyErr_Clear();
    }
    return nullptr;
#endif
}

// The class's own namespace (what its __dict__ shows), borrowed: the class,
// or for a built-in type the interpreter, holds it.
// Buys nothing before 3.12, where tp_dict is the namespace of every type;
// from 3.12 on it is empty for the built-in types and this asks for it.
inline PyObject *type_dict(PyTypeObject *t) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *dict = PyType_GetDict(t);
    Py_XDECREF(dict);
    return dict;
#else
    return t->tp_dict;
#endif
}

// The instance's own __dict__, borrowed (the instance holds it), or null,
// never an error, when it has none yet. From 3.11 on, attributes an instance
// keeps inline are first made into its dict.
// Buys: a pointer read where the public route (PyObject_GenericGetDict)
// returns a new reference and raises for an object without a __dict__.
inline PyObject *instance_dict(PyObject *o) {
#if PY_VERSION_HEX < 0x030E0000
    PyObject **slot = _PyObject_GetDictPtr(o);
    return slot ? *slot : nullptr;
#else
    PyObject *dict = PyObject_GenericGetDict(o, nullptr);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);  // the instance keeps it
    return dict;
#endif
}

}  // namespace cpython
}  // namespace pyglue
