// pybind11, with its calls into Python code made through call_or_stay
// (staying_at_exit.hpp): `f(...)`, `o.attr("name")(...)` and every other
// call of an object through pybind11 end in one member of its argument
// collector, which is given its own definition here. A thread that the
// finalising interpreter ends inside such a call stays there, instead of
// unwinding through the frames that hold the call's arguments and results.
//
// This is the project's one way in to pybind11: included before anything
// else of pybind11, so that the definition precedes every use.
#pragma once

#if defined(PYBIND11_OVERRIDE)
#error "twx_api: include pyglue/pybind11_calls.hpp instead of <pybind11/pybind11.h>, before any other pybind11 header"
#endif

#include <pybind11/cast.h>

// The definition below copies the collector's own and reads its members:
// written for pybind11 3.1 (3.0 collects and calls arguments differently).
#if PYBIND11_VERSION_HEX < 0x03010000 || PYBIND11_VERSION_HEX >= 0x03020000
#error "twx_api: pyglue/pybind11_calls.hpp is written for pybind11 3.1.x (the layout of its argument collector); check it against this release and widen the bound here and in pyproject.toml"
#endif

#include "pyglue/staying_at_exit.hpp"

PYBIND11_NAMESPACE_BEGIN(PYBIND11_NAMESPACE)
PYBIND11_NAMESPACE_BEGIN(detail)

// The collector's call for the policy that plain calls use, as pybind11
// defines it, with the call itself made through call_or_stay.
template <>
inline object unpacking_collector<return_value_policy::automatic_reference>::call(PyObject *ptr) const {
    size_t nargs = m_args.size() - 1;  // -1 for the slot before the arguments (PY_VECTORCALL_ARGUMENTS_OFFSET)
    if (m_names) nargs -= m_names.size();
    PyObject *const *args = m_args.data() + 1;
    PyObject *names = m_names.ptr();
    PyObject *result = ::pyglue::call_or_stay(
        [&] { return PyObject_Vectorcall(ptr, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, names); });
    if (!result) throw error_already_set();
    return reinterpret_steal<object>(result);
}

PYBIND11_NAMESPACE_END(detail)
PYBIND11_NAMESPACE_END(PYBIND11_NAMESPACE)

#include <pybind11/pybind11.h>
