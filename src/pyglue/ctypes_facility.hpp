// The direct route to ctypes: calling a foreign function with a new pointer
// to a structure, and reading or writing a structure's fields, from C, while
// every object involved is still one that ctypes made and nothing was
// replaced or overridden; anything else is left to the interpreter's own
// calls. This file holds the ctypes objects the route's checks compare with;
// beside it: ctypes_struct_fields.hpp (where fields lie),
// ctypes_trusted_calls.hpp (which foreign functions may be called directly)
// and ctypes_pointer_types.hpp (handing ctypes' pointer types back).
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/descriptors.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace ctypes_fast {

namespace py = pybind11;
using obj = py::object;

// The ctypes objects the checks compare with, taken when the module is loaded.
struct Facility {
    obj module;            // ctypes
    obj cfuncptr_type;     // base of foreign functions
    obj simplecdata_type;  // base of c_double and the other simple types
    obj struct_meta;       // type(ctypes.Structure)
    obj cfield_type;       // type of a structure field descriptor
    obj c_double;
    obj c_void_p;
    obj pointer_cache;  // the pointer type POINTER made, per pointed-to type
    obj ctypes_dict;    // ctypes.__dict__, to see whether `pointer` was replaced
    obj pointer_fn;     // ctypes.pointer as imported
    obj n_pointer, n_errcheck, n_restype, n_argtypes, n_setattr;
    PyTypeObject *pointer_base = nullptr;                        // base of the classes POINTER makes
    PyObject *pointer_meta = nullptr;                            // its metaclass
    PyGetSetDef *funcptr_props[3] = {nullptr, nullptr, nullptr};  // errcheck, restype, argtypes

    void init() {
        module = py::module_::import("ctypes");
        cfuncptr_type = cpython::ctypes_function_base(module);
        simplecdata_type = cpython::ctypes_simple_base(module);
        struct_meta = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(module.attr("Structure").ptr()));
        c_double = module.attr("c_double");
        c_void_p = module.attr("c_void_p");
        pointer_cache = cpython::ctypes_pointer_type_table(module);
        ctypes_dict = module.attr("__dict__");
        pointer_fn = module.attr("pointer");
        n_pointer = steal(PyUnicode_InternFromString("pointer"));
        n_errcheck = steal(PyUnicode_InternFromString("errcheck"));
        n_restype = steal(PyUnicode_InternFromString("restype"));
        n_argtypes = steal(PyUnicode_InternFromString("argtypes"));
        n_setattr = steal(PyUnicode_InternFromString("__setattr__"));
        obj base = cpython::ctypes_pointer_base(module);
        pointer_base = (PyTypeObject *)base.ptr();  // kept alive by the ctypes module
        pointer_meta = (PyObject *)Py_TYPE(base.ptr());
        py::dict ns;
        ns["_fields_"] = py::list(py::make_tuple(py::make_tuple("x", c_double)));
        obj probe = struct_meta("_probe", py::make_tuple(module.attr("Structure")), ns);
        cfield_type = py::reinterpret_borrow<obj>((PyObject *)Py_TYPE(probe.attr("__dict__")["x"].ptr()));
        PyObject *names[3] = {n_errcheck.ptr(), n_restype.ptr(), n_argtypes.ptr()};
        PyObject *own = cpython::type_dict((PyTypeObject *)cfuncptr_type.ptr());
        for (int i = 0; i < 3; ++i) {
            PyObject *d = own ? PyDict_GetItemWithError(own, names[i]) : nullptr;
            if (d) funcptr_props[i] = cpython::getset_def(d);
        }
    }
};

// Raw memory of a ctypes object (its buffer), or null. Asked for at every
// use: `ctypes.resize` moves the memory of an object that owns it.
inline char *memory(PyObject *o, Py_ssize_t need) {
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    char *p = view.len >= need ? static_cast<char *>(view.buf) : nullptr;
    PyBuffer_Release(&view);  // the object itself keeps the memory alive
    return p;
}

}  // namespace ctypes_fast
}  // namespace pyglue
