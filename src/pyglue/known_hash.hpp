// Dictionary insertion with a hash known in advance, for hot paths whose keys
// (enumeration members) would otherwise run their Python __hash__ on every
// insertion. CPython 3.13 moved the declaration out of its public headers but
// still exports the function; newer interpreters get the plain insertion.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/lookups.hpp"

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item, Py_hash_t hash);
#endif

namespace pyglue __attribute__((visibility("hidden"))) {

// Whether insert_known_hash really skips the key's __hash__.
inline constexpr bool kKnownHashInsertion = PY_VERSION_HEX < 0x030E0000;

// dict[key] = value, where `hash` is hash(key); -1 with an exception set on failure.
inline int insert_known_hash(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
    (void)hash;
    return PyDict_SetItem(dict, key, value);
#endif
}

// The hashes of an enumeration's members, taken once. Enum's own __hash__
// hashes the member's `_name_`, so a hash taken once stands for a call of it
// while the class still answers __hash__ with that function, nothing on the
// class stands between a member's `_name_` and its own __dict__ (hold(), to
// ask once per dictionary filled without running Python code), and the
// member still holds the name text it had (same_name(), per member).
// Otherwise the insertion must call the hash, as it would in Python.
class EnumHashes {
public:
    // Starts over for the members of `type`: none is taken until take().
    void reset(PyTypeObject *type) {
        type_ = type;
        hash_fn_ = pybind11::object();
#if PY_VERSION_HEX < 0x030E0000
        pybind11::object enum_hash = module_attr("enum", "Enum").attr("__dict__").attr("get")("__hash__");
        if (!enum_hash.is_none() && _PyType_Lookup(type, PYGLUE_NAME("__hash__")) == enum_hash.ptr()) hash_fn_ = enum_hash;
#endif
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
#if PY_VERSION_HEX < 0x030E0000
        return hash_fn_ && _PyType_Lookup(type_, PYGLUE_NAME("__hash__")) == hash_fn_.ptr() &&
               type_->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type_, PYGLUE_NAME("_name_"));
#else
        return false;
#endif
    }
    // Whether `member` still holds `name` (as taken) in its own __dict__,
    // which hold() made sure is what its attribute lookup reads.
    static bool same_name(PyObject *member, PyObject *name) {
        PyObject **dict = _PyObject_GetDictPtr(member);
        if (!dict || !*dict) return false;
        PyObject *now = PyDict_GetItemWithError(*dict, PYGLUE_NAME("_name_"));  // borrowed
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
