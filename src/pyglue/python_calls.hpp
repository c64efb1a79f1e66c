// The C API's calls of Python objects, each made through call_or_stay
// (staying_at_exit.hpp): a thread that the finalising interpreter ends inside
// one stays there. Each returns a new reference, or nullptr with the error
// set, as the call it stands for.
#pragma once

#include <Python.h>

#include <cstddef>

#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

inline PyObject *vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames = nullptr) {
    return call_or_stay([&] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}
inline PyObject *vectorcall_method(PyObject *name, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames = nullptr) {
    return call_or_stay([&] { return PyObject_VectorcallMethod(name, args, nargsf, kwnames); });
}
inline PyObject *call_no_args(PyObject *callable) {
    return call_or_stay([&] { return PyObject_CallNoArgs(callable); });
}
inline PyObject *call_one_arg(PyObject *callable, PyObject *arg) {
    return call_or_stay([&] { return PyObject_CallOneArg(callable, arg); });
}
inline PyObject *call_method_no_args(PyObject *o, PyObject *name) {
    return call_or_stay([&] { return PyObject_CallMethodNoArgs(o, name); });
}
inline PyObject *call_method_one_arg(PyObject *o, PyObject *name, PyObject *arg) {
    return call_or_stay([&] { return PyObject_CallMethodOneArg(o, name, arg); });
}

}  // namespace pyglue
