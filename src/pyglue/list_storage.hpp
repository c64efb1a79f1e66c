// A list's own item array, for the direct routes that write into it.
//
// Writing past a list's length is sound only while the list holds its array
// and its room (`allocated`) is what it says. list.sort() detaches the array
// for as long as it sorts (the list then reads as empty with a room of -1,
// and what is appended meanwhile is thrown away with a ValueError), so a
// route that wrote into such a list would write through a null array. A list
// this cannot vouch for is left to the interpreter's own append.
#pragma once

#include <Python.h>

namespace pyglue __attribute__((visibility("hidden"))) {

// Whether `o` is a list (not a subclass) that holds its item array, with at
// least its length in room. Interpreters whose list layout has not been
// checked here answer false: their lists go the interpreter's way.
inline bool list_storage_attached(PyObject *o) {
#if PY_VERSION_HEX < 0x030E0000
    if (!PyList_CheckExact(o)) return false;
    auto *list = reinterpret_cast<PyListObject *>(o);
    return list->allocated >= Py_SIZE(o) && (list->ob_item != nullptr || list->allocated == 0);
#else
    (void)o;
    return false;
#endif
}

}  // namespace pyglue
