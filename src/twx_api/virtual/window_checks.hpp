// Filling a window (window.hpp) and the checks that let a run of ticks take
// the direct route: every object the ticks would call is the module's own,
// the twin's step entry point can be called directly, and the log's lists
// are plain. Included only by the virtual actuator's module. prepare() may
// run Python code (attribute reads through the instance); seal(), its last
// step, runs none, so what a window holds is as of the moment it is sealed.
#pragma once

#include "pyglue/pybind11_calls.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "pyglue/cpython/attribute_lookup.hpp"
#include "pyglue/cpython/ctypes_internals.hpp"
#include "pyglue/cpython/list_storage.hpp"
#include "pyglue/cpython/type_version.hpp"
#include "pyglue/ctypes_facility.hpp"
#include "pyglue/ctypes_trusted_calls.hpp"
#include "twx_api/virtual/kept_reads.hpp"
#include "twx_api/virtual/layout_cache.hpp"
#include "twx_api/virtual/module_state.hpp"
#include "twx_api/virtual/override_detection.hpp"
#include "twx_api/virtual/shorthands.hpp"
#include "twx_api/virtual/log_sampler.hpp"
#include "twx_api/virtual/telemetry_log.hpp"
#include "twx_api/virtual/window.hpp"

namespace twx {
namespace virt __attribute__((visibility("hidden"))) {

using pyglue::set_attr;
using pyglue::ctypes_fast::memory;

// What the wrapper's step would call, as its dictionary and its library
// module's hold them: the module's step entry point, the model and the
// optional in-port values (null where absent), into `wr` and held by the
// window, with the twin library that the module's handle (`_dll`) names;
// false where the wrapper's `inp` is not the structure the tick writes or
// `_lib` is no plain module.
inline bool find_entry_point(const State &st, PyObject *actuator, KeptReads::Wrapper &wr, Window &w) {
    using pyglue::cpython::dict_version;
    PyObject *dict = pyglue::cpython::instance_dict(actuator);
    if (!dict) return false;
    uint64_t version = dict_version(dict);
    // Each value is held as soon as it is read: a key's __eq__ run by a
    // later look-up may change a dictionary and drop it. Nothing read is
    // used unless both dictionaries kept their versions.
    auto get = [](PyObject *d, PyObject *name) {
        PyObject *v = PyDict_GetItemWithError(d, name);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? borrow(v) : obj();
    };
    auto unchanged = [&] { return pyglue::cpython::instance_dict(actuator) == dict && dict_version(dict) == version; };
    obj lib = get(dict, PYGLUE_NAME("_lib"));
    obj model = lib ? get(dict, PYGLUE_NAME("model")) : obj();
    obj inp = model ? get(dict, PYGLUE_NAME("inp")) : obj();
    if (!inp || !unchanged() || inp.ptr() != wr.views[tv::kInp] || !PyModule_CheckExact(lib.ptr())) return false;
    PyObject *lib_dict = PyModule_GetDict(lib.ptr());
    uint64_t lib_version = dict_version(lib_dict);
    obj func = get(lib_dict, PYGLUE_NAME("DT_step"));
    if (!func) return false;
    obj dll = get(lib_dict, PYGLUE_NAME("_dll"));
    const void *library = dll ? pyglue::ctypes_fast::library_of(st.fx, dll) : nullptr;
    PyObject *names[3] = {PYGLUE_NAME("_reference_feedforward_torque"), PYGLUE_NAME("_impedance_speed_reference"),
                          PYGLUE_NAME("_impedance_acceleration_reference")};
    obj shadows[3];
    for (int i = 0; i < 3; ++i) shadows[i] = get(dict, names[i]);
    if (!unchanged() || dict_version(lib_dict) != lib_version) return false;
    wr.lib_dict = lib_dict;
    wr.lib_version = lib_version;
    wr.func = func.ptr();
    wr.model = model.ptr();
    wr.library = library;
    for (int i = 0; i < 3; ++i) wr.shadows[i] = shadows[i].ptr();
    wr.entry_found = true;
    w.keep_func = std::move(func);
    w.keep_model = std::move(model);
    for (int i = 0; i < 3; ++i) w.shadows[i] = std::move(shadows[i]);
    return true;
}

// The entry point, model and optional in-port values that `wr` found, held
// by the window: while the wrapper's and the library's parts are current,
// their dictionaries hold them.
inline void hold_entry_point(const KeptReads::Wrapper &wr, Window &w) {
    w.keep_func = borrow(wr.func);
    w.keep_model = borrow(wr.model);
    for (int i = 0; i < 3; ++i) w.shadows[i] = wr.shadows[i] ? borrow(wr.shadows[i]) : obj();
}

// Whether the wrapper's own step may be replaced by a direct call of the
// entry point the window holds: the wrapper reads plainly, its library
// module holds a cdecl ctypes function of `library` (the twin's) taking the
// model by pointer, ctypes' `pointer` is its own, and every value the step
// writes is a plain float.
inline bool resolve_direct_step(State &st, Window &w, const void *library) {
    if (!PyFloat_CheckExact(w.setpoint.ptr()) || !PyFloat_CheckExact(w.load.ptr())) return false;
    const FieldInfo &ref = field(w, 45), &load = field(w, 46);
    if (ref.kind != Kind::Double || load.kind != Kind::Double) return false;
    w.ref_value = PyFloat_AS_DOUBLE(w.setpoint.ptr());
    w.load_value = PyFloat_AS_DOUBLE(w.load.ptr());
    w.ref_off = ref.off;
    w.load_off = load.off;
    w.optional_count = 0;
    for (int i = 0; i < 3; ++i) {
        const FieldInfo &f = field(w, static_cast<size_t>(48 + i));
        if (f.kind == Kind::Absent) continue;
        PyObject *v = w.shadows[i].ptr();
        if (f.kind != Kind::Double || !v || !PyFloat_CheckExact(v)) return false;
        w.optional_off[w.optional_count] = f.off;
        w.optional_value[w.optional_count++] = PyFloat_AS_DOUBLE(v);
    }
    PyObject *func = w.keep_func.ptr(), *model = w.keep_model.ptr();
    PyTypeObject *ft = Py_TYPE(func);
    auto *base = (PyTypeObject *)st.fx.cfuncptr_type.ptr();
    // Checked here, not by the shared checks below: the twin runtime trusts
    // only functions its own rebinding just took from a plain CDLL handle,
    // while this entry point is whatever the library module holds now, so
    // its class must still call the way ctypes' own does, and its flags are
    // read again whenever that class changes (ctypes' flags as this module
    // loaded them: no import per window).
    if (ft->tp_base != base || ft->tp_call != base->tp_call) return false;
    if (!type_checked(ft, st.cdecl_type)) {
        if (!get_attr((PyObject *)ft, PYGLUE_NAME("_flags_")).equal(st.cdecl_flag)) return false;
        st.cdecl_type = {ft, version_of(ft)};
    }
    // Trusted on first sight, and again once its class or its library
    // changed since. One that takes no weak reference is never trusted: its
    // ticks go through Python.
    const pyglue::ctypes_fast::TrustedFunctions::Entry *entry = st.trusted.find(func);
    if (!entry || entry->type.ptr() != (PyObject *)ft || entry->library != library)
        st.trusted.trust(borrow(func), library);
    // Its address in the twin library, errcheck and restype None, the model
    // a ctypes structure, ctypes' own `pointer` making the pointer type
    // POINTER made for it, and argtypes converting through one such
    // pointer's or c_void_p's own from_param: as the twin runtime calls it
    // (the addresses are taken by seal()).
    return pyglue::ctypes_fast::direct_call_fits(st.fx, st.trusted, func, model);
}

// The twin's step called directly: prepare() lets a window tick here only
// once resolve_direct_step has found the entry point.
inline void step_twin(Window &w) {
    char *inp = w.mem[tv::kInp];
    std::memcpy(inp + w.ref_off, &w.ref_value, 8);
    std::memcpy(inp + w.load_off, &w.load_value, 8);
    for (int i = 0; i < w.optional_count; ++i) std::memcpy(inp + w.optional_off[i], &w.optional_value[i], 8);
    w.dt_step(w.model);
}

inline bool exact_ll(PyObject *v, long long &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow;
}

// A twin structure's memory. A view into the library's memory (one that
// does not own it) can never move, so its address is kept with the view
// (remember_view); any other is asked again each time (ctypes.resize moves
// the memory of an object that owns it). Runs no Python code: the memory is
// read from ctypes' own fields of the object, not through a buffer.
inline char *view_memory(const State &st, PyObject *view, Py_ssize_t need) {
    for (auto &v : st.views)
        if (v.view.ptr() == view && v.need >= need) return v.mem;
    return memory(st.fx, view, need);
}
// The address kept for a view that cannot move, or null for one that may.
inline char *remember_view(State &st, PyObject *view, Py_ssize_t need) {
    for (auto &v : st.views)
        if (v.view.ptr() == view && v.need >= need) return v.mem;
    // As ctypes.resize asks it, not as an attribute a subclass may shadow.
    int owning = pyglue::ctypes_fast::owns_memory(st.fx, view);
    char *mem = owning == 0 ? memory(st.fx, view, need) : nullptr;
    if (!mem) return nullptr;
    if (st.views.size() >= 16) st.views.erase(st.views.begin());
    st.views.push_back(State::View{borrow(view), mem, need});
    return mem;
}

// Whether the class `t` holds none of `names`: a property, slot or method of
// such a name would stand in front of the instance's own attribute.
inline bool lacks_class_attributes(PyTypeObject *t, const obj *names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (pyglue::cpython::class_attribute(t, names[i].ptr())) return false;
    return true;
}

// The checks of a window that read no attribute through Python and so run
// no Python code: made after everything else prepare() did, whatever code
// that ran, so what the ticks write and read raw is as of now. The lists
// are still the log's, each a plain list holding its own storage (not one
// being sorted), none is the feedback item list; the memory of the twin's
// structures, its model and its entry point is taken now.
inline bool seal(State &st, Window &w) {
    if (!log_plain(st, w.log.ptr())) return false;
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.mem[s] = w.fixed[s] ? w.fixed[s] : view_memory(st, w.views[s].ptr(), w.lay[s]->need);
        if (!w.mem[s]) return false;
    }
    // The address as ctypes would call it now, judged to lie in the twin
    // library (resolve_direct_step asked the loader once for it).
    void *fn = st.fx.data_object(w.keep_func.ptr()) ? pyglue::cpython::ctypes_function_address(w.keep_func.ptr())
                                                     : nullptr;
    char *mp = memory(st.fx, w.keep_model.ptr(), 1);
    if (!fn || !mp || !st.trusted.calls_library(w.keep_func.ptr(), fn)) return false;
    w.dt_step = reinterpret_cast<void (*)(void *)>(fn);
    w.model = mp;
    return start_sampling(st, w);
}

// `o.<name>` as own_attr finds it; `in_dict` turns false unless the value
// is the one `dict`, o's dictionary, holds under that name.
inline obj dict_attr(PyObject *o, PyObject *dict, PyObject *name, bool &in_dict) {
    if (dict && pyglue::cpython::instance_dict(o) == dict) {
        PyObject *v = PyDict_GetItemWithError(dict, name);
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    in_dict = false;
    return own_attr(o, name);
}

// The operations a tick calls through the instance, as the class's own
// members (checked on the class) unless the instance holds its own: the
// snapshot and the emission test always, the item map's only while there
// are items to read. The callback's call is looked up where it is made
// (emit_if_due), and step's initialisation by step.
constexpr State::Own kAlwaysOwn[] = {State::kBuildSnapshot, State::kShouldEmit};
constexpr State::Own kItemOwn[] = {State::kGetItemValue, State::kReadPath,      State::kRequireActuator,
                                   State::kHasErrors,    State::kGetDebugFlags, State::kBoolToFloat,
                                   State::kSafeDivisor};

// The actuator's own state the tick reads, from its dictionary, into the
// window and `r`; `keepable` turns false where a value was found elsewhere.
inline bool read_own_state(State &st, PyObject *self, Window &w, KeptReads &r, bool &keepable) {
    PyObject *dict = pyglue::cpython::instance_dict(self);
    r = KeptReads{};
    r.dict = dict;
    r.version = dict ? pyglue::cpython::kept_version(dict) : 0;
    keepable = r.version != 0;
    w.actuator = dict_attr(self, dict, STATE_NAME("actuator"), keepable);
    w.log = dict_attr(self, dict, STATE_NAME("telemetry_log"), keepable);
    w.setpoint = dict_attr(self, dict, STATE_NAME("_setpoint"), keepable);
    w.load = dict_attr(self, dict, STATE_NAME("_load_value"), keepable);
    w.items = dict_attr(self, dict, STATE_NAME("_feedback_items"), keepable);
    for (State::Own k : kAlwaysOwn)
        if (!instance_lacks(self, st.own_names[k].ptr())) return false;
    w.callback = dict_attr(self, dict, STATE_NAME("_feedback_callback"), keepable);
    if (!exact_ll(dict_attr(self, dict, STATE_NAME("_feedback_rate_divider"), keepable).ptr(), w.divider))
        return false;
    if (!exact_ll(dict_attr(self, dict, STATE_NAME("_simulation_step_count"), keepable).ptr(), w.count))
        return false;
    if (dict && pyglue::cpython::instance_dict(self) == dict) {  // Python code may have replaced it
        r.connected = PyDict_GetItemWithError(dict, STATE_NAME("_connected"));
        if (PyErr_Occurred()) throw py::error_already_set();
        r.init_own = instance_lacks(self, st.own_names[State::kEnsureInitialized].ptr()) &&
                     instance_lacks(self, st.own_names[State::kRequireActuator].ptr());
    }
    r.actuator = w.actuator.ptr();
    r.log = w.log.ptr();
    r.setpoint = w.setpoint.ptr();
    r.load = w.load.ptr();
    r.items = w.items.ptr();
    r.callback = w.callback.ptr();
    r.divider = w.divider;
    r.count = w.count;
    return true;
}

// The wrapper's structures the tick reads, from its dictionary, into the
// window and `wr`, with its `_initialized` flag where the class's lookup
// finds it there; `keepable` turns false where a structure was found
// elsewhere.
inline bool read_wrapper(State &st, Window &w, PyObject *a, KeptReads::Wrapper &wr, bool &keepable) {
    PyObject *dict = pyglue::cpython::instance_dict(a);
    wr = KeptReads::Wrapper{};
    wr.dict = dict;
    wr.version = dict ? pyglue::cpython::kept_version(dict) : 0;
    wr.type_version = st.wrapper_type.second;
    keepable = wr.version != 0;
    if (!instance_lacks(a, PYGLUE_NAME("step")) || !instance_lacks(a, PYGLUE_NAME("_apply_optional_inports")))
        return false;
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.views[s] = dict_attr(a, dict, st.struct_names[s].ptr(), keepable);
        wr.views[s] = w.views[s].ptr();
    }
    PyObject *declared = pyglue::cpython::class_attribute(Py_TYPE(a), PYGLUE_NAME("_initialized"));
    if (dict && pyglue::cpython::instance_dict(a) == dict && (!declared || !Py_TYPE(declared)->tp_descr_set)) {
        wr.initialized = PyDict_GetItemWithError(dict, PYGLUE_NAME("_initialized"));
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return true;
}

// Keeps `r` for the next call: the actuator's part when every value came
// from its dictionary and nothing has changed that since it was read (prepare
// may have run Python code meanwhile), the wrapper's and the library's parts
// likewise.
inline void keep_reads(State &st, PyObject *self, KeptReads r, bool own_keepable, bool wrapper_keepable) {
    using pyglue::cpython::dict_version;
    KeptReads::Wrapper &wr = r.wrapper;
    if (!own_keepable || !r.version || pyglue::cpython::instance_dict(self) != r.dict ||
        dict_version(r.dict) != r.version)
        return;
    if (!wrapper_keepable || !wrapper_current(st, r)) wr = KeptReads::Wrapper{};
    if (wr.entry_found && (!wr.lib_version || dict_version(wr.lib_dict) != wr.lib_version)) wr.entry_found = false;
    kept_entry(st, r.dict) = r;
}

inline bool prepare(State &st, PyObject *self, Window &w) {
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_setattro != PyObject_GenericSetAttr) return false;  // it must see each tick's writes
    if (!type_checked(t, st.own_type)) {
        for (int k = 0; k < State::kOwnCount; ++k)
            if (!is_own(st, self, static_cast<State::Own>(k))) return false;
        if (!lacks_class_attributes(t, st.state_names, std::size(st.state_names))) return false;
        st.own_type = {t, version_of(t)};
    }
    // What the actuator's, its wrapper's and its library's dictionaries
    // hold: as kept from the last call while they are unchanged since, read
    // afresh otherwise (and kept for the next call when every value was
    // found in them and nothing changed them while they were read).
    KeptReads r;
    bool own_keepable = true, wrapper_keepable = true;
    bool renewed = false;  // whether `r` holds anything its entry does not
    if (KeptReads *k = kept_current(st, self)) {
        r = *k;
        w.actuator = borrow(r.actuator);
        w.log = borrow(r.log);
        w.setpoint = borrow(r.setpoint);
        w.load = borrow(r.load);
        w.items = borrow(r.items);
        w.callback = borrow(r.callback);
        w.divider = r.divider;
        w.count = r.count;
    } else {
        if (!read_own_state(st, self, w, r, own_keepable)) return false;
        renewed = true;
        // The wrapper's part of an entry whose own part is out of date may
        // still hold: wrapper_current checks it through the actuator now read.
        if (const KeptReads *old = r.dict ? kept_for(st, r.dict) : nullptr) r.wrapper = old->wrapper;
    }
    if (w.count == LLONG_MAX) return false;
    PyObject *a = w.actuator.ptr();
    PyTypeObject *at = Py_TYPE(a);
    if (!type_checked(at, st.wrapper_type)) {
        if (at->tp_getattro != PyObject_GenericGetAttr ||
            pyglue::cpython::class_attribute(at, PYGLUE_NAME("step")) != st.runtime_step.ptr() ||
            pyglue::cpython::class_attribute(at, PYGLUE_NAME("_apply_optional_inports")) != st.runtime_apply.ptr() ||
            !lacks_class_attributes(at, st.wrapper_names, std::size(st.wrapper_names)))
            return false;
        st.wrapper_type = {at, version_of(at)};
    }
    KeptReads::Wrapper &wr = r.wrapper;
    if (wrapper_current(st, r)) {
        for (int s = 0; s < tv::kStructCount; ++s) w.views[s] = borrow(wr.views[s]);
    } else {
        if (!read_wrapper(st, w, a, wr, wrapper_keepable)) return false;
        renewed = true;
    }
    if (!log_plain(st, w.log.ptr())) return false;
    PyObject *ts = log_slot(st, w.log.ptr(), 65), *t0 = log_slot(st, w.log.ptr(), 66);
    if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0)) return false;
    w.time_step = PyFloat_AS_DOUBLE(ts);
    w.time_start = PyFloat_AS_DOUBLE(t0);
    if (!PyList_CheckExact(w.items.ptr())) return false;
    w.plan.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(w.items.ptr(), i);
        auto found = st.items.find(item);
        if (found == st.items.end()) return false;
        w.plan.push_back(Window::Planned{borrow(item), found->second.idx, found->second.hash, found->second.name.ptr()});
    }
    if (!w.plan.empty() && !r.item_ops_checked) {
        for (State::Own k : kItemOwn)
            if (!instance_lacks(self, st.own_names[k].ptr())) return false;
        r.item_ops_checked = renewed = true;
    }
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.lay[s] = layout_of(st, w.views[s].ptr(), static_cast<tv::StructId>(s));
        if (!w.lay[s]) return false;
        // A view found fixed stays so: its address is kept with the reads.
        if (wr.fixed_need[s] < w.lay[s]->need) {
            wr.fixed[s] = remember_view(st, w.views[s].ptr(), w.lay[s]->need);
            wr.fixed_need[s] = wr.fixed[s] ? w.lay[s]->need : 0;
            renewed = true;
        }
        w.fixed[s] = wr.fixed[s];
    }
    const Sampling &plan = sampling_for(st, w);
    if (!plan.readable) return false;
    for (int k = 0; k < plan.absents; ++k) {
        size_t i = plan.absent[k];
        if (!instance_lacks(w.views[tv::kSources[i].s].ptr(), st.field_names[i].ptr())) return false;
    }
    for (auto &p : w.plan)
        if (p.idx >= 0 && st.item_field[p.idx] >= 0 &&
            field(w, static_cast<size_t>(st.item_field[p.idx])).kind == Kind::Absent)
            return false;
    // A twin step that cannot be made directly may run Python code (a
    // replaced entry point, a value's __float__) that changes what the rest
    // of the tick and the next ones read: such ticks go through Python.
    // Python code may have run since the wrapper's part was found current
    // (a layout learnt anew): what it holds is looked at again first.
    bool entry_current = wr.entry_found && wrapper_current(st, r) && wr.lib_version &&
                         pyglue::cpython::dict_version(wr.lib_dict) == wr.lib_version;
    if (entry_current) {
        hold_entry_point(wr, w);
    } else {
        if (!find_entry_point(st, a, wr, w)) return false;
        renewed = true;
    }
    if (!resolve_direct_step(st, w, wr.library)) return false;
    if (renewed) keep_reads(st, self, r, own_keepable, wrapper_keepable);
    return seal(st, w);
}

}  // namespace virt
}  // namespace twx
