// Iterating what user code returned or handed in, as a Python loop iterates
// it: iter(o), next(it), list(o). Each may run Python code (an __iter__ or
// __next__ of the caller's, a generator, an enumeration's own __iter__), so
// each goes through call_or_stay.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/lookups.hpp"
#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// iter(o)
inline py::object iterate(py::handle o) {
    return steal(call_or_stay([&] { return PyObject_GetIter(o.ptr()); }));
}

// next(it): the next item, or a null object once the iterator is done; an
// error of the iterator's is raised.
inline py::object next_item(py::handle it) {
    PyObject *item = call_or_stay([&] { return PyIter_Next(it.ptr()); });
    if (!item && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// list(o)
inline py::list list_of(py::handle o) {
    return steal<py::list>(call_or_stay([&] { return PySequence_List(o.ptr()); }));
}

}  // namespace pyglue
