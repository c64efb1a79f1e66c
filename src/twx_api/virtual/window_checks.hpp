// Filling a window (window.hpp) and the checks that let a run of ticks take
// the direct route: every object the ticks would call is the module's own,
// the twin's step entry point can be called directly, and the log's lists
// are plain. Included only by the virtual actuator's module. prepare() may
// run Python code (attribute reads through the instance); seal(), its last
// step, runs none, so what a window holds is as of the moment it is sealed.
#pragma once

#include <pybind11/pybind11.h>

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

inline bool type_checked(const PyTypeObject *t, const std::pair<PyTypeObject *, unsigned int> &seen);

// Whether the wrapper's own step may be replaced by a direct call of its
// library's step entry point: the wrapper reads plainly, its library module
// holds a cdecl ctypes function taking the model by pointer, ctypes'
// `pointer` is its own, and every value the step writes is a plain float.
inline bool resolve_direct_step(State &st, Window &w) {
    PyObject *a = w.actuator.ptr();
    PyObject *dict = pyglue::cpython::instance_dict(a);
    if (!dict) return false;
    PyObject *lib = PyDict_GetItemWithError(dict, PYGLUE_NAME("_lib"));
    PyObject *model = lib ? PyDict_GetItemWithError(dict, PYGLUE_NAME("model")) : nullptr;
    PyObject *inp = model ? PyDict_GetItemWithError(dict, PYGLUE_NAME("inp")) : nullptr;
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!inp || inp != w.views[tv::kInp].ptr() || !PyModule_CheckExact(lib)) return false;
    PyObject *func = PyDict_GetItemWithError(PyModule_GetDict(lib), PYGLUE_NAME("DT_step"));
    if (!func) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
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
    // The addresses of the entry point and the model are taken through
    // ctypes' own buffers only, which run no Python code.
    if (!same_buffer(st, func) || !same_buffer(st, model)) return false;
    // Trusted on first sight, and again once its class changed since (its
    // errcheck, restype and argtypes may be ctypes' own properties again); a
    // class where they are not is read through attributes, as it stays. One
    // that takes no weak reference is never trusted: its ticks go through
    // Python.
    const pyglue::ctypes_fast::TrustedFunctions::Entry *entry = st.trusted.find(func);
    if (!entry || (entry->type_version && !pyglue::cpython::same_type_version(ft, entry->type_version)))
        st.trusted.trust(st.fx, borrow(func));
    // errcheck None, restype None or simple, the model a ctypes structure,
    // ctypes' own `pointer` making the pointer type POINTER made for it, and
    // argtypes one such pointer or c_void_p: as the twin runtime calls it
    // (the addresses are taken by seal()).
    if (!pyglue::ctypes_fast::direct_call_fits(st.fx, st.trusted, func, model)) return false;
    if (!PyFloat_CheckExact(w.setpoint.ptr()) || !PyFloat_CheckExact(w.load.ptr())) return false;
    const FieldInfo &ref = field(w, 45), &load = field(w, 46);
    if (ref.kind != Kind::Double || load.kind != Kind::Double) return false;
    w.ref_value = PyFloat_AS_DOUBLE(w.setpoint.ptr());
    w.load_value = PyFloat_AS_DOUBLE(w.load.ptr());
    w.ref_off = ref.off;
    w.load_off = load.off;
    w.optional_count = 0;
    PyObject *shadows[3] = {PYGLUE_NAME("_reference_feedforward_torque"), PYGLUE_NAME("_impedance_speed_reference"),
                            PYGLUE_NAME("_impedance_acceleration_reference")};
    for (int i = 0; i < 3; ++i) {
        const FieldInfo &f = field(w, static_cast<size_t>(48 + i));
        if (f.kind == Kind::Absent) continue;
        PyObject *v = PyDict_GetItemWithError(dict, shadows[i]);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (f.kind != Kind::Double || !v || !PyFloat_CheckExact(v)) return false;
        w.optional_off[w.optional_count] = f.off;
        w.optional_value[w.optional_count++] = PyFloat_AS_DOUBLE(v);
    }
    w.keep_func = borrow(func);
    w.keep_model = borrow(model);
    return true;  // the entry point and the model's address are read by seal()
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

// A class seen to define none of the tick's operations anew, as of its
// version tag (any change to the class gives it a new one).
inline bool type_checked(const PyTypeObject *t, const std::pair<PyTypeObject *, unsigned int> &seen) {
    return seen.first == t && pyglue::cpython::same_type_version(const_cast<PyTypeObject *>(t), seen.second);
}

