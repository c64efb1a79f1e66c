// Dictionaries made, filled and read past the public API, for hot paths that
// build one per reply or per tick, or read a few attributes per call.
#pragma once

#include "pyglue/pybind11_calls.hpp"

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

// Reading a dictionary with text keys only, where no look-up can run Python
// code: every key it holds is an exact str (a split table, or a combined one
// that the interpreter keeps as text keys), so no key's __eq__ is ever
// called. A dictionary that holds any other key compares it by its own
// __eq__ when the hashes meet, and that may run anything.
// Buys: a run of reads after which what was read first is still what the
// dictionary holds, and each read made as the interpreter's own specialised
// attribute loads make it: at the entry a hint names, while that entry holds
// the very name looked for (its keys object says where the value is now),
// instead of a hashed look-up. A hint is a position, checked at every use;
// the value is read from the dictionary each time.
class TextKeys {
  public:
    // Learns how the keys object tells its kind (3.10: by its look-up
    // function, two of which serve text keys only), and checks the layout
    // read below against dictionaries made here: where it does not match,
    // every read is a public look-up.
    void init() {
        PyObject *names[3] = {PyUnicode_InternFromString("twx_probe_a"), PyUnicode_InternFromString("twx_probe_b"),
                              PyUnicode_InternFromString("twx_probe_c")};
        PyObject *d = PyDict_New();
        PyObject *cls = PyObject_CallFunction((PyObject *)&PyType_Type, "s()N", "Probe", PyDict_New());
        PyObject *inst = cls ? PyObject_CallNoArgs(cls) : nullptr;
        bool made = names[0] && names[1] && names[2] && d && inst;
        for (int i = 0; made && i < 3; ++i)
            made = PyDict_SetItem(d, names[i], names[i]) == 0 && PyObject_SetAttr(inst, names[i], names[i]) == 0;
        if (made) {
#if PY_VERSION_HEX < 0x030B0000
            text_lookups_[0] = keys_of(d)->lookup;
            layout_ok_ = probe_fits(d, names);
            made = PyDict_DelItem(d, names[2]) == 0;
            if (made) text_lookups_[1] = keys_of(d)->lookup;
#else
            layout_ok_ = probe_fits(d, names);
#endif
            PyObject *idict = made ? PyObject_GenericGetDict(inst, nullptr) : nullptr;
            made = idict != nullptr;
            layout_ok_ = layout_ok_ && made && only_text(idict) && probe_fits(idict, names);
            Py_XDECREF(idict);
        }
        for (PyObject *n : names) Py_XDECREF(n);
        Py_XDECREF(d);
        Py_XDECREF(inst);
        Py_XDECREF(cls);
        if (!made) throw pybind11::error_already_set();
    }

    bool only_text(PyObject *dict) const {
        if (reinterpret_cast<PyDictObject *>(dict)->ma_values) return true;  // a split table takes str keys only
#if PY_VERSION_HEX < 0x030B0000
        void *lookup = keys_of(dict)->lookup;
        return lookup && (lookup == text_lookups_[0] || lookup == text_lookups_[1]);
#else
        return keys_of(dict)->kind != 0;  // DICT_KEYS_GENERAL is 0; the others hold exact str keys
#endif
    }

    // dict[name] for an interned str `name`, borrowed, or null where the
    // dictionary (one with text keys only) holds none; `hint` is the entry
    // the name was last found at, and is set again when it no longer is.
    PyObject *read(PyObject *dict, PyObject *name, uint16_t &hint) const {
        if (layout_ok_) {
            const Keys *k = keys_of(dict);
            if (hint < k->nentries && entries(k)[hint].key == name) {
                PyObject *value;
                if (value_at(dict, hint, value)) return value;
            }
        }
        PyObject *v = PyDict_GetItemWithError(dict, name);  // no error: str keys only
        if (v && layout_ok_) {
            const Keys *k = keys_of(dict);
            for (Py_ssize_t i = 0; i < k->nentries && i < 0xFFFF; ++i)
                if (entries(k)[i].key == name) {
                    hint = static_cast<uint16_t>(i);
                    break;
                }
        }
        return v;
    }

