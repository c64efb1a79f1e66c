// Dictionary versions: up to 3.12 the interpreter gives a dictionary a new
// version, drawn from one counter it shares with every other dictionary, on
// each change to it (an item set, replaced or deleted, an attribute stored
// through an instance's __dict__). A fact read from a dictionary (that it
// holds this value under that name, or nothing) still holds while the
// dictionary has the version it was read under; and no other dictionary,
// even one made later at the same address, ever has that version.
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

}  // namespace cpython
}  // namespace pyglue
