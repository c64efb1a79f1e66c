// Warnings, printed lines and text, made by the interpreter so that they read
// as Python code would write them.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <string>
#include <utility>

#include "pyglue/attribute_access.hpp"
#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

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

// Text forms of the interpreter: str(x), format(x, spec). str(x) may run
// Python code (a __str__ of the caller's), so it goes through call_or_stay.
inline py::str str_of(py::handle v) {
    return steal<py::str>(call_or_stay([&] { return PyObject_Str(v.ptr()); }));
}
inline std::string str(py::handle v) { return str_of(v).cast<std::string>(); }
inline std::string format(py::handle v, const char *spec) {
    return py::str(module_attr("builtins", "format")(v, spec)).cast<std::string>();
}

// Text made by the interpreter from a printf-style format (%S is str(x), %R
// repr(x)): every str it can hold goes through, lone surrogates too (file
// names that are not UTF-8), which str() above, by way of UTF-8, refuses.
template <typename... Args>
inline py::str text(const char *fmt, Args... args) {
    PyObject *r = call_or_stay([&] { return PyUnicode_FromFormat(fmt, args...); });  // %S, %R: Python code
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// ------------------------------------------------------------------ logging

// owner.logger.<level>(text): the logger looked up now, as the instance
// answers (a property may run code), and called.
inline void log(py::handle owner, PyObject *level, py::handle text) {
    py::object logger = get_attr(owner, PYGLUE_NAME("logger"));
    call_method(logger, level, text);
}
inline void log(py::handle owner, PyObject *level, const std::string &text) { log(owner, level, py::str(text)); }
// owner.logger.<level>(fmt, arg): the record keeps both, for the logger's
// own %-formatting.
inline void log(py::handle owner, PyObject *level, py::handle fmt, py::handle arg) {
    py::object logger = get_attr(owner, PYGLUE_NAME("logger"));
    if (!level) throw py::error_already_set();
    PyObject *args[3] = {logger.ptr(), fmt.ptr(), arg.ptr()};
    steal(vectorcall_method(level, args, 3));
}

}  // namespace pyglue
