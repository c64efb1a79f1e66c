// Dictionaries made and filled past the public API, for hot paths that build
// one per reply or per tick.
#pragma once

#include "pyglue/cpython/supported.hpp"

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
// 3.13 moved the declaration out of its public headers but still exports it.
extern "C" PyAPI_FUNC(int) _PyDict_SetItem_KnownHash(PyObject *mp, PyObject *key, PyObject *item, Py_hash_t hash);
#endif

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// Whether insert_known_hash really skips the key's __hash__.
inline constexpr bool kKnownHashInsertion = PY_VERSION_HEX < 0x030E0000;

// dict[key] = value, where `hash` is hash(key); -1 with an exception set on
// failure. Buys: enumeration members as keys, whose Python __hash__ would
// otherwise run on every insertion (see pyglue/enum_hashes.hpp for when a
// hash taken once still stands for a call of it).
inline int insert_known_hash(PyObject *dict, PyObject *key, PyObject *value, Py_hash_t hash) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_SetItem_KnownHash(dict, key, value, hash);
#else
    (void)hash;
    return PyDict_SetItem(dict, key, value);
#endif
}

// A new, empty dict with room for `entries` items; null with an error set on
// failure. Buys: a dict filled right away does not grow step by step.
inline PyObject *new_presized_dict(Py_ssize_t entries) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(entries);
#else
    (void)entries;
    return PyDict_New();
#endif
}

}  // namespace cpython
}  // namespace pyglue
