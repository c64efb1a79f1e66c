// The address and payload checks of TWX frames, on Python values: shared by
// the protocol helpers and the transports' send checks.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "core/wire.hpp"
#include "pyglue/arguments.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Address checks on Python ints, so that huge values answer false instead of
// overflowing a C type.
inline bool twx_address_in_range(py::handle v, const char *name, long lo, long hi) {
    py::int_ i = pyglue::as_int(v, name);
    return i >= py::int_(lo) && i <= py::int_(hi);
}
inline bool valid_twx_address(py::handle v, const char *name = "address") {
    return twx_address_in_range(v, name, twx::kAddressMin, twx::kAddressMax);
}
// Only the length counts; an object without one raises the interpreter's TypeError.
inline bool valid_twx_payload(py::handle payload) {
    Py_ssize_t n = PyObject_Length(payload.ptr());
    if (n < 0) throw py::error_already_set();
    return n >= 1 && n <= twx::kMaxPayloadSize;
}

}  // namespace transport
}  // namespace twx
