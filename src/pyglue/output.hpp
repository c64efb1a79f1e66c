// Warnings, printed lines and text, made by the interpreter so that they read
// as Python code would write them.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <string>
#include <utility>

#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// ----------------------------------------------------------------- warnings

// A C function has no frame of its own, so stacklevel 1 from here already
// names the Python line that called us: what Python code would get with
// stacklevel=2 from inside the function.
// A C body behind a Python def (python_def) has that def's frame above it:
// it passes stacklevel 2 to reach its caller's line.
inline void warn(const std::string &message, PyObject *category, int stacklevel = 1) {
    module_attr("warnings", "warn")(message, py::handle(category), py::arg("stacklevel") = stacklevel);
}
inline void deprecated(const std::string &old_name, const std::string &new_name, int stacklevel = 1) {
    warn(old_name + " is deprecated, use " + new_name + " instead", PyExc_DeprecationWarning, stacklevel);
}

// -------------------------------------------------------------------- print

template <typename... Args>
inline void print(Args &&...args) {
    py::module_::import("builtins").attr("print")(std::forward<Args>(args)...);
}

// Text forms of the interpreter: str(x), format(x, spec).
inline std::string str(py::handle v) { return py::str(v).cast<std::string>(); }
inline std::string format(py::handle v, const char *spec) {
    return py::str(module_attr("builtins", "format")(v, spec)).cast<std::string>();
}

// Text made by the interpreter from a printf-style format (%S is str(x), %R
// repr(x)): every str it can hold goes through, lone surrogates too (file
// names that are not UTF-8), which str() above, by way of UTF-8, refuses.
template <typename... Args>
inline py::str text(const char *fmt, Args... args) {
    PyObject *r = PyUnicode_FromFormat(fmt, args...);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

}  // namespace pyglue