// A twin structure's memory. A view into the library's memory (one that
// does not own it) can never move, so its address is kept with the view
// (remember_view); any other is asked again each time (ctypes.resize moves
// the memory of an object that owns it). Runs no Python code: the views'
// buffers are ctypes' own (same_buffer).
inline char *view_memory(const State &st, PyObject *view, Py_ssize_t need) {
    for (auto &v : st.views)
        if (v.view.ptr() == view && v.need >= need) return v.mem;
    return memory(view, need);
}
inline void remember_view(State &st, PyObject *view, Py_ssize_t need) {
    for (auto &v : st.views)
        if (v.view.ptr() == view && v.need >= need) return;
    int owning = pyglue::cpython::ctypes_owns_memory(view);
    if (owning < 0) throw py::error_already_set();
    char *mem = owning ? nullptr : memory(view, need);
    if (!mem) return;
    if (st.views.size() >= 16) st.views.erase(st.views.begin());
    st.views.push_back(State::View{borrow(view), mem, need});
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
    for (size_t i = 0; i < tv::kLogLists; ++i) {
        PyObject *l = log_slot(st, w.log.ptr(), i);
        if (!l || !pyglue::cpython::list_storage_attached(l) || l == w.items.ptr()) return false;
        w.lists[i] = l;
    }
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.mem[s] = view_memory(st, w.views[s].ptr(), w.lay[s]->need);
        if (!w.mem[s]) return false;
    }
    char *fp = memory(w.keep_func.ptr(), sizeof(void *));
    void *fn = nullptr;
    if (fp) std::memcpy(&fn, fp, sizeof fn);
    char *mp = memory(w.keep_model.ptr(), 1);
    if (!fn || !mp) return false;
    w.dt_step = reinterpret_cast<void (*)(void *)>(fn);
    w.model = mp;
    start_sampling(st, w);
    return true;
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
    w.actuator = own_attr(self, PYGLUE_NAME("actuator"));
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
    if (!instance_lacks(a, PYGLUE_NAME("step")) ||
        !instance_lacks(a, PYGLUE_NAME("_apply_optional_inports"))) return false;
    w.log = own_attr(self, PYGLUE_NAME("telemetry_log"));
    if (!log_plain(st, w.log.ptr())) return false;
    PyObject *ts = log_slot(st, w.log.ptr(), 65), *t0 = log_slot(st, w.log.ptr(), 66);
    if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0)) return false;
    w.time_step = PyFloat_AS_DOUBLE(ts);
    w.time_start = PyFloat_AS_DOUBLE(t0);
    w.setpoint = own_attr(self, PYGLUE_NAME("_setpoint"));
    w.load = own_attr(self, PYGLUE_NAME("_load_value"));
    w.items = own_attr(self, PYGLUE_NAME("_feedback_items"));
    if (!PyList_CheckExact(w.items.ptr())) return false;
    w.plan.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(w.items.ptr(), i);
        auto found = st.items.find(item);
        if (found == st.items.end()) return false;
        w.plan.push_back(Window::Planned{borrow(item), found->second.idx, found->second.hash, found->second.name.ptr()});
    }
    // The operations a tick calls through the instance, as the class's own
    // members (checked on the class above) unless the instance holds its
    // own: the snapshot and the emission test always, the item map's only
    // while there are items to read. The callback's call is looked up
    // where it is made (emit_if_due), and _ensure_initialized by step.
    static constexpr State::Own kAlways[] = {State::kBuildSnapshot, State::kShouldEmit};
    static constexpr State::Own kForItems[] = {State::kGetItemValue, State::kReadPath,  State::kRequireActuator,
                                               State::kHasErrors,    State::kGetDebugFlags, State::kBoolToFloat,
                                               State::kSafeDivisor};
    for (State::Own k : kAlways)
        if (!instance_lacks(self, st.own_names[k].ptr())) return false;
    if (!w.plan.empty())
        for (State::Own k : kForItems)
            if (!instance_lacks(self, st.own_names[k].ptr())) return false;
    w.callback = own_attr(self, PYGLUE_NAME("_feedback_callback"));
    if (!exact_ll(own_attr(self, PYGLUE_NAME("_feedback_rate_divider")).ptr(), w.divider)) return false;
    if (!exact_ll(own_attr(self, PYGLUE_NAME("_simulation_step_count")).ptr(), w.count) ||
        w.count == LLONG_MAX) return false;
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.views[s] = own_attr(a, st.struct_names[s].ptr());
        w.lay[s] = layout_of(st, w.views[s].ptr(), static_cast<tv::StructId>(s));
        if (!w.lay[s]) return false;
        remember_view(st, w.views[s].ptr(), w.lay[s]->need);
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
    if (!resolve_direct_step(st, w)) return false;
    return seal(st, w);
}

}  // namespace virt
}  // namespace twx
