// Memory that every extension module of this interpreter finds under one
// name. Each module is a shared library of its own, loaded without sharing
// its symbols, so two modules never see the same C++ static; the
// interpreter's own dictionary for such data is the one place they share.
#pragma once

#include "pyglue/pybind11_calls.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The block stored under `name` (a capsule of that name in the
// interpreter's dictionary), made by `make` and stored on first use. It is
// never freed: the interpreter clears that dictionary before it drops much
// else (the fork hooks, say), and finalisers run after that still reach the
// block through the pointers taken at import. `name` names the block's
// layout too: modules built apart that disagree on it use different names.
inline void *interpreter_shared(const char *name, void *(*make)()) {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter offers no dictionary for shared module data");
        throw py::error_already_set();
    }
    py::str key(name);
    PyObject *found = PyDict_GetItemWithError(dict, key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found && PyCapsule_IsValid(found, name)) return PyCapsule_GetPointer(found, name);
    void *made = make();
    if (!made) throw std::bad_alloc();
    PyObject *capsule = PyCapsule_New(made, name, nullptr);
    if (!capsule) throw py::error_already_set();  // out of memory at import: the block is not freed
    int stored = PyDict_SetItem(dict, key.ptr(), capsule);
    Py_DECREF(capsule);  // the dictionary holds it
    if (stored < 0) throw py::error_already_set();
    return made;
}

}  // namespace pyglue
