// Whether an attribute an instance is asked for would still reach what the
// module set up: the class's own member, not an override in a subclass or a
// value patched onto the instance. The tick takes its direct route, and the
// class's members call one another directly, only while these say so.
// Holds the GIL; runs no Python code (the class's attribute cache and the
// instance's own dictionary are read as they are), and raises only what a
// dictionary look-up raises. Included only by the virtual actuator's module.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <utility>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// Whether `self.<name>` would find the class's own member: nothing in the
// instance's dictionary, and the type's lookup gives the member made here.
inline bool is_own(const State &st, PyObject *self, State::Own which) {
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (pyglue::cpython::class_attribute(t, st.own_names[which].ptr()) != st.own[which].ptr()) return false;
    PyObject *dict = pyglue::cpython::instance_dict(self);
    if (dict) {
        if (PyDict_GetItemWithError(dict, st.own_names[which].ptr())) return false;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}
// A class seen to define none of the tick's operations anew, as of its
// version tag (any change to the class gives it a new one).
inline bool type_checked(const PyTypeObject *t, const std::pair<PyTypeObject *, unsigned int> &seen) {
    return seen.first == t && pyglue::cpython::same_type_version(const_cast<PyTypeObject *>(t), seen.second);
}

}  // namespace virt
}  // namespace twx
