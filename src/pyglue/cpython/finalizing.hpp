// Whether the interpreter is finalising.
#pragma once

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// True once the interpreter has begun to finalise. Buys: a thread of ours
// that wants the interpreter back learns that it would be ended there. The
// question is public from 3.13 on, a private function before.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

}  // namespace cpython
}  // namespace pyglue
