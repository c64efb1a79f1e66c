// Dictionaries made and filled past the public API, for hot paths that build
// one per reply or per tick.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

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

// Whether looking a str up in a dictionary can run no Python code: every key
// it holds is an exact str (a split table, or a combined one that the
// interpreter keeps as text keys), so no key's __eq__ is ever called. A
// dictionary that holds any other key compares it by its own __eq__ when the
// hashes meet, and that may run anything.
// Buys: a run of look-ups after which what was read first is still what the
// dictionary holds, checked on the keys object as the interpreter's own
// specialised attribute loads check it.
class TextKeys {
  public:
    // 3.10 tells the kinds apart by the look-up function a keys object
    // uses; two of them serve text keys only, and a fresh dict shows both.
    void init() {
#if PY_VERSION_HEX < 0x030B0000
        PyObject *d = PyDict_New();
        if (!d || PyDict_SetItemString(d, "a", Py_None) < 0 || PyDict_SetItemString(d, "b", Py_None) < 0) {
            Py_XDECREF(d);
            throw pybind11::error_already_set();
        }
        text_lookups_[0] = keys_head(d)->lookup;
        if (PyDict_DelItemString(d, "a") < 0) {
            Py_DECREF(d);
            throw pybind11::error_already_set();
        }
        text_lookups_[1] = keys_head(d)->lookup;
        Py_DECREF(d);
#endif
    }

    bool only_text(PyObject *dict) const {
        auto *d = reinterpret_cast<PyDictObject *>(dict);
        if (d->ma_values) return true;  // a split table takes str keys only
#if PY_VERSION_HEX < 0x030B0000
        void *lookup = keys_head(dict)->lookup;
        return lookup && (lookup == text_lookups_[0] || lookup == text_lookups_[1]);
#else
        return keys_head(dict)->kind != 0;  // DICT_KEYS_GENERAL is 0; the others hold exact str keys
#endif
    }

  private:
    // The head of the interpreter's keys object, as each version lays it out.
#if PY_VERSION_HEX < 0x030B0000
    struct KeysHead {
        Py_ssize_t refcnt, size;
        void *lookup;
    };
    void *text_lookups_[2] = {};
#else
    struct KeysHead {
        Py_ssize_t refcnt;
        uint8_t log2_size, log2_index_bytes, kind;
    };
#endif
    static const KeysHead *keys_head(PyObject *dict) {
        return reinterpret_cast<const KeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    }
};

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
