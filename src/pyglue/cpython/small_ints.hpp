// The interpreter's shared small ints, recognised by their address. Buys: a
// byte value from a list element that is one of them with one subtraction and
// one comparison, where the int conversion would be a call per element.
//
// CPython 3.10 to 3.13 keep one object for each int from -5 to 256, in one
// array. That is checked when the table is made, not assumed: when the ints
// 0 to 255 do not lie one after the other at a power-of-two stride, nothing is
// recognised and every element goes through the int conversion.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <array>
#include <cstdint>

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

class SmallIntBytes {
  public:
    // Finds where the small ints 0 to 255 lie.
    void find() {
        namespace py = pybind11;
        for (long i = 0; i < 256; ++i) {
            PyObject *v = PyLong_FromLong(i);
            if (!v) throw py::error_already_set();
            ints_[static_cast<size_t>(i)] = py::reinterpret_steal<py::object>(v);
        }
        uintptr_t base = reinterpret_cast<uintptr_t>(ints_[0].ptr());
        uintptr_t stride = reinterpret_cast<uintptr_t>(ints_[1].ptr()) - base;
        if (stride == 0 || (stride & (stride - 1)) != 0) return;
        for (long i = 0; i < 256; ++i) {
            PyObject *again = PyLong_FromLong(i);
            bool shared = again == ints_[static_cast<size_t>(i)].ptr();
            Py_XDECREF(again);
            if (!shared || reinterpret_cast<uintptr_t>(again) != base + uintptr_t(i) * stride) return;
        }
        unsigned shift = 0;
        while ((uintptr_t(1) << shift) != stride) ++shift;
        base_ = base;
        span_ = 255 * stride;
        shift_ = shift;
    }

    // The byte value of `item` when it is one of the small ints 0 to 255
    // (checked by identity); -1 for any other object.
    int byte_of(PyObject *item) const {
        uintptr_t offset = reinterpret_cast<uintptr_t>(item) - base_;
        if (offset > span_ || (offset & ((uintptr_t(1) << shift_) - 1)) != 0) return -1;
        size_t i = offset >> shift_;
        return ints_[i].ptr() == item ? static_cast<int>(i) : -1;
    }

  private:
    std::array<pybind11::object, 256> ints_;
    uintptr_t base_ = 0, span_ = 0;  // zero span: nothing recognised
    unsigned shift_ = 0;
};

}  // namespace cpython
}  // namespace pyglue
