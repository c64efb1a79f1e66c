// Filling a window (window.hpp) and the checks that let a run of ticks take
// the direct route: every object the ticks would call is the module's own,
// the twin's step entry point can be called directly, and the log's lists
// are plain. Included only by the virtual actuator's module. Every call reads
// what its window uses afresh, from the dictionaries that hold it; nothing is
// kept from one call for the next. prepare() reads them only where a look-up
// runs no Python code, holds what it read, and starts over when a step of
// its own may have run some (learning a class, trusting an entry point, a
// table of ctypes' that holds a key it would have to compare), so that what
// a window holds is what the objects held when it was sealed; seal(), its
// last step, runs none. After each call into the twin, still_holds() checks
// the window against the objects again (that call may have run Python code).
// What a preparation lets go of is released only once the window is over
// (`dropped`).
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
#include "pyglue/released_later.hpp"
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

// Whether the wrapper's own step may be replaced by a direct call of the
// entry point the window holds: the wrapper reads plainly, its library
// module holds a cdecl ctypes function of a twin library that the runtime
// loaded, taking the model by pointer, ctypes' `pointer` is its own, and
// every value the step writes is a plain float.
inline bool resolve_direct_step(State &st, Window &w, pyglue::ReleasedLater &dropped) {
    if (!PyFloat_CheckExact(w.setpoint.ptr()) || !PyFloat_CheckExact(w.load.ptr())) return false;
    const FieldInfo &ref = field(w, 45), &load = field(w, 46);
    if (ref.kind != Kind::Double || load.kind != Kind::Double) return false;
    w.ref_value = PyFloat_AS_DOUBLE(w.setpoint.ptr());
    w.load_value = PyFloat_AS_DOUBLE(w.load.ptr());
    w.ref_off = ref.off;
    w.load_off = load.off;
    w.optional_count = 0;
    for (int i = 0; i < 3; ++i) {
        w.optional_of[i] = -1;
        const FieldInfo &f = field(w, static_cast<size_t>(48 + i));
        if (f.kind == Kind::Absent) continue;
        PyObject *v = w.shadows[i].ptr();
        if (f.kind != Kind::Double || !v || !PyFloat_CheckExact(v)) return false;
        w.optional_of[i] = w.optional_count;
        w.optional_off[w.optional_count] = f.off;
        w.optional_value[w.optional_count++] = PyFloat_AS_DOUBLE(v);
    }
    PyObject *func = w.keep_func.ptr(), *model = w.keep_model.ptr();
    PyTypeObject *ft = Py_TYPE(func);
    // The twin runtime trusts only functions its own rebinding took, while
    // this entry point is whatever the library module holds now: its class
    // must call through ctypes' own tp_call, and its flags are read again
    // whenever that class changes (ctypes' flags as this module loaded
    // them: no import per window).
    if (!pyglue::ctypes_fast::own_function_class(st.fx, ft)) return false;
    if (!type_checked(ft, st.cdecl_type)) {
        // The class's attribute may be Python code: the preparation starts
        // over after it, and the class is known only as it was before.
        w.unsettled = true;
        obj held = borrow((PyObject *)ft);  // the read may give the function another class
        unsigned int before = version_of(ft);
        if (!get_attr((PyObject *)ft, PYGLUE_NAME("_flags_")).equal(st.fx.cdecl_flag)) return false;
        if (before && pyglue::cpython::same_type_version(ft, before)) st.cdecl_type = {ft, before};
        return true;  // read again from the start
    }
    w.func_type = {ft, st.cdecl_type.second};
    // Trusted on first sight, and again once its class changed since. One that takes no weak reference is never trusted: its
    // ticks go through Python.
    const pyglue::ctypes_fast::TrustedFunctions::Entry *entry = st.trusted.find(func);
    if (!entry || entry->type.ptr() != (PyObject *)ft) {
        if (entry) {  // what the entry held goes once the window is over
            dropped.keep_borrowed(entry->ref.ptr());
            dropped.keep_borrowed(entry->type.ptr());
        }
        w.unsettled = true;  // making the weak reference may start a collection
        st.trusted.trust(borrow(func));
        return true;  // read again from the start
    }
    // Its address in a twin library that the runtime loaded, errcheck and
    // restype None, the model a ctypes structure, ctypes' own `pointer`
    // making the pointer type POINTER made for it, and argtypes converting
    // through one such pointer's or c_void_p's own from_param: as the twin
    // runtime calls it (the addresses are taken by seal()). ctypes' tables
    // are read quietly where they can be; where they cannot, the look-up may
    // have run Python code, and the preparation starts over.
    pyglue::ctypes_fast::CallFacts facts;
    facts.quiet = &st.quiet;
    bool fits = pyglue::ctypes_fast::direct_call_fits(st.fx, st.trusted, func, model, &facts);
    if (facts.unsure) w.unsettled = true;
    w.converters = std::move(facts.converters);
    w.pointer_type = std::move(facts.pointer_type);
    w.model_type = borrow((PyObject *)Py_TYPE(model));
    return fits;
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

// An exact int within a long long, read without leaving an error.
inline bool quiet_ll(PyObject *v, long long &out) {
    if (!PyLong_CheckExact(v)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !overflow;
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
inline char *remember_view(State &st, PyObject *view, Py_ssize_t need, pyglue::ReleasedLater &dropped) {
    for (auto &v : st.views)
        if (v.view.ptr() == view && v.need >= need) return v.mem;
    // As ctypes.resize asks it, not as an attribute a subclass may shadow.
    int owning = pyglue::ctypes_fast::owns_memory(st.fx, view);
    char *mem = owning == 0 ? memory(st.fx, view, need) : nullptr;
    if (!mem) return nullptr;
    if (st.views.size() >= 16) {
        dropped.keep(st.views.front().view.release().ptr());  // its finaliser may step: after the window
        st.views.erase(st.views.begin());
    }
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
inline bool seal(State &st, Window &w, pyglue::ReleasedLater &dropped) {
    if (!log_plain(st, w.log.ptr())) return false;
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.mem[s] = w.fixed[s] ? w.fixed[s] : view_memory(st, w.views[s].ptr(), w.lay[s]->need);
        if (!w.mem[s]) return false;
    }
    // The address as ctypes would call it now, judged to lie in a twin
    // library that the runtime loaded (the loader is asked once per address).
    void *fn = st.fx.data_object(w.keep_func.ptr()) ? pyglue::cpython::ctypes_function_address(w.keep_func.ptr())
                                                     : nullptr;
    char *mp = memory(st.fx, w.keep_model.ptr(), 1);
    if (!fn || !mp || !st.trusted.calls_library(w.keep_func.ptr(), fn)) return false;
    w.dt_step = reinterpret_cast<void (*)(void *)>(fn);
    w.model = mp;
    w.own_print.take(w.dict.ptr(), st.text_keys.layout_ok());
    w.wrapper_print.take(w.wdict.ptr(), st.text_keys.layout_ok());
    return start_sampling(st, w, dropped);
}

// d[name] (an interned str), held, or null where `d` lacks it. `d` holds
// exact str keys only (TextKeys), so the read runs no Python code.
inline obj entry(State &st, PyObject *d, PyObject *name) {
    PyObject *v = st.text_keys.read(d, name, st.hints.of(name));
    return v ? borrow(v) : obj();
}

// `o`'s own dictionary where looking a name up in it runs no Python code,
// else null (no dictionary, or one holding other keys).
inline PyObject *quiet_dict(const State &st, PyObject *o) {
    // From 3.11 on an instance may keep its attributes without a dictionary,
    // which asking for one makes: the collector, which may run Python code,
    // is held off while it is made (a collection then waits for a later
    // allocation).
    int collecting = PyGC_Disable();
    PyObject *dict = pyglue::cpython::instance_dict(o);
    if (collecting) PyGC_Enable();
    return dict && st.text_keys.only_text(dict) ? dict : nullptr;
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

// The actuator's own state the tick reads, from its dictionary `dict`, into
// the window; false where a value is not in it (the class holds none of
// these names, so the tick through Python raises what a read raises) or is
// not what the direct route takes.
inline bool read_own_state(State &st, PyObject *dict, Window &w) {
    w.actuator = entry(st, dict, STATE_NAME("actuator"));
    w.log = entry(st, dict, STATE_NAME("telemetry_log"));
    w.setpoint = entry(st, dict, STATE_NAME("_setpoint"));
    w.load = entry(st, dict, STATE_NAME("_load_value"));
    w.items = entry(st, dict, STATE_NAME("_feedback_items"));
    w.callback = entry(st, dict, STATE_NAME("_feedback_callback"));
    w.divider_obj = entry(st, dict, STATE_NAME("_feedback_rate_divider"));
    w.count_obj = entry(st, dict, STATE_NAME("_simulation_step_count"));
    w.latest = entry(st, dict, STATE_NAME("_latest_feedback"));
    if (!w.actuator || !w.log || !w.setpoint || !w.load || !w.items || !w.callback || !w.divider_obj ||
        !w.count_obj || !w.latest)
        return false;
    for (State::Own k : kAlwaysOwn)
        if (entry(st, dict, st.own_names[k].ptr())) return false;
    // A count the ticks would carry past a long long goes through Python;
    // the window ticks only while its count is below the largest.
    return exact_ll(w.divider_obj.ptr(), w.divider) && exact_ll(w.count_obj.ptr(), w.count) && w.count != LLONG_MAX;
}

// The wrapper's optional in-port values, as its step reads them.
inline PyObject *shadow_name(int i) {
    switch (i) {
        case 0: return PYGLUE_NAME("_reference_feedforward_torque");
        case 1: return PYGLUE_NAME("_impedance_speed_reference");
        default: return PYGLUE_NAME("_impedance_acceleration_reference");
    }
}

// What the wrapper's step would read and call, from its dictionary `dict`
// and its library module's: its structures, the model, the optional in-port
// values (null where absent) and the module's step entry point, into the
// window; false where one is missing, the wrapper holds a step of its own or `_lib`
// is no plain module.
inline bool read_wrapper(State &st, PyObject *dict, Window &w) {
    if (entry(st, dict, PYGLUE_NAME("step")) || entry(st, dict, PYGLUE_NAME("_apply_optional_inports"))) return false;
    for (int s = 0; s < tv::kStructCount; ++s)
        if (!(w.views[s] = entry(st, dict, st.struct_names[s].ptr()))) return false;
    w.lib = entry(st, dict, PYGLUE_NAME("_lib"));
    w.keep_model = entry(st, dict, PYGLUE_NAME("model"));
    for (int i = 0; i < 3; ++i) w.shadows[i] = entry(st, dict, shadow_name(i));
    if (!w.lib || !w.keep_model || !PyModule_CheckExact(w.lib.ptr())) return false;
    PyObject *lib_dict = PyModule_GetDict(w.lib.ptr());
    if (!st.text_keys.only_text(lib_dict)) return false;
    w.keep_func = entry(st, lib_dict, PYGLUE_NAME("DT_step"));
    return bool(w.keep_func);
}

// How a preparation ended: a window sealed for direct ticks, a tick to make
// through Python, or a step of its own that may have run Python code after
// the window's reads began: it is made again, reading everything afresh.
enum class Prepared { Direct, Python, Again };

// Learns whether the actuator's class `t` defines none of the tick's
// operations anew and holds none of the names the tick reads: false where it
// does. The look-ups may run Python code (a namespace holding a key other
// than str): the caller starts over, and the class is taken as known only
// if it is still as it was before them.
inline bool learn_own_type(State &st, PyObject *self) {
    PyTypeObject *t = Py_TYPE(self);
    obj held = borrow((PyObject *)t);  // the look-ups may give the actuator another class
    unsigned int before = version_of(t);
    for (int k = 0; k < State::kOwnCount; ++k)
        if (!is_own(st, self, static_cast<State::Own>(k))) return false;
    if (!lacks_class_attributes(t, st.state_names, std::size(st.state_names))) return false;
    if (before && Py_TYPE(self) == t && pyglue::cpython::same_type_version(t, before)) st.own_type = {t, before};
    return true;
}

// The same for the wrapper's class: its step and in-port writer the runtime's
// own, none of the names the step reads held by the class.
inline bool learn_wrapper_type(State &st, PyTypeObject *at) {
    obj held = borrow((PyObject *)at);  // the look-ups may give the wrapper another class
    unsigned int before = version_of(at);
    if (at->tp_getattro != PyObject_GenericGetAttr ||
        pyglue::cpython::class_attribute(at, PYGLUE_NAME("step")) != st.runtime_step.ptr() ||
        pyglue::cpython::class_attribute(at, PYGLUE_NAME("_apply_optional_inports")) != st.runtime_apply.ptr() ||
        !lacks_class_attributes(at, st.wrapper_names, std::size(st.wrapper_names)))
        return false;
    if (before && pyglue::cpython::same_type_version(at, before)) st.wrapper_type = {at, before};
    return true;
}

inline Prepared prepare(State &st, PyObject *self, Window &w, pyglue::ReleasedLater &dropped) {
    using P = Prepared;
    PyTypeObject *t = Py_TYPE(self);
    if (t->tp_setattro != PyObject_GenericSetAttr) return P::Python;  // it must see each tick's writes
    // Learning a class comes before any read: what it may run changes what
    // is read after it, from the start again.
    if (!type_checked(t, st.own_type)) {
        w.unsettled = true;
        return learn_own_type(st, self) ? P::Again : P::Python;
    }
    w.own_type = st.own_type;
    PyObject *dict = quiet_dict(st, self);
    if (!dict) return P::Python;
    w.dict = borrow(dict);
    if (!read_own_state(st, dict, w)) return P::Python;
    PyObject *a = w.actuator.ptr();
    PyTypeObject *at = Py_TYPE(a);
    if (!type_checked(at, st.wrapper_type)) {
        w.unsettled = true;
        return learn_wrapper_type(st, at) ? P::Again : P::Python;
    }
    w.wrapper_type = st.wrapper_type;
    PyObject *wdict = quiet_dict(st, a);
    if (!wdict) return P::Python;
    w.wdict = borrow(wdict);
    if (!read_wrapper(st, wdict, w)) return P::Python;
    if (!log_plain(st, w.log.ptr())) return P::Python;
    w.time_step_obj = borrow(log_slot(st, w.log.ptr(), 65));
    w.time_start_obj = borrow(log_slot(st, w.log.ptr(), 66));
    PyObject *ts = w.time_step_obj.ptr(), *t0 = w.time_start_obj.ptr();
    if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0)) return P::Python;
    w.time_step = PyFloat_AS_DOUBLE(ts);
    w.time_start = PyFloat_AS_DOUBLE(t0);
    if (!PyList_CheckExact(w.items.ptr())) return P::Python;
    w.plan.clear();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(w.items.ptr()); ++i) {
        PyObject *item = PyList_GET_ITEM(w.items.ptr(), i);
        auto found = st.items.find(item);
        if (found == st.items.end()) return P::Python;
        w.plan.push_back(Window::Planned{borrow(item), found->second.idx, found->second.hash, found->second.name.ptr()});
    }
    if (!w.plan.empty())
        for (State::Own k : kItemOwn)
            if (entry(st, dict, st.own_names[k].ptr())) return P::Python;
    // Learning a layout may run Python code: the rest is read again after
    // it, from the start (the views are held).
    for (int s = 0; s < tv::kStructCount; ++s) {
        w.lay[s] = layout_of(st, w.views[s].ptr(), static_cast<tv::StructId>(s), w.unsettled, dropped);
        if (!w.lay[s]) return P::Python;
    }
    if (w.unsettled) return P::Again;
    for (int s = 0; s < tv::kStructCount; ++s)
        w.fixed[s] = remember_view(st, w.views[s].ptr(), w.lay[s]->need, dropped);
    const Sampling &plan = sampling_for(st, w, dropped);
    if (!plan.readable) return P::Python;
    for (int k = 0; k < plan.absents; ++k) {
        size_t i = plan.absent[k];
        PyObject *view = w.views[tv::kSources[i].s].ptr();
        PyObject *vdict = pyglue::cpython::instance_dict(view);
        if (vdict && (!st.text_keys.only_text(vdict) || entry(st, vdict, st.field_names[i].ptr()))) return P::Python;
    }
    for (auto &p : w.plan)
        if (p.idx >= 0 && st.item_field[p.idx] >= 0 &&
            field(w, static_cast<size_t>(st.item_field[p.idx])).kind == Kind::Absent)
            return P::Python;
    // A twin step that cannot be made directly may run Python code (a
    // replaced entry point, a value's __float__) that changes what the rest
    // of the tick and the next ones read: such ticks go through Python.
    if (!resolve_direct_step(st, w, dropped)) return P::Python;
    if (w.unsettled) return P::Again;
    return seal(st, w, dropped) ? P::Direct : P::Python;
}

// Whether the entry point, the model and ctypes' tables are still what the
// window found: the same function of the same class at the same address,
// holding no result check, result type or output flags and the converters
// it had, ctypes' own `pointer`, and the same pointer type for the model's
// class, its memory where it was. Runs no Python code: a table that cannot
// be read quietly ends the window.
inline bool entry_point_holds(State &st, const Window &w) {
    const auto &fx = st.fx;
    PyObject *func = w.keep_func.ptr(), *model = w.keep_model.ptr();
    PyTypeObject *ft = Py_TYPE(func);
    if (ft != w.func_type.first || !pyglue::cpython::same_type_version(ft, w.func_type.second)) return false;
    if (pyglue::cpython::ctypes_function_address(func) != reinterpret_cast<void *>(w.dt_step)) return false;
    // Where the function itself holds None as its result type, no check, no
    // flags and the converters it had (as the runtime's own binding leaves
    // it), ctypes' getters would say None for both, whatever the class
    // holds: the same facts, read as the getters would read them.
    PyObject *held = w.converters.is_none() ? nullptr : w.converters.ptr();
    if (!pyglue::ctypes_fast::plainly_discarded(fx, func, held)) {
        for (int i = 0; i < 2; ++i) {  // ctypes' own getters of errcheck and restype
            PyObject *r = fx.funcptr_props[i]->get(func, fx.funcptr_props[i]->closure);
            if (!r) {
                PyErr_Clear();
                return false;
            }
            bool none = r == Py_None;
            Py_DECREF(r);  // the function or its class holds it
            if (!none) return false;
        }
        if (pyglue::cpython::ctypes_function_field(func, fx.paramflags_offset)) return false;
        PyObject *conv = pyglue::cpython::ctypes_function_field(func, fx.converters_offset);
        if ((conv ? conv : Py_None) != w.converters.ptr()) return false;
    }
    // Of the structure class the window found (so a ctypes object whose
    // head is read as ctypes lays it out), its memory where it was.
    if ((PyObject *)Py_TYPE(model) != w.model_type.ptr() || pyglue::cpython::ctypes_data_memory(model, 1) != w.model)
        return false;
    PyObject *found = nullptr;
    PyObject *ctypes_dict = fx.ctypes_dict.ptr();
    if (st.text_keys.only_text(ctypes_dict))
        found = st.text_keys.read(ctypes_dict, fx.n_pointer.ptr(), st.hints.of(fx.n_pointer.ptr()));
    else if (st.quiet.find(ctypes_dict, fx.n_pointer.ptr(), found) != pyglue::cpython::QuietLookup::Found)
        return false;
    if (found != fx.pointer_fn.ptr()) return false;
    return st.quiet.find(fx.pointer_cache.ptr(), w.model_type.ptr(), found) == pyglue::cpython::QuietLookup::Found &&
           found == w.pointer_type.ptr();
}

// Whether `d` (text keys only) holds `name`: by a probe of its table where
// that can tell, else by a look-up (neither runs Python code).
inline bool holds(State &st, PyObject *d, PyObject *name) {
    PyObject *v = nullptr;
    switch (st.quiet.find(d, name, v)) {
        case pyglue::cpython::QuietLookup::Found: return true;
        case pyglue::cpython::QuietLookup::Absent: return false;
        default: return st.text_keys.read(d, name, st.hints.of(name)) != nullptr;
    }
}

// The actuator's own dictionary, read again value by value (still_holds):
// what the tick calls unchanged, no override of its operations, the values
// it takes in taken as they are now. Runs no Python code.
inline bool own_state_holds(State &st, PyObject *dict, Window &w) {
    if (!st.text_keys.only_text(dict)) return false;
    auto read = [&](PyObject *name) { return st.text_keys.read(dict, name, st.hints.of(name)); };
    if (read(STATE_NAME("actuator")) != w.actuator.ptr() || read(STATE_NAME("telemetry_log")) != w.log.ptr() ||
        read(STATE_NAME("_feedback_items")) != w.items.ptr() ||
        read(STATE_NAME("_feedback_callback")) != w.callback.ptr() ||
        read(STATE_NAME("_latest_feedback")) != w.latest.ptr())
        return false;
    for (State::Own k : kAlwaysOwn)
        if (holds(st, dict, st.own_names[k].ptr())) return false;
    if (!w.plan.empty())
        for (State::Own k : kItemOwn)
            if (holds(st, dict, st.own_names[k].ptr())) return false;
    PyObject *v = read(STATE_NAME("_setpoint"));
    if (v != w.setpoint.ptr()) {
        if (!v || !PyFloat_CheckExact(v)) return false;
        w.setpoint = borrow(v);
        w.ref_value = PyFloat_AS_DOUBLE(v);
    }
    v = read(STATE_NAME("_load_value"));
    if (v != w.load.ptr()) {
        if (!v || !PyFloat_CheckExact(v)) return false;
        w.load = borrow(v);
        w.load_value = PyFloat_AS_DOUBLE(v);
    }
    v = read(STATE_NAME("_simulation_step_count"));
    if (v != w.count_obj.ptr()) {
        long long n = 0;
        if (!v || !quiet_ll(v, n) || n == LLONG_MAX) return false;
        w.count_obj = borrow(v);
        w.count = n;
    }
    v = read(STATE_NAME("_feedback_rate_divider"));
    if (v != w.divider_obj.ptr()) {
        long long n = 0;
        if (!v || !quiet_ll(v, n)) return false;
        w.divider_obj = borrow(v);
        w.divider = n;
    }
    return true;
}

// Optional in-port value `v`, read from the wrapper's dictionary, which is
// not the one the window holds for in-port `i`, taken into the window; false
// where it is not what the direct step writes, or where letting go of the
// one held may run Python code. Apart, since the ticks seldom come here.
__attribute__((noinline)) inline bool take_shadow(Window &w, int i, PyObject *v) {
    int k = w.optional_of[i];
    if (k >= 0 && !(v && PyFloat_CheckExact(v))) return false;
    // The value of an in-port the twin lacks may be any object Python code
    // put there: letting go of it here could run its finaliser after the
    // actuator's state was read and before its print is taken again. The
    // window ends instead, and lets go of it after.
    PyObject *old = w.shadows[i].ptr();
    if (old && !PyFloat_CheckExact(old) && !PyLong_CheckExact(old)) return false;
    w.shadows[i] = v ? borrow(v) : obj();
    if (k >= 0) w.optional_value[k] = PyFloat_AS_DOUBLE(v);
    return true;
}

// The wrapper's dictionary, read again value by value: the same structures,
// library module and model, no step of its own, the optional in-port values
// taken as they are now. Runs no Python code.
inline bool wrapper_holds(State &st, PyObject *wdict, Window &w) {
    if (!st.text_keys.only_text(wdict)) return false;
    auto read = [&](PyObject *name) { return st.text_keys.read(wdict, name, st.hints.of(name)); };
    for (int s = 0; s < tv::kStructCount; ++s)
        if (read(st.struct_names[s].ptr()) != w.views[s].ptr()) return false;
    if (read(PYGLUE_NAME("_lib")) != w.lib.ptr() || read(PYGLUE_NAME("model")) != w.keep_model.ptr() ||
        holds(st, wdict, PYGLUE_NAME("step")) || holds(st, wdict, PYGLUE_NAME("_apply_optional_inports")))
        return false;
    for (int i = 0; i < 3; ++i) {
        PyObject *v = read(shadow_name(i));
        if (v != w.shadows[i].ptr() && !take_shadow(w, i, v)) return false;
    }
    return true;
}

// After a call into the twin, which may have run Python code: whether the
// rest of the tick, and the next ones, may still go the window's way. Every
// value the window took is read again where it lies now. The values a tick
// takes in (setpoint, load, the optional in-port values, the count, the
// rate divider, the log's clock) are taken as they are now where they are
// still of the kind the window takes; anything else must be the very object
// the window holds, the classes unchanged since their facts were learnt, no
// override of the tick's operations in the instance, the structures' memory
// where it was, the log of its class (the sampler then takes each list the
// log holds as it appends to it). False where anything differs: the rest of
// the tick then goes through Python. Runs no Python code.
inline bool still_holds(State &st, PyObject *self, Window &w) {
    using pyglue::cpython::same_type_version;
    PyTypeObject *t = Py_TYPE(self);
    if (t != w.own_type.first || !same_type_version(t, w.own_type.second)) return false;
    PyObject *dict = pyglue::cpython::instance_dict(self);
    if (dict != w.dict.ptr()) return false;
    auto read = [&](PyObject *d, PyObject *name) { return st.text_keys.read(d, name, st.hints.of(name)); };
    const bool own_same = w.own_print.same(dict);
    if (!own_same && !own_state_holds(st, dict, w)) return false;
    if (!w.plan.empty()) {
        PyObject *items = w.items.ptr();
        if (PyList_GET_SIZE(items) != static_cast<Py_ssize_t>(w.plan.size())) return false;
        for (size_t i = 0; i < w.plan.size(); ++i)
            if (PyList_GET_ITEM(items, i) != w.plan[i].item.ptr()) return false;
    }
    // The wrapper, its library module and its entry point.
    PyObject *a = w.actuator.ptr();
    PyTypeObject *at = Py_TYPE(a);
    if (at != w.wrapper_type.first || !same_type_version(at, w.wrapper_type.second)) return false;
    PyObject *wdict = pyglue::cpython::instance_dict(a);
    if (wdict != w.wdict.ptr()) return false;
    const bool wrapper_same = w.wrapper_print.same(wdict);
    if (!wrapper_same && !wrapper_holds(st, wdict, w)) return false;
    PyObject *lib_dict = PyModule_GetDict(w.lib.ptr());
    if (!st.text_keys.only_text(lib_dict) || read(lib_dict, PYGLUE_NAME("DT_step")) != w.keep_func.ptr()) return false;
    if (!entry_point_holds(st, w)) return false;
    // The structures: the same classes, their memory where it was.
    for (int s = 0; s < tv::kStructCount; ++s) {
        PyObject *view = w.views[s].ptr();
        const StructLayout &l = *w.lay[s];
        if ((PyObject *)Py_TYPE(view) != l.type.ptr() || !same_type_version(Py_TYPE(view), l.version)) return false;
        if (!w.fixed[s] && pyglue::cpython::ctypes_data_memory(view, l.need) != w.mem[s]) return false;
    }
    // The sampler's view, which the module keeps for the last window that
    // took it: one prepared inside the call (another actuator's, whose twin
    // has other structures or memory) may have made it that window's.
    const Sampling &plan = *w.sampling;
    if (plan.generation != w.sampling_generation) return false;
    for (int k = 0; k < plan.absents; ++k) {
        size_t i = plan.absent[k];
        PyObject *vdict = pyglue::cpython::instance_dict(w.views[tv::kSources[i].s].ptr());
        if (vdict && (!st.text_keys.only_text(vdict) || holds(st, vdict, st.field_names[i].ptr()))) return false;
    }
    // The log: its class (the places of its slots), and its clock. Its
    // lists are checked by the sampler as it appends to them.
    if (!log_plain(st, w.log.ptr())) return false;
    PyObject *ts = log_slot(st, w.log.ptr(), 65), *t0 = log_slot(st, w.log.ptr(), 66);
    if (ts != w.time_step_obj.ptr() || t0 != w.time_start_obj.ptr()) {
        if (!ts || !t0 || !PyFloat_CheckExact(ts) || !PyFloat_CheckExact(t0)) return false;
        w.time_step_obj = borrow(ts);
        w.time_start_obj = borrow(t0);
        w.time_step = PyFloat_AS_DOUBLE(ts);
        w.time_start = PyFloat_AS_DOUBLE(t0);
    }
    if (!own_same) w.own_print.take(dict, st.text_keys.layout_ok());
    if (!wrapper_same) w.wrapper_print.take(wdict, st.text_keys.layout_ok());
    return true;
}

}  // namespace virt
}  // namespace twx
