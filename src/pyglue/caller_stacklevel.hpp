// The stack level at which a warning raised from a C body names its caller's
// line, past the defs the module put in front of its bodies.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/frames.hpp"
#include "pyglue/output.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The defs in front of a module's bodies are compiled with the file name
// "<module name>" (compile_def): counting those frames from the innermost
// gives the level of the first line outside them, the user's line even when
// one of the module's own defs forwarded the call (an override calling its
// parent's method through super, say).
inline int stacklevel_past_defs(py::handle module_name) {
    py::str own("<" + str(module_name) + ">");
    int level = 1;
    PyFrameObject *frame = PyEval_GetFrame();  // borrowed
    Py_XINCREF(frame);
    while (frame) {
        PyCodeObject *code = PyFrame_GetCode(frame);
        int same = PyUnicode_Compare(cpython::code_filename(code), own.ptr()) == 0;
        Py_DECREF(code);
        if (!same) break;
        ++level;
        PyFrameObject *back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    return level;
}

}  // namespace pyglue
