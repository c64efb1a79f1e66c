// The reads of a short call kept for the next one: what the tick read from
// an actuator's dictionary, its wrapper's and its library module's
// (KeptReads, module_state.hpp), used again while each dictionary keeps the
// version it had then (split tables only, whose version vouches for them
// whenever Python code can run). A controller calling step(steps=1) reads
// the same dozen attributes every call; the module's own writes between
// calls (the count and snapshot a step stores, change_setpoint's setpoint)
// update the kept reads instead of voiding them. Whatever else changes a dictionary
// gives it a new version, and the next call reads it afresh. Runs no Python
// code. Included only by the virtual actuator's module and its headers.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <iterator>
#include <utility>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/dict_versions.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/shorthands.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

// A class seen to define none of the tick's operations anew, as of its
// version tag (any change to the class gives it a new one).
inline bool type_checked(const PyTypeObject *t, const std::pair<PyTypeObject *, unsigned int> &seen) {
    return seen.first == t && pyglue::cpython::same_type_version(const_cast<PyTypeObject *>(t), seen.second);
}

// The entry kept for `dict`, whatever its version, or null. Its pointers
// may be stale: only what its versions vouch for is read through them.
inline KeptReads *kept_for(State &st, PyObject *dict) {
    for (KeptReads &k : st.kept)
        if (k.dict == dict) return &k;
    return nullptr;
}

// The entry for `dict`: its own, or the oldest, emptied.
inline KeptReads &kept_entry(State &st, PyObject *dict) {
    if (KeptReads *k = kept_for(st, dict)) return *k;
    KeptReads &k = st.kept[st.kept_next++ % std::size(st.kept)];
    k = KeptReads{};
    return k;
}

// The reads kept for `self`, while its class is the one the tick last found
// plain and its dictionary has the version they were kept under; else null.
inline KeptReads *kept_current(State &st, PyObject *self) {
    if (!type_checked(Py_TYPE(self), st.own_type)) return nullptr;
    PyObject *dict = pyglue::cpython::instance_dict(self);
    uint64_t version = dict ? pyglue::cpython::dict_version(dict) : 0;
    if (!version) return nullptr;
    KeptReads &last = st.kept[st.kept_last];
    if (last.dict == dict && last.version == version) return &last;
    for (unsigned i = 0; i < std::size(st.kept); ++i)
        if (st.kept[i].dict == dict && st.kept[i].version == version) {
            st.kept_last = i;
            return &st.kept[i];
        }
    return nullptr;
}

// Whether the wrapper's reads kept in `k` still hold: its dictionary and
// class unchanged since.
inline bool wrapper_current(const State &st, const KeptReads &k) {
    const KeptReads::Wrapper &wr = k.wrapper;
    PyObject *a = k.actuator;
    return wr.dict && wr.version && pyglue::cpython::instance_dict(a) == wr.dict &&
           pyglue::cpython::dict_version(wr.dict) == wr.version && type_checked(Py_TYPE(a), st.wrapper_type) &&
           st.wrapper_type.second == wr.type_version;
}

// Whether step's initialisation, as the class defines it, has nothing to
// do, by the reads kept for `self`: its own methods for it, connected, and
// its wrapper's `_initialized` True.
inline bool initialized_as_kept(State &st, PyObject *self) {
    const KeptReads *k = kept_current(st, self);
    return k && k->init_own && k->connected == Py_True && k->wrapper.initialized == Py_True && wrapper_current(st, *k);
}

// self._latest_feedback (borrowed), as the reads kept for `self` know it,
// or null.
inline PyObject *latest_as_kept(State &st, PyObject *self) {
    const KeptReads *k = kept_current(st, self);
    return k ? k->latest : nullptr;
}

// self.<name> = value, one of the names the tick reads or writes on the
// actuator (State::state_names), keeping the reads kept for `self` when they
// were current before: `update` brings the entry up to date with the value.
// No Python code may run between the store and reading the dictionary's new
// version: the old value is held across the store (no finaliser), the
// dictionary must hold str keys only (no key's __eq__ while the name is
// looked up) and have no watcher (whose code would run inside the store,
// and could change the dictionary or the kept entries). The entry is found
// again after the store all the same, never held across it. Python code
// may run once the entry is updated, and whatever it changes gives the
// dictionary a newer version still.
template <typename Update>
inline void write_kept(State &st, PyObject *self, PyObject *name, py::handle value, Update update) {
    const KeptReads *k = kept_current(st, self);
    if (!k || !pyglue::cpython::only_text_keys(k->dict) || pyglue::cpython::dict_watched(k->dict))
        return pyglue::set_attr(self, name, value);
    PyObject *dict = k->dict;
    const uint64_t before = k->version;
    PyObject *was = PyDict_GetItemWithError(dict, name);
    if (!was && PyErr_Occurred()) throw py::error_already_set();
    obj old = was ? borrow(was) : obj();
    // What the attribute store would do: the class holds nothing of the name
    // and stores attributes the ordinary way (both checked with its version).
    if (PyDict_SetItem(dict, name, value.ptr()) < 0) throw py::error_already_set();
    KeptReads *now = kept_for(st, dict);
    if (!now || now->version != before) return;
    now->version = pyglue::cpython::dict_version(dict);
    update(*now);
}
inline void write_kept(State &st, PyObject *self, PyObject *name, py::handle value) {
    write_kept(st, self, name, value, [](KeptReads &) {});
}

}  // namespace virt
}  // namespace twx
