// Memory that every extension module of this interpreter finds under one
// name. Each module is a shared library of its own, loaded without sharing
// its symbols, so two modules never see the same C++ static; the
// interpreter's own dictionary for such data is the one place they share.
#pragma once

#include <pybind11/pybind11.h>

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The capsule stored under `name` in the interpreter's dictionary, holding
// the block `make` made on first use; the interpreter calls `destroy` on it
// once the dictionary and every other holder have let it go. `name` names
// the block's layout too: modules built apart that disagree on it use
// different names. A module that keeps the capsule keeps the block.
inline py::object interpreter_shared_capsule(const char *name, void *(*make)(), PyCapsule_Destructor destroy) {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter offers no dictionary for shared module data");
        throw py::error_already_set();
    }
    py::str key(name);
    PyObject *found = PyDict_GetItemWithError(dict, key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    if (found && PyCapsule_IsValid(found, name)) return py::reinterpret_borrow<py::object>(found);
    void *made = make();
    if (!made) throw std::bad_alloc();
    PyObject *capsule = PyCapsule_New(made, name, destroy);
    if (!capsule) throw py::error_already_set();  // out of memory at import: the block is not freed
    py::object held = py::reinterpret_steal<py::object>(capsule);
    if (PyDict_SetItem(dict, key.ptr(), capsule) < 0) throw py::error_already_set();
    return held;
}

// The block of that capsule, for a module that needs it only while the
// interpreter's dictionary holds it.
inline void *interpreter_shared(const char *name, void *(*make)(), PyCapsule_Destructor destroy) {
    return PyCapsule_GetPointer(interpreter_shared_capsule(name, make, destroy).ptr(), name);
}

}  // namespace pyglue
