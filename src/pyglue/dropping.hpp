// Letting go of what user code handed the library: a callback replaced or
// removed, a callback's result, what a section keeps until it ends.
//
// Dropping the last reference runs the object's finaliser, which is Python
// code like any other call, and may be where the finalising interpreter ends
// this thread (a finaliser that sleeps or waits for a worker takes the
// interpreter back). Such drops are often made from a destructor, which may
// not throw: the thread's forced unwind would abort the process there. So the
// drop is made through call_or_stay (staying_at_exit.hpp), which keeps such a
// thread where it is, and never as a bare decref inside a noexcept frame.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/errors.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Lets go of a reference the caller owns (none for null). Safe in a
// destructor: nothing leaves it.
inline void drop(PyObject *owned) noexcept {
    if (!owned) return;
    call_or_stay([owned] { Py_DECREF(owned); });
}

// The result of a call whose value is not used (a callback's): its error
// raised, the value dropped.
inline void drop_result(PyObject *result) {
    if (!result) throw py::error_already_set();
    drop(result);
}

}  // namespace pyglue
