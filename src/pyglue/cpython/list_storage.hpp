// A list's item storage, reserved and filled directly. Buys: a log that
// appends to many long lists per tick grows each of them once for a long run
// of appends (the list's own growth by an eighth copies a long list over and
// over), and an append into reserved room is a store and a size update.
//
// The storage is the list's item array and its allocated count, which
// CPython 3.10 to 3.13 (with the GIL) lay out alike. There is no public way
// to reserve room; a port without these layouts must give the callers a
// route through PyList_Append.
#pragma once

#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX >= 0x030E0000 || defined(Py_GIL_DISABLED)
#error "pyglue/cpython/list_storage.hpp: list storage is laid out as CPython 3.10-3.13 lay it out; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// Whether `o` is a list (not a subclass) that holds its item array, with at
// least its length in room: the only lists the functions below may be given.
// list.sort() detaches the array for as long as it sorts (the list then
// reads as empty with a room of -1, and what is appended meanwhile is thrown
// away with a ValueError); a list this cannot vouch for is left to the
// interpreter's own append.
inline bool list_storage_attached(PyObject *o) {
    if (!PyList_CheckExact(o)) return false;
    auto *list = reinterpret_cast<PyListObject *>(o);
    return list->allocated >= Py_SIZE(o) && (list->ob_item != nullptr || list->allocated == 0);
}

// Whether the exact list `o`, which nothing vouched for since Python code
// last ran, can take one append into reserved room (it may then be given to
// list_append_reserved): the interpreter keeps an item array of `allocated`
// slots whenever that is above its size (a list without an array has 0,
// one being sorted -1). Buys: the one check a direct append needs.
inline bool list_room_for_one(PyObject *o) { return reinterpret_cast<PyListObject *>(o)->allocated > Py_SIZE(o); }

// The items `list` has room for without growing.
inline Py_ssize_t list_capacity(PyObject *list) { return reinterpret_cast<PyListObject *>(list)->allocated; }

// Gives `list` room for exactly `capacity` items (not fewer than it holds):
// false, and the list unchanged, when that memory is not there.
inline bool list_set_capacity(PyObject *list, Py_ssize_t capacity) {
    auto *l = reinterpret_cast<PyListObject *>(list);
    if (capacity < Py_SIZE(l)) capacity = Py_SIZE(l);
    auto **items = static_cast<PyObject **>(PyMem_Realloc(l->ob_item, sizeof(PyObject *) * static_cast<size_t>(capacity)));
    if (!items) return false;
    l->ob_item = items;
    l->allocated = capacity;
    return true;
}

// Appends `item` into room that list_room_for_one says is there; the list
// takes the reference.
inline void list_append_reserved(PyObject *list, PyObject *item) {
    auto *l = reinterpret_cast<PyListObject *>(list);
    Py_ssize_t n = Py_SIZE(l);
    l->ob_item[n] = item;
    Py_SET_SIZE(l, n + 1);
}

}  // namespace cpython
}  // namespace pyglue
