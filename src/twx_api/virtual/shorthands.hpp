// The short names the virtual actuator's parts write their Python objects
// with: a held object, a borrowed one taken into holding, a new float, NaN,
// a copied dict, and pyglue's attribute and call helpers. Included only by
// the virtual actuator's module and its headers; only copy_dict may run
// Python code (a snapshot replaced by some other mapping).
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <limits>

#include "pyglue/attribute_access.hpp"
#include "pyglue/pyglue.hpp"
#include "pyglue/python_calls.hpp"
#include "twx_api/virtual/twin_fields.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

namespace py = pybind11;
namespace tv = twx::virt;

using obj = py::object;
using pyglue::call_method;
using pyglue::get_attr;
using pyglue::raise;
using pyglue::steal;
using pyglue::truth;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

inline obj borrow(PyObject *p) { return py::reinterpret_borrow<obj>(p); }
inline obj flt(double d) { return steal(PyFloat_FromDouble(d)); }

// dict(d): a copy of the latest snapshot, whatever mapping it was replaced by.
inline obj copy_dict(py::handle d) {
    if (PyDict_CheckExact(d.ptr())) return steal(PyDict_Copy(d.ptr()));
    return steal(pyglue::call_one_arg((PyObject *)&PyDict_Type, d.ptr()));
}

}  // namespace virt
}  // namespace twx
