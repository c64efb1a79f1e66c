// Raising Python errors from C++, and the boundary where C++ exceptions
// become the pending Python error.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <exception>
#include "pyglue/python_calls.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// raise type(message): the exception made by calling the type, as a raise
// statement makes it, so that a subclass's own constructor runs.
[[noreturn]] inline void raise(PyObject *type, py::handle message) {
    PyObject *exc = call_one_arg(type, message.ptr());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(type, exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}
[[noreturn]] inline void raise_not_implemented(const char *message) { raise(PyExc_NotImplementedError, message); }

// Body of a raw CPython function: C++ exceptions become the pending Python
// error and the function returns nullptr, as CPython expects.
template <typename Body>
inline PyObject *raw_call(Body &&body) noexcept {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (py::builtin_exception &e) {
        e.set_error();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        // An unwind begun in an implicit call into Python code stays here;
        // anything else may not leave the function, as ever.
        stay_if_thread_ends();
        std::terminate();
    }
    return nullptr;
}

}  // namespace pyglue
