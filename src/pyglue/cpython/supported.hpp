// The interpreters these modules are built for, and the one place to start a
// port to another.
//
// The modules' direct routes lean on CPython's insides: the storage of lists
// and floats, type version tags, the type attribute cache, descriptor layouts,
// ctypes' objects and its pointer-type table. Every such use is in this
// folder, behind a small named function with its version checks beside it and
// the public-API fallback, or an #error where there is none. Porting to a new
// interpreter means reading this folder; a module file never touches those
// insides itself.
//
// The build refuses other interpreters with a message before anything is
// compiled (CMakeLists.txt); the guard below stops a build set up by hand.
#pragma once

#include <Python.h>

#if defined(Py_GIL_DISABLED)
#error "twx_api: free-threaded CPython builds are not served: the direct routes grow lists and read type version tags with the GIL as their only lock"
#endif
#if defined(PYPY_VERSION) || defined(GRAALVM_PYTHON)
#error "twx_api: only CPython is served: the direct routes read CPython's object layouts"
#endif
#if PY_VERSION_HEX < 0x030A0000
#error "twx_api: CPython 3.10 or later is required"
#endif
#if PY_VERSION_HEX >= 0x030E0000
#error "twx_api: CPython 3.14 and later are not served yet (ctypes keeps pointer types on the types themselves there, and private functions used here changed): port src/pyglue/cpython first"
#endif
