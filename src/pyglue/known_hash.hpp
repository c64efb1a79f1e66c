// Dictionary insertion with a hash known in advance, for hot paths whose keys
// (enumeration members) would otherwise run their Python __hash__ on every
// insertion. CPython 3.13 moved the declaration out of its public headers but
// still exports the function; newer interpreters get the plain insertion.
#pragma once

#include <Python.h>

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

}  // namespace pyglue
