// Dictionaries made, filled and read past the public API, for hot paths that
// build one per reply or per tick, or read a few attributes per call.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <cstdint>
#include <cstring>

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

// The interpreter's keys object and its entries, as each version lays them
// out (3.10: Objects/dict-common.h; 3.11-3.13: pycore_dict.h, the lock of
// free-threaded builds aside, which are refused). Read by TextKeys and
// QuietLookup below, each of which checks it against dictionaries it made.
namespace dict_layout {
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
using TextEntry = Entry;
inline size_t slots(const Keys *k) { return static_cast<size_t>(k->size); }
inline int index_width(const Keys *k) {
    return k->size <= 0xff ? 1 : k->size <= 0xffff ? 2 : k->size <= 0xffffffffLL ? 4 : 8;
}
inline const char *entry_base(const Keys *k) { return k->indices + slots(k) * static_cast<size_t>(index_width(k)); }
inline bool general(const Keys *) { return true; }
#else
struct Keys {
    Py_ssize_t refcnt;
    uint8_t log2_size, log2_index_bytes, kind;
    uint32_t version;
    Py_ssize_t usable, nentries;
    char indices[1];
};
struct Entry {  // DICT_KEYS_GENERAL
    Py_hash_t hash;
    PyObject *key, *value;
};
struct TextEntry {  // the kinds that hold exact str keys only
    PyObject *key, *value;
};
inline size_t slots(const Keys *k) { return size_t{1} << k->log2_size; }
inline int index_width(const Keys *k) {
    return k->log2_size < 8 ? 1 : k->log2_size < 16 ? 2 : k->log2_size < 32 ? 4 : 8;
}
inline const char *entry_base(const Keys *k) { return k->indices + (size_t{1} << k->log2_index_bytes); }
inline bool general(const Keys *k) { return k->kind == 0; }  // DICT_KEYS_GENERAL
#endif
inline const Keys *keys_of(PyObject *dict) {
    return reinterpret_cast<const Keys *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}
inline const TextEntry *text_entries(const Keys *k) { return reinterpret_cast<const TextEntry *>(entry_base(k)); }
inline const Entry *general_entries(const Keys *k) { return reinterpret_cast<const Entry *>(entry_base(k)); }
// The index table's slot i: an entry's position, -1 (empty) or -2 (deleted).
inline Py_ssize_t index_at(const Keys *k, size_t i) {
    switch (index_width(k)) {
        case 1: return reinterpret_cast<const int8_t *>(k->indices)[i];
        case 2: return reinterpret_cast<const int16_t *>(k->indices)[i];
        case 4: return reinterpret_cast<const int32_t *>(k->indices)[i];
        default: return static_cast<Py_ssize_t>(reinterpret_cast<const int64_t *>(k->indices)[i]);
    }
}
// The values of a split table, or null for any other (and, on 3.13, for an
// object's inline values once invalidated: they are no longer the
// dictionary's).
inline PyObject *const *split_values(PyObject *dict) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (!d->ma_values) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    struct Values {
        uint8_t capacity, size, embedded, valid;
        PyObject *values[1];
    };
    auto *v = reinterpret_cast<const Values *>(d->ma_values);
    if (v->embedded && !v->valid) return nullptr;
    return v->values;
#else
    return reinterpret_cast<PyObject *const *>(d->ma_values);
#endif
}

