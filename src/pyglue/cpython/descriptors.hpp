// What the descriptors of types written in C hold: the C getter of a
// property, the slot a member reads. Their object layouts are CPython's
// (Include/cpython/descrobject.h), alike from 3.10 to 3.13.
#pragma once

#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMemberDef, public in Python.h from 3.12 on
#endif

#if PY_VERSION_HEX >= 0x030E0000
#error "pyglue/cpython/descriptors.hpp: descriptor objects are laid out as CPython 3.10-3.13 lay them out; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// The getter and setter table behind a getset descriptor (a property of a
// type written in C), or null for any other object. Buys: a caller that
// made sure a class still holds that very descriptor calls its getter
// directly, without the attribute protocol.
inline PyGetSetDef *getset_def(PyObject *descr) {
    if (Py_TYPE(descr) != &PyGetSetDescr_Type) return nullptr;
    return reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
}

// The byte offset of the slot that a member descriptor (a __slots__ entry)
// reads, or -1 for any other object. Buys: the slots of a record read
// straight from the object (slot_at).
inline Py_ssize_t member_offset(PyObject *descr) {
    if (Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    return reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->offset;
}

// The C type of the slot a member descriptor reads (T_INT and the like), or
// -1 for any other object; member_type_int() is that of a C int.
inline int member_type(PyObject *descr) {
    if (!descr || Py_TYPE(descr) != &PyMemberDescr_Type) return -1;
    return reinterpret_cast<PyMemberDescrObject *>(descr)->d_member->type;
}
inline int member_type_int() {
#if PY_VERSION_HEX >= 0x030C0000
    return Py_T_INT;
#else
    return T_INT;
#endif
}

// The object in `o`'s slot at `offset` (from member_offset, for `o`'s
// exact class), borrowed, or null when the slot is empty.
inline PyObject *slot_at(PyObject *o, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(o) + offset);
}

}  // namespace cpython
}  // namespace pyglue
