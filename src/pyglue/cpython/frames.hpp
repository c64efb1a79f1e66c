// What the running frames tell about their code.
#pragma once

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// The file name `code` was compiled from, borrowed (the code object holds
// it). Buys: a field read where the public route is a getattr per frame.
// The field has kept its name and meaning through every change of the code
// object's layout up to 3.13.
inline PyObject *code_filename(PyCodeObject *code) {
#if PY_VERSION_HEX < 0x030E0000
    return code->co_filename;
#else
    PyObject *name = PyObject_GetAttrString(reinterpret_cast<PyObject *>(code), "co_filename");
    if (!name) {
        PyErr_Clear();
        return Py_None;
    }
    Py_DECREF(name);  // the code object keeps it
    return name;
#endif
}

}  // namespace cpython
}  // namespace pyglue
