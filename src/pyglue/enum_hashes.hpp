// Enumeration members' hashes taken once, for hot paths that insert members
// as dictionary keys (cpython::insert_known_hash) where each insertion would
// otherwise run the member's Python __hash__.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/dicts.hpp"
#include "pyglue/lookups.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {

// Enum's own __hash__ hashes the member's `_name_`, so a hash taken once
// stands for a call of it while the class still answers __hash__ with that
// function, nothing on the class stands between a member's `_name_` and its
// own __dict__ (hold(), to ask once per dictionary filled without running
// Python code), and the member still holds the name text it had (same_name(),
// per member). Otherwise the insertion must call the hash, as it would in
// Python.
class EnumHashes {
public:
    // Starts over for the members of `type`: none is taken until take().
    void reset(PyTypeObject *type) {
        type_ = type;
        hash_fn_ = pybind11::object();
        if constexpr (!cpython::kKnownHashInsertion) return;
        pybind11::object enum_hash = module_attr("enum", "Enum").attr("__dict__").attr("get")("__hash__");
        if (!enum_hash.is_none() && cpython::class_attribute(type, PYGLUE_NAME("__hash__")) == enum_hash.ptr())
            hash_fn_ = enum_hash;
    }
    // `member`'s hash, and the name text it stands for, when it hashes as
    // Enum's own does; false (and no hash held for any member) otherwise.
    bool take(pybind11::handle member, Py_hash_t &hash, pybind11::object &name) {
        if (!hash_fn_) return false;
        name = member.attr("_name_");
        if (!PyUnicode_CheckExact(name.ptr())) return drop();
        hash = pybind11::hash(member);
        if (hash != pybind11::hash(name)) return drop();
        return true;
    }
    bool hold() const {
        return hash_fn_ && cpython::class_attribute(type_, PYGLUE_NAME("__hash__")) == hash_fn_.ptr() &&
               type_->tp_getattro == PyObject_GenericGetAttr && !cpython::class_attribute(type_, PYGLUE_NAME("_name_"));
    }
    // Whether `member` still holds `name` (as taken) in its own __dict__,
    // which hold() made sure is what its attribute lookup reads.
    static bool same_name(PyObject *member, PyObject *name) {
        PyObject *dict = cpython::instance_dict(member);
        if (!dict) return false;
        PyObject *now = PyDict_GetItemWithError(dict, PYGLUE_NAME("_name_"));  // borrowed
        if (!now) PyErr_Clear();
        return now == name;
    }

private:
    bool drop() {
        hash_fn_ = pybind11::object();
        return false;
    }
    PyTypeObject *type_ = nullptr;
    pybind11::object hash_fn_;  // Enum.__hash__, while the members hash that way
};

}  // namespace pyglue
