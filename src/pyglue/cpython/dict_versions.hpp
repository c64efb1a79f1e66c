// Dictionary versions: up to 3.12 the interpreter gives a dictionary a new
// version, drawn from one counter it shares with every other dictionary, on
// each change to it, and no other dictionary, even one made later at the
// same address, ever has that version. Whether a version vouches for what
// the dictionary holds depends on how it was changed:
// - a store through the dictionary's own functions (an item set, replaced or
//   deleted, the interpreter's generic attribute store, which every store
//   into an instance's split table takes) gives the new version before it
//   drops the old value, so a finaliser that this runs already sees both;
// - 3.11 and 3.12's specialised instance-attribute store into a combined
//   table (an instance whose __dict__ was replaced by a plain dict, or that
//   outgrew its class's shared keys) drops the old value first: a finaliser
//   run by that drop sees the new value under the old version, while what
//   was read under that version may already be freed;
// - on 3.12 a dict watcher runs Python code inside a store, before the
//   change, under the old version.
// So a version vouches for a split table's contents at any moment Python
// code can run (kept_version), and for a combined table's only where no
// such store can reach it (a module's namespace, which that store never
// serves).
// Buys: one comparison per call instead of a dozen look-ups of an object's
// attributes that nothing has changed since the last call.
#pragma once

#include <cstdint>

#include "pyglue/cpython/supported.hpp"

namespace pyglue __attribute__((visibility("hidden"))) {
namespace cpython {

// `dict`'s version (an exact or derived dict), or 0 where none can be relied
// on. From 3.13 on none is: an attribute stored through an instance's inline
// values leaves its materialised __dict__'s version as it was (seen on
// 3.13.0), and 3.14 drops the field.
inline uint64_t dict_version(PyObject *dict) {
#if PY_VERSION_HEX < 0x030D0000
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // deprecated in 3.12 for the watchers that replace it
#endif
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
#else
    (void)dict;
    return 0;
#endif
}

// Whether a str looked up or stored in `dict` meets exact str keys only, so
// that no key's __eq__ (which may be Python code) runs: true for a split
// table (an instance's __dict__ sharing its class's keys), which takes no
// other key; false where that is not known.
// Buys: a store whose old value and new version can be read with no Python
// code run in between.
inline bool only_text_keys(PyObject *dict) {
#if PY_VERSION_HEX < 0x030D0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_values != nullptr;
#else
    (void)dict;
    return false;
#endif
}

// An instance dictionary's version where it vouches for the contents at any
// moment Python code can run (a split table: every store into it gives the
// version before dropping the old value), else 0.
// Buys: what an instance's dictionary held can be kept across calls without
// holding it, so an instance dropped by its user is freed as before.
inline uint64_t kept_version(PyObject *dict) { return only_text_keys(dict) ? dict_version(dict) : 0; }

// Whether a dict watcher may run Python code inside a store into `dict`:
// one is set on it (3.12 keeps the watchers' bits in the low byte of the
// version; none exist before 3.12).
// Buys: a store that runs no Python code can be told from one that may,
// without a watcher of our own.
inline bool dict_watched(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    return (dict_version(dict) & 0xFF) != 0;
#else
    (void)dict;
    return false;
#endif
}

}  // namespace cpython
}  // namespace pyglue