// The value at entry `i` (whose key was just checked): the entry's own in a
// combined table, the instance's beside it in a split one; false where the
// split values are no longer the dictionary's.
inline bool value_at(PyObject *dict, Py_ssize_t i, PyObject *&value) {
    if (!reinterpret_cast<PyDictObject *>(dict)->ma_values) {
        const Keys *k = keys_of(dict);
        value = general(k) ? general_entries(k)[i].value : text_entries(k)[i].value;
        return true;
    }
    PyObject *const *values = split_values(dict);
    if (!values) return false;
    value = values[i];
    return true;
}

}  // namespace dict_layout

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

    bool layout_ok() const { return layout_ok_; }

    bool only_text(PyObject *dict) const {
        if (reinterpret_cast<PyDictObject *>(dict)->ma_values) return true;  // a split table takes str keys only
#if PY_VERSION_HEX < 0x030B0000
        void *lookup = keys_of(dict)->lookup;
        return lookup && (lookup == text_lookups_[0] || lookup == text_lookups_[1]);
#else
        return !dict_layout::general(keys_of(dict));  // the other kinds hold exact str keys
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
    using Keys = dict_layout::Keys;
    static const dict_layout::TextEntry *entries(const Keys *k) { return dict_layout::text_entries(k); }
    static const Keys *keys_of(PyObject *dict) { return dict_layout::keys_of(dict); }
    static bool value_at(PyObject *dict, Py_ssize_t i, PyObject *&value) {
        return dict_layout::value_at(dict, i, value);
    }
#if PY_VERSION_HEX < 0x030B0000
    void *text_lookups_[2] = {};
#endif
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

// A look-up in a dictionary that may hold keys other than str (ctypes'
// pointer-type table, a namespace someone stored such a key in), made only as
// far as it runs no Python code: the interpreter compares the key looked for
// with another only when their hashes meet, and that comparison may be any
// __eq__. So the table is probed as the interpreter probes it: the key found
// by identity is the answer, an empty slot says absent, and an entry of the
// same hash but another key says "unsure" (the caller then asks the
// dictionary itself, knowing Python code may run).
// Buys: ctypes' tables read on the direct route without running a colliding
// key's __eq__ behind its back.
class QuietLookup {
  public:
    enum Result { Found, Absent, Unsure };

    // Checks the layout against a dictionary made here (a few hundred keys,
    // so that two widths of index are tried): where it does not match, every
    // look-up is unsure.
    void init() {
        PyObject *d = PyDict_New();
        PyObject *keys = PyList_New(0);
        bool made = d && keys;
        for (int i = 0; made && i < 300; ++i) {
            PyObject *k = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
            made = k && PyList_Append(keys, k) == 0 && PyDict_SetItem(d, k, keys) == 0;
            Py_XDECREF(k);
        }
        layout_ok_ = made;
        for (Py_ssize_t i = 0; layout_ok_ && i < PyList_GET_SIZE(keys); ++i) {
            PyObject *value = nullptr;
            layout_ok_ = find(d, PyList_GET_ITEM(keys, i), value) == Found && value == keys;
        }
        if (layout_ok_) {
            PyObject *value = nullptr, *other = PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type);
            made = other != nullptr;
            layout_ok_ = made && find(d, other, value) == Absent;
            Py_XDECREF(other);
        }
        Py_XDECREF(d);
        Py_XDECREF(keys);
        if (!made) throw pybind11::error_already_set();
    }

    // dict[key] (borrowed) when found, for a `key` whose hash runs no Python
    // code (a class's, by identity; an exact str's).
    Result find(PyObject *dict, PyObject *key, PyObject *&value) const {
        if (!layout_ok_ || !PyDict_CheckExact(dict)) return Unsure;
        hashfunc by_identity = PyBaseObject_Type.tp_hash;
        Py_hash_t hash = PyUnicode_CheckExact(key) ? reinterpret_cast<PyASCIIObject *>(key)->hash
                         : Py_TYPE(key)->tp_hash == by_identity || Py_TYPE(key)->tp_hash == PyType_Type.tp_hash
                             ? Py_TYPE(key)->tp_hash(key)
                             : -1;
        if (hash == -1) return Unsure;
        const dict_layout::Keys *k = dict_layout::keys_of(dict);
        size_t mask = dict_layout::slots(k) - 1, perturb = static_cast<size_t>(hash), i = static_cast<size_t>(hash) & mask;
        for (size_t probes = 0; probes <= mask + 64; ++probes) {
            Py_ssize_t ix = dict_layout::index_at(k, i);
            if (ix == -1) return Absent;
            if (ix >= 0) {
                PyObject *other;
                Py_hash_t other_hash;
                if (dict_layout::general(k)) {
                    const dict_layout::Entry &e = dict_layout::general_entries(k)[ix];
                    other = e.key, other_hash = e.hash;
                } else {
                    other = dict_layout::text_entries(k)[ix].key;
                    other_hash = reinterpret_cast<PyASCIIObject *>(other)->hash;
                }
                if (other == key) {
                    // A split table's keys are its class's: the value may be
                    // missing from this dictionary.
                    if (!dict_layout::value_at(dict, ix, value)) return Unsure;
                    return value ? Found : Absent;
                }
                if (other_hash == hash) return Unsure;
            }
            perturb >>= 5;
            i = (i * 5 + perturb + 1) & mask;
        }
        return Unsure;
    }

  private:
    bool layout_ok_ = false;
};

