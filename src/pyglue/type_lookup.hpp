// What an attribute lookup on an instance finds on its class, without
// running any Python code: the direct routes ask it to learn that a class
// puts nothing (a property, a slot, a method) in front of the instance's own
// attributes or of the members they rely on.
#pragma once

#include <Python.h>

namespace pyglue __attribute__((visibility("hidden"))) {

// The attribute `name` (an exact str) of the first class in `t`'s method
// resolution order that defines it, borrowed, or null; never raises. The
// interpreter's own cached lookup where its signature is known, else a walk
// of the classes' dictionaries.
inline PyObject *class_attribute(PyTypeObject *t, PyObject *name) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyType_Lookup(t, name);
#else
    PyObject *mro = t->tp_mro;
    if (!mro) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *dict = PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) {
            PyErr_Clear();
            continue;
        }
        PyObject *found = PyDict_GetItemWithError(dict, name);  // the class's dictionary keeps it
        Py_DECREF(dict);
        if (found) return found;
        PyErr_Clear();
    }
    return nullptr;
#endif
}

}  // namespace pyglue
