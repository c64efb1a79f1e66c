// Whether the end of the program has begun for the USB transport: its exit
// hook (twx_over_usb's atexit hook, readers_at_exit.hpp) sets the flag before
// it waits for the readers to stand still. A blocking request of an actuator
// asks for it: once it is set no request is sent (no answer could come any
// more: the readers stand still), and one inside a callback ends as its
// timeout would end it, so that the callback returns while the hook still
// waits for it.
//
// The flag is twx_over_usb's own; its address is kept in the interpreter's
// dictionary, where the other modules (shared libraries of their own) find
// it. A module's code is never unloaded, so the address stays good as long as
// the process runs. It is looked up at each question: absent (the transport
// never imported, or the dictionary already cleared at the very end) means
// not begun.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <atomic>

#include "pyglue/lookups.hpp"

namespace twx {
namespace transport __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// The name says the layout: a std::atomic<bool>.
constexpr const char *kExitFlagName = "twx_api.transport.exiting.v1";

inline bool exit_begun() {
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict) return false;
    PyObject *found = PyDict_GetItemWithError(dict, PYGLUE_STR(kExitFlagName).ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (!PyCapsule_IsValid(found, kExitFlagName)) return false;
    return static_cast<std::atomic<bool> *>(PyCapsule_GetPointer(found, kExitFlagName))->load();
}

}  // namespace transport
}  // namespace twx