// Gives the combined dictionary `dict`, whose entries are `keys` in this
// order with no deletion among them, the new `values` in place (a new
// reference to each is taken; the old ones are dropped). False, and nothing
// changed, where the dictionary is not laid out so. Only for a dictionary
// nothing but its maker can reach (no watcher, no cached version, no other
// holder can tell it from a new one). Refused too where an old value is
// not an exact float or int: Python code that could reach the dictionary
// may have put there what runs Python code when let go of (a finaliser that
// frees what `values` borrows, or that changes the dictionary mid-refill),
// so that nothing runs until every value is in.
// Buys: a snapshot remade every tick without a new dictionary each time.
inline bool refill_values(PyObject *dict, PyObject *const *keys, PyObject *const *values, Py_ssize_t n) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (!PyDict_CheckExact(dict) || d->ma_values || d->ma_used != n) return false;
    const dict_layout::Keys *k = dict_layout::keys_of(dict);
    if (k->nentries != n || !dict_layout::general(k)) return false;
    auto *entries = const_cast<dict_layout::Entry *>(dict_layout::general_entries(k));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *old = entries[i].value;
        if (entries[i].key != keys[i] || !old || !(PyFloat_CheckExact(old) || PyLong_CheckExact(old))) return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *old = entries[i].value;
        entries[i].value = Py_NewRef(values[i]);
        Py_DECREF(old);
    }
    return true;
}

// Whether a change to `dict` is reported to dict watchers (3.12 on), which
// may run Python code: a store into a dictionary none watches runs none of
// its own. Read as the interpreter reads it before it notifies: the watcher
// bits it keeps beside the dictionary's version (never the version itself).
inline bool dict_watched(PyObject *dict) {
#if PY_VERSION_HEX >= 0x030C0000
    // The field is deprecated as a version; its low bits are the watchers'.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return (reinterpret_cast<PyDictObject *>(dict)->ma_version_tag & 0xFF) != 0;  // DICT_WATCHER_MASK
#pragma GCC diagnostic pop
#else
    (void)dict;
    return false;
#endif
}

// A split table's values as last seen: while the dictionary (held by the
// caller) is still split with the same value storage and as many keys, and
// every value is the very object it was, nothing it holds has changed. A
// split table never becomes split again once it is not (a store that cannot
// share the keys, a clear, gives it a combined table of its own), and its
// keys are only ever added to, so the storage's address and the count of
// keys vouch for the table being the one seen, and the values are compared
// one by one (never a version of the dictionary's).
// Buys: one comparison of a few cache lines where a dozen look-ups would
// each walk the table.
class SplitPrint {
  public:
    // Takes the print of `dict`: false, and none kept, where it is no split
    // table, holds more than a print keeps, or `layout_ok` (TextKeys') says
    // its layout is not known.
    bool take(PyObject *dict, bool layout_ok) {
        storage_ = nullptr;
        PyObject *const *values = layout_ok ? dict_layout::split_values(dict) : nullptr;
        if (!values) return false;
        Py_ssize_t n = dict_layout::keys_of(dict)->nentries;
        if (n > kMost) return false;
        std::memcpy(copy_, values, sizeof(PyObject *) * static_cast<size_t>(n));
        storage_ = values;
        n_ = n;
        return true;
    }
    bool same(PyObject *dict) const {
        if (!storage_) return false;
        PyObject *const *values = dict_layout::split_values(dict);
        return values == storage_ && dict_layout::keys_of(dict)->nentries == n_ &&
               std::memcmp(copy_, values, sizeof(PyObject *) * static_cast<size_t>(n_)) == 0;
    }

  private:
    static constexpr Py_ssize_t kMost = 64;
    const void *storage_ = nullptr;
    Py_ssize_t n_ = 0;
    PyObject *copy_[kMost];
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
