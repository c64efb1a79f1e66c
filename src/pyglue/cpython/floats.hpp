// Floats made from a double's bits.
#pragma once

#include <cstdint>
#include <cstring>

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// A new float holding the double whose bits are `bits`; null with
// MemoryError set when there is no memory. Made as the interpreter's own
// constructor makes one when its free list is empty, straight from the object
// allocator, its class set and its reference made as the interpreter's
// inline object initialisation does (float is no heap type: no reference to
// the class is taken); _Py_NewReference keeps what a debug build, tracemalloc
// and (3.13) a reference tracer do for a new object. Buys: a long log keeps
// every float it makes, so the free list is always empty and
// PyFloat_FromDouble would look into it for nothing; and one call per float
// fewer than PyObject_Init.
inline PyObject *new_float_from_bits(uint64_t bits) {
#if PY_VERSION_HEX < 0x030E0000
    auto *f = static_cast<PyFloatObject *>(PyObject_Malloc(sizeof(PyFloatObject)));
    if (!f) return PyErr_NoMemory();
    Py_SET_TYPE(reinterpret_cast<PyObject *>(f), &PyFloat_Type);
    _Py_NewReference(reinterpret_cast<PyObject *>(f));
    std::memcpy(&f->ob_fval, &bits, 8);
    return reinterpret_cast<PyObject *>(f);
#else
    double d;
    std::memcpy(&d, &bits, 8);
    return PyFloat_FromDouble(d);
#endif
}

}  // namespace cpython
}  // namespace pyglue