  private:
    // The interpreter's keys object and its entries, as each version lays
    // them out (3.10: Objects/dict-common.h; 3.11-3.13: pycore_dict.h, the
    // lock of free-threaded builds aside, which are refused).
#if PY_VERSION_HEX < 0x030B0000
    struct Keys {
        Py_ssize_t refcnt, size;
        void *lookup;
        Py_ssize_t usable, nentries;
        char indices[1];
    };
    struct Entry {
        Py_hash_t hash;
        PyObject *key, *value;
    };
    static const Entry *entries(const Keys *k) {
        size_t width = k->size <= 0xff ? 1 : k->size <= 0xffff ? 2 : k->size <= 0xffffffffLL ? 4 : 8;
        return reinterpret_cast<const Entry *>(k->indices + static_cast<size_t>(k->size) * width);
    }
    void *text_lookups_[2] = {};
#else
    struct Keys {
        Py_ssize_t refcnt;
        uint8_t log2_size, log2_index_bytes, kind;
        uint32_t version;
        Py_ssize_t usable, nentries;
        char indices[1];
    };
    struct Entry {
        PyObject *key, *value;
    };
    static const Entry *entries(const Keys *k) {
        return reinterpret_cast<const Entry *>(k->indices + (size_t{1} << k->log2_index_bytes));
    }
#endif
    static const Keys *keys_of(PyObject *dict) {
        return reinterpret_cast<const Keys *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
    }
    // The value at entry `i` (whose key was just checked): the entry's own in
    // a combined table, the instance's beside it in a split one; false where
    // the split values are no longer the dictionary's (3.13: an object's
    // inline values once invalidated).
    static bool value_at(PyObject *dict, Py_ssize_t i, PyObject *&value) {
        auto *d = reinterpret_cast<PyDictObject *>(dict);
        if (!d->ma_values) {
            value = entries(keys_of(dict))[i].value;
            return true;
        }
#if PY_VERSION_HEX >= 0x030D0000
        struct Values {
            uint8_t capacity, size, embedded, valid;
            PyObject *values[1];
        };
        auto *v = reinterpret_cast<const Values *>(d->ma_values);
        if (v->embedded && !v->valid) return false;
        value = v->values[i];
#else
        value = reinterpret_cast<PyObject *const *>(d->ma_values)[i];
#endif
        return true;
    }
    // Whether the layout above reads each of the three names a probe
    // dictionary holds (each its own value) where the dictionary has it.
    bool probe_fits(PyObject *dict, PyObject *const *names) const {
        const Keys *k = keys_of(dict);
        if (k->nentries < 3 || k->nentries > 64) return false;
        for (int n = 0; n < 3; ++n) {
            bool found = false;
            for (Py_ssize_t i = 0; i < k->nentries && !found; ++i) {
                PyObject *value = nullptr;
                found = entries(k)[i].key == names[n] && value_at(dict, i, value) && value == names[n];
            }
            if (!found) return false;
        }
        return true;
    }
    bool layout_ok_ = false;
};

// The entry each name was last found at, per name (by identity), for
// TextKeys::read; a handful of names, found in a few dictionaries each.
class NameHints {
  public:
    uint16_t &of(PyObject *name) {
        size_t i = (reinterpret_cast<uintptr_t>(name) >> 4) & (kSize - 1);
        for (size_t n = 0; n < kSize; ++n, i = (i + 1) & (kSize - 1)) {
            if (names_[i] == name) return hints_[i];
            if (!names_[i]) {
                names_[i] = name;  // compared by address only, never followed
                return hints_[i];
            }
        }
        return spare_;
    }

  private:
    static constexpr size_t kSize = 128;
    PyObject *names_[kSize] = {};
    uint16_t hints_[kSize] = {};
    uint16_t spare_ = 0;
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
