// A hook into the cyclic garbage collector.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX >= 0x030E0000
#error "pyglue/cpython/gc_hook.hpp: the generations are those of the collectors of CPython 3.10-3.13; port it"
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// Adds `hook`, called as hook(phase, info), to the callbacks the collector
// calls at the start and the end of each collection (gc.callbacks).
inline void add_collector_callback(pybind11::handle hook) {
    pybind11::module_::import("gc").attr("callbacks").attr("append")(hook);
}

// Whether a collector callback's (phase, info) announces the start of a full
// collection: phase "start" and info["generation"] the oldest generation, 2.
inline bool full_collection_start(PyObject *phase, PyObject *info) {
    if (!PyUnicode_Check(phase) || PyUnicode_CompareWithASCIIString(phase, "start") != 0 || !PyDict_Check(info))
        return false;
    PyObject *generation = PyDict_GetItemString(info, "generation");
    if (!generation || !PyLong_Check(generation)) return false;
    long g = PyLong_AsLong(generation);
    if (g == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return g == 2;
}

}  // namespace cpython
}  // namespace pyglue
