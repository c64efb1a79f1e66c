// Reading weak references.
#pragma once

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// The object `ref` (a weak reference) points to, or null once it is gone;
// never an error. Borrowed: it stays valid only while other references hold
// the object, so no Python code may run before the caller is done with it.
// Buys: a collector callback compares many referents without a reference
// count change on each, which its reachability count would have to undo.
inline PyObject *weakref_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *o = nullptr;
    if (PyWeakref_GetRef(ref, &o) <= 0) {
        PyErr_Clear();
        return nullptr;
    }
    // Not the last reference: the object was alive, so others hold it.
    Py_DECREF(o);
    return o;
#else
    PyObject *o = PyWeakref_GetObject(ref);
    if (!o) {
        PyErr_Clear();
        return nullptr;
    }
    return o == Py_None ? nullptr : o;
#endif
}

}  // namespace cpython
}  // namespace pyglue
