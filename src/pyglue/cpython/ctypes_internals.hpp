// What the direct routes read of ctypes beyond its public names: its base
// classes, a foreign function's flags and address, whether an object owns its
// memory, and its table of pointer types. All of it is ctypes as CPython 3.10
// to 3.13 ship it; 3.14 keeps the pointer type POINTER(T) on T itself and no
// longer fills the table, and the twin runtime's direct calls check exactly
// that table.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>

#include "pyglue/cpython/supported.hpp"
#include "pyglue/lookups.hpp"

#if PY_VERSION_HEX >= 0x030E0000
#error "pyglue/cpython/ctypes_internals.hpp: ctypes' insides are read as CPython 3.10-3.13 ship them; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// ctypes' base classes behind its public names: of foreign functions
// (_CFuncPtr), of the simple types such as c_double (_SimpleCData), and of
// the classes POINTER() makes (_Pointer). `ctypes` is the module.
inline pybind11::object ctypes_function_base(pybind11::handle ctypes) { return ctypes.attr("_CFuncPtr"); }
inline pybind11::object ctypes_simple_base(pybind11::handle ctypes) { return ctypes.attr("_SimpleCData"); }
inline pybind11::object ctypes_pointer_base(pybind11::handle ctypes) { return ctypes.attr("_Pointer"); }

// The calling-convention flags of a foreign-function class, and the value
// they have for a plain cdecl call (no errno or last-error swapping), which
// is the only kind a direct call may stand for.
inline pybind11::object ctypes_function_flags(PyTypeObject *function_type) {
    return pybind11::getattr(pybind11::handle(reinterpret_cast<PyObject *>(function_type)), "_flags_");
}
inline pybind11::object ctypes_cdecl_flag(pybind11::handle ctypes) { return ctypes.attr("_FUNCFLAG_CDECL"); }

// The address a foreign function object calls, as ctypes reads it at a call:
// the first word of its buffer; null when it holds none. Buys: a twin's entry
// point called from C, with no argument conversion per call.
inline void *ctypes_function_address(PyObject *func) {
    Py_buffer view;
    if (PyObject_GetBuffer(func, &view, PyBUF_WRITABLE) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    void *fn = nullptr;
    if (view.len >= static_cast<Py_ssize_t>(sizeof fn)) std::memcpy(&fn, view.buf, sizeof fn);
    PyBuffer_Release(&view);
    return fn;
}

// Whether a ctypes object owns its memory, rather than viewing memory owned
// elsewhere (in_dll, from_address, a pointer's contents), which never moves:
// 1 or 0, or -1 with an error set. An object that does not tell counts as
// owning. Buys: the address of a view is looked up once and kept.
inline int ctypes_owns_memory(PyObject *o) {
    PyObject *name = PYGLUE_NAME("_b_needsfree_");
    PyObject *owns = name ? PyObject_GetAttr(o, name) : nullptr;
    if (!owns) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 1;
    }
    int r = PyObject_IsTrue(owns);
    Py_DECREF(owns);
    return r;
}

// ctypes' table of the pointer types POINTER() made: a dict from each
// pointed-to type to its pointer type, whose entries ctypes keeps for the life
// of the process (pyglue/ctypes_pointer_types.hpp hands back those of modules
// that are gone). ctypes.pointer(x) makes its pointer from this table.
inline pybind11::object ctypes_pointer_type_table(pybind11::handle ctypes) {
    return ctypes.attr("_pointer_type_cache");
}

// The pointer type that POINTER() made for `type`, from that table:
// borrowed, or null (with an error set if the look-up raised).
inline PyObject *ctypes_cached_pointer_type(PyObject *table, PyObject *type) {
    return PyDict_GetItemWithError(table, type);
}

// Drops `type`'s entry from that table; false, no error left set, when it
// could not.
inline bool ctypes_forget_pointer_type(PyObject *table, PyObject *type) {
    if (PyDict_DelItem(table, type) == 0) return true;
    PyErr_Clear();
    return false;
}

}  // namespace cpython
}  // namespace pyglue
