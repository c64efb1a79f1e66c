// Arguments taken the way the interpreter takes them, with its exact
// messages for a wrong type and for a wrong call.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <string>
#include <vector>

#include "pyglue/python_calls.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

inline constexpr const char *kSubclassSentence =
    "Subclasses of built-in types are refused; pass the built-in type itself.";

// TypeError "Argument 'name' has incorrect type (expected T, got U)"; for a
// subclass of the expected built-in type one fixed sentence follows.
[[noreturn]] inline void raise_arg_type(const char *name, const char *expected, py::handle value,
                                        bool subclass = false) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s",
                 name, expected, Py_TYPE(value.ptr())->tp_name, subclass ? ". " : "",
                 subclass ? kSubclassSentence : "");
    throw py::error_already_set();
}

// A number in the interpreter's sense: it has an integer, index or float slot.
inline bool is_number(py::handle v) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) return false;
    PyNumberMethods *nb = Py_TYPE(v.ptr())->tp_as_number;
    return nb && (nb->nb_index || nb->nb_int || nb->nb_float);
}

// TypeError "Expected <expected>, got <type of value>": a stored value that
// is not of the type a getter promises.
[[noreturn]] inline void raise_expected(const char *expected, py::handle value) {
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", expected, Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}
// For raw C functions: `value` (a new reference, or null with an error set)
// when it is None or of exactly `type`, else the error above, nullptr and
// the reference dropped.
inline PyObject *exact_or_none(PyObject *value, PyTypeObject *type) {
    if (!value || value == Py_None || Py_TYPE(value) == type) return value;
    PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", type->tp_name, Py_TYPE(value)->tp_name);
    Py_DECREF(value);
    return nullptr;
}

// Integer parameter: an exact int is kept as it is (no C overflow); any other
// number goes through int(); anything else is a TypeError naming the argument.
inline py::int_ as_int(py::handle v, const char *name) {
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::int_>(v);
    if (!is_number(v)) raise_arg_type(name, "int", v);
    PyObject *r = call_or_stay([&] { return PyNumber_Long(v.ptr()); });  // __index__, __int__
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
}

// Parameter of an exact built-in type (list, dict, str, ...). None passes only
// when allowed. Returns the value itself.
inline py::object exact(py::handle v, PyTypeObject *type, const char *name, bool allow_none = false) {
    if (Py_TYPE(v.ptr()) == type) return py::reinterpret_borrow<py::object>(v);
    if (allow_none && v.is_none()) return py::reinterpret_borrow<py::object>(v);
    raise_arg_type(name, type->tp_name, v, PyObject_TypeCheck(v.ptr(), type) != 0);
}
inline py::list exact_list(py::handle v, const char *name) {
    return py::reinterpret_borrow<py::list>(exact(v, &PyList_Type, name));
}
inline py::dict exact_dict(py::handle v, const char *name) {
    return py::reinterpret_borrow<py::dict>(exact(v, &PyDict_Type, name));
}

// True/false parameter: the truth value of whatever is passed; errors raised
// while testing truth propagate.
inline bool truth(py::handle v) {
    int r = call_or_stay([&] { return PyObject_IsTrue(v.ptr()); });  // __bool__, __len__
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Float parameter as a C double, whose refusal is the interpreter's own float
// conversion error ("must be real number, not str"), for signatures that
// declare a plain float and name no argument in the message.
inline double as_double(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
    double d = call_or_stay([&] { return PyFloat_AsDouble(v.ptr()); });  // __float__, __index__
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return d;
}

// Raises the interpreter's own TypeError for a wrong call of a def named
// `qualname` with the parameters `names` (the first `required` without a
// default), after `implicit` positional-only parameters (self). The texts of
// these errors change between interpreter versions (3.13 added "Did you mean
// ...?" to an unexpected keyword), so instead of copying them, the error path
// makes such a def and calls it with the same arguments. Never on a good call.
[[noreturn]] inline void raise_wrong_call(const char *qualname, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames, const char *const *names, Py_ssize_t count,
                                          Py_ssize_t required, Py_ssize_t implicit) {
    std::string name(qualname);
    name = name.substr(name.rfind('.') + 1);
    std::string params;
    for (Py_ssize_t i = 0; i < implicit; ++i) params += "self, ";
    if (implicit) params += "/, ";
    for (Py_ssize_t i = 0; i < count; ++i) params += std::string(names[i]) + (i < required ? ", " : "=None, ");
    std::string src = "def " + name + "(" + params + "):\n    pass\n";
    py::module_ builtins = py::module_::import("builtins");
    py::dict scope;
    scope["__builtins__"] = builtins;
    builtins.attr("exec")(builtins.attr("compile")(src, "<wrong call>", "exec"), scope);
    py::object def = scope[name.c_str()];
    def.attr("__qualname__") = qualname;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<PyObject *> call(static_cast<size_t>(implicit + nargs + nkw), Py_None);
    for (Py_ssize_t i = 0; i < nargs + nkw; ++i) call[static_cast<size_t>(implicit + i)] = args[i];
    PyObject *result = vectorcall(def.ptr(), call.data(), static_cast<size_t>(implicit + nargs), kwnames);
    if (result) {  // the caller saw a wrong call that the def takes: a fault of the caller's parameter table
        Py_DECREF(result);
        PyErr_Format(PyExc_SystemError, "%s(): argument binding disagrees with its def", qualname);
    }
    throw py::error_already_set();
}

// Binds the arguments of a METH_FASTCALL | METH_KEYWORDS method (self not
// among `args`) to the parameters `names`, of which the first `required` have
// no default, as a Python def does; a wrong call raises the interpreter's
// own message. `out[i]` gets a borrowed reference, or stays nullptr for a
// parameter left to its default. `qualname` names the function in messages.
// `interned`, when given, holds the same names as interned str objects: a
// keyword that is one of them is found without comparing text.
inline void bind_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      const char *const *names, Py_ssize_t count, Py_ssize_t required, PyObject **out,
                      Py_ssize_t implicit = 1, PyObject *const *interned = nullptr) {
    // `implicit` parameters (self) are not among `names` but count in the
    // interpreter's messages, as they do for a method.
    for (Py_ssize_t i = 0; i < count; ++i) out[i] = nullptr;
    if (nargs > count) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = 0;
        if (interned)
            while (i < count && key != interned[i]) ++i;
        if (i == count || !interned) {
            i = 0;
            while (i < count && PyUnicode_CompareWithASCIIString(key, names[i]) != 0) ++i;
        }
        if (i == count || out[i]) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
        out[i] = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < required; ++i)
        if (!out[i]) raise_wrong_call(qualname, args, nargs, kwnames, names, count, required, implicit);
}

