// What the direct routes read of ctypes beyond its public names: its base
// classes, a foreign function's flags, the head of its data objects (memory,
// ownership, a function's address), a function's converters and parameter
// flags, a field's type, and its table of pointer types. All of it is ctypes
// as CPython 3.10 to 3.13 ship it; 3.14 keeps the pointer type POINTER(T)
// on T itself and no longer fills the table, and the twin runtime's direct
// calls check exactly that table.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstddef>
#include <cstring>

#include "pyglue/cpython/descriptors.hpp"
#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX >= 0x030E0000
#error "pyglue/cpython/ctypes_internals.hpp: ctypes' insides are read as CPython 3.10-3.13 ship them; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// ctypes' base classes behind its public names: of foreign functions
// (_CFuncPtr), of the simple types such as c_double (_SimpleCData), and of
// the classes POINTER() makes (_Pointer). `ctypes` is the module. Read once,
// when a module is initialised (ctypes_facility.hpp): code may put other
// objects under these names later.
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

// The head of every ctypes data object (structures, pointers, simple values
// and foreign functions alike) as CPython 3.10 to 3.13 lay it out: where its
// memory is, whether it owns that memory, its base, its size and the objects
// it keeps. ctypes reads these fields itself, at a call and in resize, where
// an attribute or a buffer of a subclass (`_b_needsfree_ = 0`, `__buffer__`)
// may say otherwise. Buys: the facts ctypes acts on, read where it reads
// them, with no Python code run.
struct CDataHead {
    PyObject_HEAD
    char *b_ptr;
    int b_needsfree;
    PyObject *b_base;
    Py_ssize_t b_size;
    Py_ssize_t b_length;
    Py_ssize_t b_index;
    PyObject *b_objects;
};

// Whether ctypes' data objects are laid out as CDataHead says: the members
// ctypes itself declares on `cdata` (its _CData base) lie where CDataHead
// puts them. When they do not, nothing below may be used and the direct
// routes stay off.
inline bool ctypes_data_layout_known(PyTypeObject *cdata) {
    struct Expected {
        const char *name;
        Py_ssize_t offset;
    };
    const Expected expected[] = {{"_b_needsfree_", static_cast<Py_ssize_t>(offsetof(CDataHead, b_needsfree))},
                                 {"_b_base_", static_cast<Py_ssize_t>(offsetof(CDataHead, b_base))},
                                 {"_objects", static_cast<Py_ssize_t>(offsetof(CDataHead, b_objects))}};
    PyObject *own = cdata->tp_dict;
    if (!own) return false;
    for (const Expected &e : expected) {
        PyObject *d = PyDict_GetItemString(own, e.name);
        if (!d || member_offset(d) != e.offset) return false;
    }
    return member_type(PyDict_GetItemString(own, "_b_needsfree_")) == member_type_int();
}

// The memory of ctypes data object `o` (one whose type derives from _CData,
// checked by the caller), or null when it is smaller than `need` bytes.
inline char *ctypes_data_memory(PyObject *o, Py_ssize_t need) {
    auto *d = reinterpret_cast<CDataHead *>(o);
    return d->b_size >= need ? d->b_ptr : nullptr;
}

// Whether ctypes data object `o` owns its memory (which ctypes.resize then
// moves) rather than viewing memory owned elsewhere (in_dll, from_address, a
// pointer's contents), which never moves. Buys: the address of a view is
// looked up once and kept.
inline bool ctypes_owns_memory(PyObject *o) { return reinterpret_cast<CDataHead *>(o)->b_needsfree != 0; }

// The address a foreign function object calls, as ctypes reads it at a call:
// the first word of its memory; null when it holds none. `func` derives from
// _CFuncPtr, checked by the caller. Buys: a twin's entry point called from C,
// with no argument conversion per call.
inline void *ctypes_function_address(PyObject *func) {
    char *p = ctypes_data_memory(func, static_cast<Py_ssize_t>(sizeof(void *)));
    void *fn = nullptr;
    if (p) std::memcpy(&fn, p, sizeof fn);
    return fn;
}

// Where ctypes keeps, inside foreign function objects, a field it set on
// `probe` to the object `value`: its byte offset past the head, found by
// looking for that value, or -1. Buys, with the offsets checked on probes
// when the module loads (ctypes_function_field): the converters ctypes made
// from the argtypes set on a function (each type's `from_param`, taken when
// argtypes was set and called at every call whatever the types say later),
// which lie in the word before argtypes, and the parameter flags that turn
// arguments into results.
inline Py_ssize_t ctypes_function_field_offset(PyObject *probe, PyObject *value) {
    const Py_ssize_t word = static_cast<Py_ssize_t>(sizeof(PyObject *));
    auto *words = reinterpret_cast<PyObject **>(probe);
    for (Py_ssize_t off = static_cast<Py_ssize_t>(sizeof(CDataHead)); off + word <= Py_TYPE(probe)->tp_basicsize;
         off += word)
        if (words[off / word] == value) return off;
    return -1;
}

// Foreign function `func`'s field at `offset` (from
// ctypes_function_field_offset), borrowed, or null when it is not set.
inline PyObject *ctypes_function_field(PyObject *func, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(func) + offset);
}

// The ctypes type of structure field descriptor `field` (a CField), as
// ctypes made it when the class was made and reads and writes the field with
// since, whatever the class's `_fields_` list holds by now: borrowed, found
// at `offset` (from ctypes_field_type_offset). Buys: a field read and
// written in the structure's memory as the type it really has.
inline PyObject *ctypes_field_type(PyObject *field, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(field) + offset);
}

// Where a CField keeps its type, found on two fields `a` and `b` of a probe
// structure declared as `type_a` and `type_b`: the one word after the
// object's head that holds each's type. -1 when there is none.
inline Py_ssize_t ctypes_field_type_offset(PyObject *a, PyObject *type_a, PyObject *b, PyObject *type_b) {
    const Py_ssize_t word = static_cast<Py_ssize_t>(sizeof(PyObject *));
    if (Py_TYPE(a) != Py_TYPE(b)) return -1;
    for (Py_ssize_t off = static_cast<Py_ssize_t>(sizeof(PyObject)); off + word <= Py_TYPE(a)->tp_basicsize;
         off += word)
        if (ctypes_field_type(a, off) == type_a && ctypes_field_type(b, off) == type_b) return off;
    return -1;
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
