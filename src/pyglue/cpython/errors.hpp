// The pending exception, set aside while other calls run and put back after.
#pragma once

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// From 3.12 on the interpreter holds a pending error as one exception
// object; before, as its type, value and traceback.
struct PendingError {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception = nullptr;
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
#endif
};

// Takes the pending error (if any) out of the interpreter's hands: no error
// is set afterwards. The caller owns what it returns until restore_error.
inline PendingError take_error() {
    PendingError e;
#if PY_VERSION_HEX >= 0x030C0000
    e.exception = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&e.type, &e.value, &e.traceback);
#endif
    return e;
}

// Makes `e` the pending error again (replacing any set meanwhile) and gives
// up the references it held.
inline void restore_error(PendingError &e) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(e.exception);
    e.exception = nullptr;
#else
    PyErr_Restore(e.type, e.value, e.traceback);
    e.type = e.value = e.traceback = nullptr;
#endif
}

}  // namespace cpython
}  // namespace pyglue