// Binds the arguments of a vectorcall (self, when there is one, among `args`
// and `names`) to the parameters `names`, of which the first `required` have
// no default, as a Python def does, with the interpreter's messages for a
// wrong call. `out[i]` gets a borrowed reference, or stays nullptr for a
// parameter left to its default. A call with only positional arguments in
// range costs one comparison and the copy.
inline void bind_def_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                          const char *const *names, Py_ssize_t count, Py_ssize_t required, PyObject **out,
                          PyObject *const *interned = nullptr) {
    if (!kwnames && nargs >= required && nargs <= count) {
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        for (Py_ssize_t i = nargs; i < count; ++i) out[i] = nullptr;
        return;
    }
    bind_args(qualname, args, nargs, kwnames, names, count, required, out, 0, interned);
}

// int & mask for an exact int, as the interpreter's & computes it (negative
// values as unlimited-width two's complement), with no Python int made while
// the value fits a C long long. `mask` is not negative.
inline unsigned long long int_and(py::handle exact_int, unsigned long long mask) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(exact_int.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return static_cast<unsigned long long>(v) & mask;
    py::int_ m(mask);
    PyObject *r = PyNumber_And(exact_int.ptr(), m.ptr());
    if (!r) throw py::error_already_set();
    unsigned long long bits = PyLong_AsUnsignedLongLong(r);
    Py_DECREF(r);
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return bits;
}

}  // namespace pyglue
