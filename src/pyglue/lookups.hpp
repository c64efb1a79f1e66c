// Names looked up when they are used, never cached, so that tests and users
// can patch them; imports of sibling modules; interned attribute names. A
// look-up may run Python code (a property, __getattr__), so it goes through
// call_or_stay like any other call into Python code.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "pyglue/staying_at_exit.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

namespace py = pybind11;

// Imports are looked up on every call so that tests and users can patch them.
inline py::object module_attr(const char *module, const char *attr) {
    return py::module_::import(module).attr(attr);
}

// getattr under the presence rule: only AttributeError means absent (nullptr,
// no error left set); any other error propagates. A new reference otherwise.
inline PyObject *attr_if_present(py::handle obj, py::handle name) {
    PyObject *r = call_or_stay([&] { return PyObject_GetAttr(obj.ptr(), name.ptr()); });
    if (r) return r;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
}

// Presence test: only AttributeError means absent; any other error propagates.
inline bool has_attr(py::handle obj, py::handle name) {
    PyObject *r = attr_if_present(obj, name);
    if (!r) return false;
    Py_DECREF(r);
    return true;
}
inline bool has_attr(py::handle obj, const char *name) { return has_attr(obj, py::str(name)); }

// hasattr as the C API's PyObject_HasAttrString answers it: any error while
// looking counts as absent.
inline bool has_attr_quietly(py::handle obj, const char *name) {
    return call_or_stay([&] { return PyObject_HasAttrString(obj.ptr(), name); }) != 0;
}

// getattr for raw C functions: a new reference, or nullptr with an error set
// (also when the name itself could not be made, as PYGLUE_NAME may fail).
inline PyObject *getattr_raw(PyObject *obj, PyObject *name) {
    return name ? call_or_stay([&] { return PyObject_GetAttr(obj, name); }) : nullptr;
}

// getattr(obj, name, None) with the same presence rule.
inline py::object get_attr_or_none(py::handle obj, py::handle name) {
    PyObject *r = attr_if_present(obj, name);
    return r ? py::reinterpret_steal<py::object>(r) : py::none();
}
inline py::object get_attr_or_none(py::handle obj, const char *name) { return get_attr_or_none(obj, py::str(name)); }

// `from <module> import <name>`: a module without the name is an ImportError,
// as the statement makes it.
inline py::object from_import(const char *module, const char *name) {
    PyObject *v = attr_if_present(py::module_::import(module), py::str(name));
    if (v) return py::reinterpret_steal<py::object>(v);
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    throw py::error_already_set();
}

// A module global looked up now (a borrowed reference), so that a patched one
// is used; a missing one is the interpreter's NameError.
inline PyObject *module_global(py::handle globals, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(globals.ptr(), name.ptr());
    if (v) return v;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw py::error_already_set();
}

// The same as an object, for a name written in the C++ source.
inline py::object global(py::handle globals, const char *name) {
    return py::reinterpret_borrow<py::object>(module_global(globals, py::str(name)));
}

// mapping.get(key): a plain dict directly, anything else through its own get().
inline py::object mapping_get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return mapping.attr("get")(key);
}

// super(cls, self).<name>, as a method of `cls` written in Python reaches
// its parent's (the parent constructor, for one).
inline py::object super_attr(py::handle cls, py::handle self, const char *name) {
    return module_attr("builtins", "super")(cls, self).attr(name);
}

inline py::object get_logger(const std::string &name) {
    return module_attr("logging", "getLogger")(name);
}

// Attribute and method names as interned strings, each made on first use:
// immutable constants shared by every copy of a module (not state), which
// spare building and hashing a new name object on every call.
inline PyObject *interned(const char *text, PyObject *&slot) {
    if (!slot) slot = PyUnicode_InternFromString(text);
    return slot;
}
#define PYGLUE_NAME(text)                        \
    ([]() -> PyObject * {                        \
        static PyObject *slot = nullptr;         \
        return ::pyglue::interned(text, slot);   \
    }())

// The same as a handle, for code that raises: failing to make it is raised.
inline py::handle checked_name(PyObject *name) {
    if (!name) throw py::error_already_set();
    return name;
}
#define PYGLUE_STR(text) (::pyglue::checked_name(PYGLUE_NAME(text)))

// `from <module> import <name>` for each (module, name) pair, under the bare
// sibling module names first (package directory on the path); when any of them
// fails with ImportError (a bare module that lacks a name counts, as for the
// statement), all of them again from the package modules, so the names never
// come from a mix of the two. Any other error propagates.
inline std::vector<py::object> from_siblings(
    std::initializer_list<std::pair<const char *, const char *>> names) {
    std::vector<py::object> values;
    values.reserve(names.size());
    try {
        for (const auto &n : names) values.push_back(from_import(n.first, n.second));
        return values;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    values.clear();
    for (const auto &n : names)
        values.push_back(from_import((std::string("twx_api.") + n.first).c_str(), n.second));
    return values;
}

// A new reference from the C API as an object, or its pending error raised.
template <typename T = py::object>
inline T steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<T>(o);
}

}  // namespace pyglue
