// An int's digits, written in place. Buys: a count that a hot loop stores
// once per pass, as a new int each time, written into the int the store
// before made, where no one else can see that int (no allocation, no
// release, no dictionary store).
//
// The digits lie as CPython 3.10 to 3.13 lay them out: 3.10 and 3.11 keep the
// sign and the number of digits in ob_size; 3.12 and 3.13 in lv_tag (the
// number of digits shifted past three bits that hold the sign: 0 positive,
// 1 zero, 2 negative).
#pragma once

#include <cstdint>

#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // part of Python.h from 3.11 on
#endif

#if PY_VERSION_HEX >= 0x030E0000
#error "pyglue/cpython/ints.hpp: ints are laid out as CPython 3.10-3.13 lay them out; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

namespace int_layout {
#if PY_VERSION_HEX >= 0x030C0000
inline digit *digits(PyObject *o) { return reinterpret_cast<PyLongObject *>(o)->long_value.ob_digit; }
// The number of digits and the sign (-1, 0, 1).
inline void shape(PyObject *o, Py_ssize_t &n, int &sign) {
    uintptr_t tag = reinterpret_cast<PyLongObject *>(o)->long_value.lv_tag;
    n = static_cast<Py_ssize_t>(tag >> 3);
    sign = 1 - static_cast<int>(tag & 3);
}
#else
inline digit *digits(PyObject *o) { return reinterpret_cast<PyLongObject *>(o)->ob_digit; }
inline void shape(PyObject *o, Py_ssize_t &n, int &sign) {
    Py_ssize_t size = Py_SIZE(o);
    n = size < 0 ? -size : size;
    sign = size < 0 ? -1 : size > 0;
}
#endif
}  // namespace int_layout

// Gives the exact int `o` the value `v` in place: only where the `holders`
// references its caller knows of are all there are (nothing else can tell
// the object from a new one), neither value is one of the small ints the
// interpreter shares (-5 to 256) and `v` has as many digits as `o` holds,
// of the same sign. False, and `o` unchanged, otherwise: the caller then
// makes a new int.
inline bool set_int_in_place(PyObject *o, long long v, Py_ssize_t holders) {
    if (!PyLong_CheckExact(o) || Py_REFCNT(o) != holders || (v >= -5 && v <= 256)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    if (_Py_IsImmortal(o)) return false;
#endif
    Py_ssize_t n;
    int sign;
    int_layout::shape(o, n, sign);
    digit *d = int_layout::digits(o);
    if (n == 1 && sign * static_cast<long long>(d[0]) >= -5 && sign * static_cast<long long>(d[0]) <= 256) return false;
    if (sign != (v < 0 ? -1 : 1)) return false;
    unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    digit out[(64 + PyLong_SHIFT - 1) / PyLong_SHIFT];
    Py_ssize_t k = 0;
    for (; m; m >>= PyLong_SHIFT) out[k++] = static_cast<digit>(m & PyLong_MASK);
    if (k != n) return false;
    for (Py_ssize_t i = 0; i < k; ++i) d[i] = out[i];
    return true;
}

}  // namespace cpython
}  // namespace pyglue
